// Data: budget lines and actuals a page at a time, the CSV import (a dry run first, then the
// import on confirmation) and the audit trail of one record.
import { canWrite, json, query } from '../api.js';
import { clear, field, h, months, numberInput, select } from '../dom.js';
import { amount } from '../format.js';
import { departmentOptions, kVersions, loadReference } from '../reference.js';

const kPage = 50;

export async function dataPage(root) {
  const ref = await loadReference();
  const deptCode = new Map(ref.departments.map((d) => [d.id, d.code]));
  const glCode = new Map(ref.accounts.map((a) => [a.id, a.code]));

  const kind = select('kind', [['budgets', 'Budget lines'], ['actuals', 'Actuals']], 'budgets');
  const year = numberInput('year', '', 1, 9999);
  const period = select('period', [['', 'Every month'], ...months()], '');
  const dept = select('dept', departmentOptions(ref.departments), '');
  const account = select('account', [['', 'All accounts'], ...ref.accounts.map((a) => [a.code, `${a.code} – ${a.description}`])], '');
  const version = select('version', [['', 'Every version'], ...kVersions], '');
  const versionField = field('Version', version);
  const form = h('form', { class: 'filters', 'aria-label': 'Record filters' },
    field('Records', kind), field('Year', year), field('Month', period), field('Department', dept), field('Account', account), versionField);
  const prev = h('button', { type: 'button', id: 'page-prev' }, 'Previous page');
  const next = h('button', { type: 'button', id: 'page-next' }, 'Next page');
  const listOut = h('div', { id: 'records', 'aria-live': 'polite' });
  const audit = h('section', { id: 'audit', 'aria-labelledby': 'audit-h', hidden: true });
  const importBox = canWrite() ? importSection(() => load(0)) : h('p', { class: 'note' }, 'Your token may read only; importing needs the write role.');
  clear(root, h('h2', null, 'Data'), form, listOut, h('div', { class: 'pager' }, prev, next), audit, importBox);

  let pages = [0];
  let nextAfter = null;
  // Only the answer of the latest load is drawn: an earlier one that arrives after it (the
  // filters changed meanwhile) would show, and page on from, the old selection.
  let seq = 0;
  const load = async (after) => {
    const mine = ++seq;
    versionField.hidden = kind.value !== 'budgets';
    const params = { year: year.value, period: period.value, dept: dept.value, account: account.value, limit: kPage, after };
    if (kind.value === 'budgets') params.version = version.value;
    try {
      const { data, res } = await json(`/api/v1/${kind.value}${query(params)}`);
      if (mine !== seq) return;
      const link = res.headers.get('Link') ?? '';
      const m = /[?&]after=(\d+)[^>]*>;\s*rel="next"/.exec(link);
      nextAfter = m ? m[1] : null;
      next.disabled = nextAfter == null;
      prev.disabled = pages.length <= 1;
      renderList(data ?? []);
    } catch (err) {
      if (mine !== seq) return;
      clear(listOut, h('p', { class: 'error', role: 'alert' }, err.message));
    }
  };
  const renderList = (records) => {
    const budgets = kind.value === 'budgets';
    const head = ['Id', 'Year', 'Month', 'Department', 'Account', ...(budgets ? ['Version'] : []), 'Amount', budgets ? 'Notes' : 'Source', 'History'];
    clear(listOut, records.length === 0 ? h('p', { class: 'empty' }, 'No records match.') : h('div', { class: 'table-wrap' }, h('table', { class: 'report', id: 'records-table' },
      h('caption', null, budgets ? 'Budget lines' : 'Actuals'),
      h('thead', null, h('tr', null, head.map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', null, records.map((r) => h('tr', null,
        h('td', null, r.id), h('td', null, r.fiscal_year), h('td', null, r.fiscal_period),
        h('td', null, deptCode.get(r.department_id) ?? r.department_id),
        h('td', null, r.gl_code ?? glCode.get(r.gl_account_id) ?? r.gl_account_id),
        budgets ? h('td', null, r.version) : null,
        h('td', { class: 'num', 'data-value': String(r.amount) }, amount(r.amount, r.currency)),
        h('td', null, (budgets ? r.notes : r.source) ?? ''),
        h('td', null, h('button', { type: 'button', class: 'link', 'aria-label': `History of record ${r.id}`, onclick: () => showAudit(audit, kind.value, r.id) }, 'History'))))))));
  };
  form.addEventListener('change', () => {
    pages = [0];
    load(0);
  });
  form.addEventListener('submit', (e) => e.preventDefault());
  next.addEventListener('click', () => {
    if (nextAfter == null) return;
    pages.push(nextAfter);
    load(nextAfter);
  });
  prev.addEventListener('click', () => {
    if (pages.length > 1) pages.pop();
    load(pages[pages.length - 1]);
  });
  await load(0);
}

