// The dashboard in headless Chromium against the real binary: the numbers it shows against the
// API's, live alerts, the CSV import, text that looks like markup, keyboard-only filters.
//   VANTREL_BINARY=<path to vantrel> [CHROMIUM=<browser>] [SCREENSHOTS=<folder>] node --test
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { api, startServer } from './server.mjs';

const binary = process.env.VANTREL_BINARY;
assert.ok(binary, 'VANTREL_BINARY must name the vantrel binary');
const screenshots = process.env.SCREENSHOTS ?? '';
if (screenshots) mkdirSync(screenshots, { recursive: true });
const kXss = '<img src=x onerror=alert(1)>';

function browserPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no Chromium found on PATH: install it (scripts/deps.sh browser) or set CHROMIUM');
}

let server;
let browser;
let page;
const dialogs = [];
const pageErrors = [];
const refused = [];

const budgets = (rows) => api(server.base, 'POST', '/api/v1/budgets/batch', rows.map(([dept, gl, period, amount, currency = 'DKK']) => ({ dept_code: dept, gl_code: gl, fiscal_year: 2026, fiscal_period: period, version: 'original', amount, currency })));
const ingest = (dept, gl, period, amount) => api(server.base, 'POST', '/api/v1/actuals/ingest', { dept_code: dept, gl_code: gl, fiscal_year: 2026, fiscal_period: period, amount, currency: 'DKK', source: 'browser-test' });
const report = (params) => api(server.base, 'GET', `/api/v1/reports/variance?${new URLSearchParams(params)}`);