async function showAudit(section, table, id) {
  section.hidden = false;
  clear(section, h('h3', { id: 'audit-h', tabindex: '-1' }, `History of ${table === 'budgets' ? 'budget line' : 'actual'} ${id}`));
  section.querySelector('h3').focus();
  try {
    const { data } = await json(`/api/v1/audit${query({ table, id })}`);
    const entries = data ?? [];
    section.append(entries.length === 0 ? h('p', { class: 'empty' }, 'No changes recorded.') : h('ol', { class: 'audit' }, entries.map((e) =>
      h('li', null,
        h('p', null, h('strong', null, e.action), ` at ${e.at}`, e.actor ? ` by ${e.actor}` : '', ` (change set ${e.change_set})`),
        h('div', { class: 'images' },
          h('div', null, h('span', null, 'Before'), h('pre', null, e.before == null ? '–' : JSON.stringify(e.before, null, 1))),
          h('div', null, h('span', null, 'After'), h('pre', null, e.after == null ? '–' : JSON.stringify(e.after, null, 1))))))));
  } catch (err) {
    section.append(h('p', { class: 'error', role: 'alert' }, err.message));
  }
}

function importSection(onImported) {
  const target = select('target', [['budgets', 'Budget lines'], ['actuals', 'Actuals']], 'budgets');
  const mode = select('mode', [['merge', 'Merge with what is stored'], ['replace', 'Replace each department, year and version named']], 'merge');
  const file = h('input', { type: 'file', name: 'file', accept: '.csv,text/csv' });
  const drop = h('div', { class: 'drop', id: 'drop-zone' }, 'Or drop a CSV file here');
  const result = h('div', { id: 'import-result', 'aria-live': 'polite' });
  const confirm = h('button', { type: 'button', id: 'import-confirm', hidden: true }, 'Import');
  const cancel = h('button', { type: 'button', id: 'import-cancel', hidden: true }, 'Cancel');
  let pending = null;

  const url = (dryRun) => `/api/v1/${target.value}/batch${query({ mode: mode.value, dry_run: dryRun ? 'true' : '' })}`;
  const send = (text, dryRun) => json(url(dryRun), { method: 'POST', body: text, type: 'text/csv' });
  const counts = (r) => h('dl', { class: 'counts' }, ['rows', 'inserted', 'updated', 'unchanged', 'deleted'].map((k) => h('div', null, h('dt', null, k), h('dd', { 'data-key': k }, String(r[k] ?? 0)))));
  const reset = () => {
    pending = null;
    confirm.hidden = true;
    cancel.hidden = true;
  };
  const check = async (f) => {
    reset();
    if (!f) return;
    const text = await f.text();
    clear(result, h('p', null, `Checking ${f.name}…`));
    try {
      const { data } = await send(text, true);
      pending = text;
      clear(result, h('p', { class: 'ok' }, `Dry run of ${f.name}: nothing stored yet.`), counts(data));
      confirm.textContent = `Import ${data.rows} rows`;
      confirm.hidden = false;
      cancel.hidden = false;
      confirm.focus();
    } catch (err) {
      const rows = err.body?.rows ?? [];
      clear(result, h('p', { class: 'error', role: 'alert' }, `${f.name} was not imported: ${err.message}`),
        rows.length ? h('ul', { class: 'row-errors' }, rows.map((r) => h('li', null, `Row ${r.row}: ${r.error}`))) : null);
    }
  };
  confirm.addEventListener('click', async () => {
    if (pending == null) return;
    const text = pending;
    reset();
    try {
      const { data } = await send(text, false);
      clear(result, h('p', { class: 'ok' }, `Imported (change set ${data.change_set ?? '–'}).`), counts(data));
      onImported();
    } catch (err) {
      clear(result, h('p', { class: 'error', role: 'alert' }, `Import failed: ${err.message}`));
    }
  });
  cancel.addEventListener('click', () => {
    reset();
    clear(result, h('p', null, 'Import cancelled; nothing stored.'));
  });
  file.addEventListener('change', () => check(file.files[0]));
  target.addEventListener('change', () => check(file.files[0]));
  mode.addEventListener('change', () => check(file.files[0]));
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    check(e.dataTransfer.files[0]);
  });
  return h('section', { 'aria-labelledby': 'import-h', class: 'import' },
    h('h3', { id: 'import-h' }, 'Import CSV'),
    h('form', { class: 'filters', onsubmit: (e) => e.preventDefault() }, field('Import into', target), field('Mode', mode), field('CSV file', file, 'A dry run checks the file first; nothing is stored until you confirm.')),
    drop, result, h('div', { class: 'pager' }, confirm, cancel));
}