async function shot(name) {
  if (screenshots) await page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

// A fresh load of the page `hash` names.
async function open(hash) {
  await page.goto('about:blank');
  await page.goto(`${server.base}/${hash}`);
  await page.waitForFunction((name) => document.body.dataset.ready === name, hash.replace('#/', ''));
}

// Sets the page's filter named `name` in the form labelled `form` and waits until the page has
// drawn the answers.
async function choose(form, name, value) {
  const control = page.locator(`form[aria-label="${form}"] [name="${name}"]`);
  if ((await control.evaluate((el) => el.tagName)) === 'SELECT') await control.selectOption(String(value));
  else {
    await control.fill(String(value));
    await control.dispatchEvent('change');
  }
  await settled();
}

const settled = () => page.waitForFunction(() => document.body.dataset.busy === '0');

// The lines table of the variance page as the API's keys and exact values.
function shownLines() {
  return page.$$eval('#lines tbody tr', (rows) =>
    rows.map((tr) => {
      const out = {};
      for (const td of tr.querySelectorAll('td[data-key]')) out[td.dataset.key] = td.dataset.value ?? td.textContent;
      return out;
    }));
}

before(async () => {
  server = await startServer(binary);
  // The worked example: ENG, March 2026; January adds to the quarter.
  await budgets([['ENG', '4000', 3, 400], ['ENG', '4100', 3, 400], ['ENG', '5000', 3, 400], ['ENG', '6300', 3, 2500], ['ENG', '6310', 3, 0], ['ENG', '6400', 3, 1000, 'EUR'], ['ENG', '6300', 1, 2000]]);
  for (const [gl, amount] of [['4000', 400.5], ['4100', 399.5], ['5000', 400.5], ['6300', 2500.005], ['6310', 150], ['6500', 999]]) await ingest('ENG', gl, 3, amount);
  await ingest('ENG', '6300', 1, 2600);
  browser = await chromium.launch({
    executablePath: browserPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // What the Content-Security-Policy refused, as the browser reports it.
  page.on('console', (m) => {
    if (m.type() === 'error' && /Refused to|Content Security Policy/.test(m.text())) refused.push(m.text());
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the page and its assets come with the security headers', async () => {
  const res = await page.goto(`${server.base}/`);
  const csp = res.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.match(csp, /frame-ancestors 'none'/);
  assert.equal(res.headers()['x-content-type-options'], 'nosniff');
  await page.waitForFunction(() => document.body.dataset.ready === 'variance');
});

test('the variance page shows the worked example as the API reports it', async () => {
  await open('#/variance');
  await choose('Variance filters', 'year', 2026);
  await choose('Variance filters', 'month', 3);
  await choose('Variance filters', 'dept', 'ENG');
  const expected = await report({ year: 2026, from: 3, to: 3, dept: 'ENG' });
  const shown = await shownLines();
  assert.equal(shown.length, expected.lines.length);
  expected.lines.forEach((line, i) => {
    for (const key of ['gl_code', 'budget', 'actual', 'variance_abs', 'variance_pct', 'status']) {
      assert.equal(shown[i][key], line[key] == null ? '' : String(line[key]), `line ${i} ${key}`);
    }
  });
  // The unbudgeted account 6500 is marked in words.
  const unbudgeted = expected.lines.findIndex((l) => l.unbudgeted);
  assert.ok(unbudgeted >= 0);
  assert.equal(shown[unbudgeted].unbudgeted, 'Unbudgeted');
  // Amounts in the reader's locale with the currency; the net as the API has it.
  const text = await page.locator('#lines tbody tr').first().locator('td[data-key="budget"]').textContent();
  const want = await page.evaluate((v) => new Intl.NumberFormat(undefined, { style: 'currency', currency: 'DKK', minimumFractionDigits: 2 }).format(v), expected.lines[0].budget);
  assert.equal(text, want);
  assert.equal(await page.locator('#net dd').first().getAttribute('data-value'), String(expected.net.budget));
  // Status in words, not colour alone.
  assert.match(await page.locator('#variance-out td[data-key="status"]').first().textContent(), /Favourable|Unfavourable|On budget/);
  await shot('variance');
});

test('changing the range redraws the chart with that range', async () => {
  const bars = () => page.$$eval('#variance-out svg .bar-group', (gs) => Object.fromEntries(gs.map((g) => [g.dataset.label.split(' ')[0], Number(g.dataset.second)])));
  assert.equal((await bars())['6300'], 2500.005);
  await choose('Variance filters', 'range', 'quarter');
  await choose('Variance filters', 'quarter', 1);
  const expected = await report({ year: 2026, from: 1, to: 3, dept: 'ENG' });
  const drawn = await bars();
  for (const line of expected.lines) assert.equal(drawn[line.gl_code], line.actual, line.gl_code);
  assert.equal(drawn['6300'], 5100.005);
});

test('sorting the lines by a column', async () => {
  await page.locator('#variance-out button.sort[data-sort="actual"]').click();
  const actuals = (await shownLines()).map((l) => Number(l.actual));
  assert.deepEqual(actuals, [...actuals].sort((a, b) => a - b));
  assert.equal(await page.locator('#variance-out th[aria-sort="ascending"]').count(), 1);
});

test('the CSV download is the report as the API gives it', async () => {
  const downloaded = page.waitForEvent('download');
  await page.locator('#download-csv').click();
  const file = await downloaded;
  const chunks = [];
  for await (const c of await file.createReadStream()) chunks.push(c);
  const res = await fetch(`${server.base}/api/v1/reports/variance?year=2026&from=1&to=3&dept=ENG&format=csv`);
  assert.equal(Buffer.concat(chunks).toString('utf8'), await res.text());
  assert.equal(file.suggestedFilename(), 'variance-2026-1-3-ENG.csv');
});

test('every control on every page has a label', async () => {
  for (const name of ['variance', 'alerts', 'forecast', 'data']) {
    await open(`#/${name}`);
    const unlabelled = await page.$$eval('main input, main select, main textarea', (els) =>
      els.filter((el) => el.labels.length === 0 || el.labels[0].textContent.trim() === '').map((el) => el.name));
    assert.deepEqual(unlabelled, [], name);
  }
});

test('the data page goes through the records a page at a time', async () => {
  // 60 actuals of 2027: five departments, twelve months.
  const rows = ['ENG', 'SALES', 'MKTG', 'FINANCE', 'PRODUCT'].flatMap((dept, d) =>
    Array.from({ length: 12 }, (_, m) => ({ dept_code: dept, gl_code: '6300', fiscal_year: 2027, fiscal_period: m + 1, amount: 100 * d + m, currency: 'DKK', source: 'paging' })));
  await api(server.base, 'POST', '/api/v1/actuals/batch', rows);
  await open('#/data');
  await choose('Record filters', 'kind', 'actuals');
  await choose('Record filters', 'year', 2027);
  const ids = () => page.$$eval('#records-table tbody tr td:first-child', (tds) => tds.map((td) => Number(td.textContent)));
  const first = await ids();
  assert.equal(first.length, 50);
  assert.equal(await page.locator('#page-prev').isDisabled(), true);
  await page.locator('#page-next').click();
  await settled();
  const second = await ids();
  assert.equal(second.length, 10);
  assert.ok(second[0] > first[49]);
  assert.equal(await page.locator('#page-next').isDisabled(), true);
  await page.locator('#page-prev').click();
  await settled();
  assert.deepEqual(await ids(), first);
});

test('an ingest made through the API shows on the open alerts page within a second', async () => {
  // 5000 is an alert from the start, 4000 on budget until the second ingest.
  await budgets([['ENG', '4000', 4, 1000], ['ENG', '5000', 4, 1000]]);
  await ingest('ENG', '5000', 4, 1500);
  await ingest('ENG', '4000', 4, 1000);
  await open('#/alerts');
  await choose('Alert filters', 'year', 2026);
  await choose('Alert filters', 'period', 4);
  await choose('Alert filters', 'dept', 'ENG');
  await page.waitForFunction(() => /period=4.*dept=ENG/.test(document.getElementById('alerts-table').dataset.selection ?? ''));
  const row = (gl) => page.locator(`#alerts-table tbody tr[data-key$="${gl}"]`);
  await row('5000').waitFor();
  assert.equal(await row('4000').count(), 0);
  // The live stream where the service has it, else asking again.
  const probe = new AbortController();
  const stream = await fetch(`${server.base}/api/v1/variance/alerts/stream?year=2026&period=4`, { signal: probe.signal });
  probe.abort();
  assert.equal(await page.locator('#alerts-live').textContent(), stream.status === 200 ? 'Live: updated as figures change' : 'Live: checked twice a second');

  await ingest('ENG', '4000', 4, 2000);
  await page.locator('#alerts-table tbody tr[data-change="entered"]').waitFor({ timeout: 1000 });
  assert.equal(await row('4000').getAttribute('data-change'), 'entered');
  assert.match(await row('4000').textContent(), /New/);
  // A line that falls back under the threshold stays a moment, marked as leaving.
  await ingest('ENG', '5000', 4, 1000);
  await page.locator('#alerts-table tbody tr[data-change="cleared"]').waitFor({ timeout: 1000 });
  assert.match(await row('5000').textContent(), /Left/);
  assert.deepEqual(await page.$$eval('#alerts-table tbody tr', (trs) => trs.map((tr) => tr.dataset.key.split('\u0000')[1])), ['4000', '5000']);
  await shot('alerts');
});

test('a CSV import with a bad row stores nothing; a good one updates the report', async () => {
  await open('#/data');
  const file = page.locator('input[type="file"][name="file"]');
  const header = 'dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency\n';
  await file.setInputFiles({ name: 'bad.csv', mimeType: 'text/csv', buffer: Buffer.from(`${header}SALES,4000,2026,6,original,700,DKK\nSALES,9999,2026,6,original,50,DKK\n`) });
  await page.locator('#import-result .row-errors li').first().waitFor();
  assert.match(await page.locator('#import-result .row-errors').textContent(), /Row 2:.*9999/);
  assert.equal(await page.locator('#import-confirm').isVisible(), false);
  assert.deepEqual(await api(server.base, 'GET', '/api/v1/budgets?year=2026&period=6&dept=SALES'), []);
  await shot('data-import-error');

  // Dropped on the drop zone, the same file is checked the same way.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['dept_code,gl_code,fiscal_year,fiscal_period,version,amount\nSALES,4000,2026,13,original,1\n'], 'dropped.csv', { type: 'text/csv' }));
    document.getElementById('drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await page.locator('#import-result', { hasText: 'dropped.csv was not imported' }).waitFor();
  assert.match(await page.locator('#import-result .row-errors').textContent(), /Row 1:.*13/);

  await file.setInputFiles({ name: 'good.csv', mimeType: 'text/csv', buffer: Buffer.from(`${header}SALES,4000,2026,6,original,700,DKK\nSALES,4100,2026,6,original,50.25,DKK\n`) });
  await page.locator('#import-confirm').waitFor();
  assert.equal(await page.locator('#import-result [data-key="inserted"]').textContent(), '2');
  // The dry run stored nothing.
  assert.deepEqual(await api(server.base, 'GET', '/api/v1/budgets?year=2026&period=6&dept=SALES'), []);
  await page.locator('#import-confirm').click();
  await page.locator('#import-result', { hasText: 'Imported' }).waitFor();
  const stored = await report({ year: 2026, from: 6, to: 6, dept: 'SALES' });
  assert.deepEqual(stored.lines.map((l) => [l.gl_code, l.budget]), [['4000', 700], ['4100', 50.25]]);

  await open('#/variance');
  await choose('Variance filters', 'year', 2026);
  await choose('Variance filters', 'month', 6);
  await choose('Variance filters', 'dept', 'SALES');
  assert.deepEqual((await shownLines()).map((l) => [l.gl_code, l.budget]), [['4000', '700'], ['4100', '50.25']]);

  // The audit trail of one imported record.
  await open('#/data');
  await choose('Record filters', 'year', 2026);
  await choose('Record filters', 'period', 6);
  await page.locator('#records-table button', { hasText: 'History' }).first().click();
  await page.locator('#audit ol.audit li').first().waitFor();
  assert.match(await page.locator('#audit').textContent(), /create at .* \(change set \d+\)/);
  await shot('data');
});

test('a department named like markup renders as text', async () => {
  await api(server.base, 'POST', '/api/v1/departments', { code: kXss, name: kXss, cost_center: 'CC-XSS' });
  await budgets([[kXss, '6300', 7, 100]]);
  await open('#/variance');
  await choose('Variance filters', 'year', 2026);
  await choose('Variance filters', 'month', 7);
  await choose('Variance filters', 'group', 'department');
  const cell = page.locator('#variance-out td[data-key="department"]').first();
  assert.equal(await cell.textContent(), kXss);
  assert.ok((await page.locator('select[name="dept"] option').allTextContents()).some((t) => t.includes(kXss)));
  assert.equal(await page.locator('img').count(), 0);
  assert.ok((await page.locator('svg .bar-group').first().getAttribute('data-label')) === kXss);
  assert.deepEqual(dialogs, []);
});

test('the filters work from the keyboard alone', async () => {
  await open('#/variance');
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') ?? document.activeElement?.tagName);
  // Tab from the top of the page to the year field.
  for (let i = 0; i < 20 && (await focused()) !== 'year'; i++) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'year');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('2026');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'range');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'month');
  // March is two months before May, whatever month it is now: Home goes to January.
  let answered = page.waitForResponse((r) => r.url().includes('/reports/variance') && r.url().includes('from=3&to=3'));
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await answered;
  for (let i = 0; i < 5 && (await focused()) !== 'dept'; i++) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'dept');
  answered = page.waitForResponse((r) => r.url().includes('/reports/variance') && r.url().includes('dept=ENG'));
  await page.keyboard.type('ENG');
  await answered;
  await settled();
  const expected = await report({ year: 2026, from: 3, to: 3, dept: 'ENG' });
  assert.deepEqual((await shownLines()).map((l) => l.gl_code), expected.lines.map((l) => l.gl_code));
  // A sort header takes Enter.
  for (let i = 0; i < 10 && !(await page.evaluate(() => document.activeElement?.classList.contains('sort'))); i++) await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#variance-out th[aria-sort="ascending"]').count(), 1);
});

test('the forecast and versions page and a phone-sized screen', async () => {
  await budgets([['ENG', '6300', 9, 700]]);
  await api(server.base, 'POST', '/api/v1/budgets/batch', [{ dept_code: 'ENG', gl_code: '6300', fiscal_year: 2026, fiscal_period: 9, version: 'forecast_1', amount: 900, currency: 'DKK' }]);
  await open('#/forecast');
  await choose('Forecast filters', 'year', 2026);
  await choose('Forecast filters', 'through', 3);
  await choose('Forecast filters', 'dept', 'ENG');
  const cells = (table, key) => page.$$eval(`${table} tbody td[data-key="${key}"]`, (tds) => tds.map((td) => td.dataset.value));
  const forecast = await api(server.base, 'GET', '/api/v1/reports/forecast?year=2026&through=3&dept=ENG');
  assert.deepEqual(await cells('#forecast-out', 'projected'), forecast.lines.map((l) => String(l.projected)));
  assert.deepEqual(await cells('#forecast-out', 'budget'), forecast.lines.map((l) => String(l.budget)));
  await choose('Version comparison filters', 'dept', 'ENG');
  const versions = await api(server.base, 'GET', '/api/v1/reports/versions?year=2026&from=1&to=12&base=original&compare=forecast_1&dept=ENG');
  for (const key of ['base', 'compare', 'difference']) {
    assert.deepEqual(await cells('#versions-out', key), versions.lines.map((l) => String(l[key])), key);
  }
  assert.ok(versions.lines.some((l) => l.gl_code === '6300' && l.compare === 900));
  await shot('forecast');
  // On a phone-sized screen no page is wider than the screen: tables and the chart scroll
  // inside their boxes.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const name of ['forecast', 'variance', 'alerts', 'data']) {
    if (name !== 'forecast') await open(`#/${name}`);
    const wide = await page.evaluate(() => [document.documentElement.scrollWidth, [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > 391).map((e) => `${e.tagName}.${e.className}`).slice(0, 8)]);
    assert.ok(wide[0] <= 390, `${name} is ${wide[0]}px wide: ${wide[1]}`);
    await shot(`${name}-phone`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  // Over every page visited so far: no script error, nothing the policy had to refuse.
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(refused, []);
});

test('with tokens in force: sign-in for the session, and only what the role allows', async () => {
  const guarded = await startServer(binary, { tokens: [['viewer', 'read'], ['loader', 'write']] });
  const context = await browser.newContext({ locale: 'en-GB' });
  const tab = await context.newPage();
  try {
    const signIn = async (token) => {
      await tab.locator('input[name="token"]').fill(token);
      await tab.locator('form.signin button[type="submit"]').click();
    };
    await tab.goto(`${guarded.base}/#/data`);
    await tab.locator('form.signin').waitFor();
    await signIn('not-a-token');
    await tab.locator('form.signin [role="alert"]', { hasText: 'not accepted' }).waitFor();

    await signIn(guarded.tokens.viewer);
    await tab.waitForFunction(() => document.body.dataset.ready === 'data');
    assert.equal(await tab.locator('#role').textContent(), 'Read only');
    assert.equal(await tab.locator('input[type="file"]').count(), 0);
    assert.match(await tab.locator('main').textContent(), /importing needs the write role/);
    // Kept for this browser session only.
    assert.equal(await tab.evaluate(() => sessionStorage.getItem('vantrel.token')), guarded.tokens.viewer);
    assert.equal(await tab.evaluate(() => localStorage.length), 0);
    await tab.screenshot({ path: screenshots ? join(screenshots, 'data-read-only.png') : undefined });

    await tab.locator('#signout').click();
    await tab.locator('form.signin').waitFor();
    assert.equal(await tab.evaluate(() => sessionStorage.getItem('vantrel.token')), null);
    await signIn(guarded.tokens.loader);
    await tab.waitForFunction(() => document.body.dataset.ready === 'data');
    assert.equal(await tab.locator('#role').textContent(), 'Read and write');
    assert.equal(await tab.locator('input[type="file"]').count(), 1);
  } finally {
    await context.close();
    await guarded.stop();
  }
});
