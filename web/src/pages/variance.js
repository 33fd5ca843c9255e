// Variance: budget against actual for a year's month, quarter, year to date or whole year.
import { json, query, request } from '../api.js';
import { barChart, legend } from '../chart.js';
import { clear, field, h, months, numberInput, select } from '../dom.js';
import { amount, percent } from '../format.js';
import { departmentOptions, kVersions, loadReference, setOptions } from '../reference.js';
import { reportTable, statusCell } from '../table.js';

export function rangeOf(kind, month, quarter) {
  switch (kind) {
    case 'month':
      return [month, month];
    case 'quarter':
      return [quarter * 3 - 2, quarter * 3];
    case 'ytd':
      return [1, month];
    default:
      return [1, 12];
  }
}

export async function variancePage(root, { status }) {
  // The report with the default selection is asked for while the departments are read.
  const reference = loadReference();
  const now = new Date();
  const year = numberInput('year', now.getFullYear(), 1, 9999);
  const kind = select('range', [['month', 'Month'], ['quarter', 'Quarter'], ['ytd', 'Year to date'], ['year', 'Whole year']], 'month');
  const month = select('month', months(), now.getMonth() + 1);
  const quarter = select('quarter', [['1', 'Q1'], ['2', 'Q2'], ['3', 'Q3'], ['4', 'Q4']], Math.floor(now.getMonth() / 3) + 1);
  const dept = select('dept', departmentOptions([]), '');
  const version = select('version', kVersions, 'original');
  const group = select('group', [['account', 'By account'], ['department', 'By department'], ['line', 'By department and account']], 'account');
  const monthField = field('Month', month);
  const quarterField = field('Quarter', quarter);
  const download = h('button', { type: 'button', id: 'download-csv' }, 'Download CSV');
  const form = h('form', { class: 'filters', 'aria-label': 'Variance filters' },
    field('Year', year), field('Range', kind), monthField, quarterField, field('Department', dept), field('Version', version), field('Lines', group), h('div', { class: 'field actions' }, download));
  const out = h('div', { id: 'variance-out', 'aria-live': 'polite' });
  clear(root, h('h2', null, 'Variance'), form, out);

  const selection = () => {
    const [from, to] = rangeOf(kind.value, Number(month.value), Number(quarter.value));
    return { year: year.value, from, to, dept: dept.value, version: version.value, group: group.value };
  };
  let seq = 0;
  const load = async () => {
    monthField.hidden = !(kind.value === 'month' || kind.value === 'ytd');
    quarterField.hidden = kind.value !== 'quarter';
    const mine = ++seq;
    const sel = selection();
    try {
      const { data } = await json(`/api/v1/reports/variance${query(sel)}`);
      if (mine !== seq) return;
      render(out, data);
      status('');
    } catch (err) {
      if (mine !== seq) return;
      clear(out, h('p', { class: 'error', role: 'alert' }, err.message));
    }
  };
  download.addEventListener('click', async () => {
    const res = await request(`/api/v1/reports/variance${query({ ...selection(), format: 'csv' })}`);
    if (!res.ok) {
      status(`CSV download failed: ${(await res.text()).trim()}`);
      return;
    }
    const sel = selection();
    saveBlob(await res.blob(), `variance-${sel.year}-${sel.from}-${sel.to}${sel.dept ? `-${sel.dept}` : ''}.csv`);
  });
  form.addEventListener('change', load);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    load();
  });
  const first = load();
  setOptions(dept, departmentOptions((await reference).departments));
  await first;
}

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function lineLabel(line) {
  if (line.gl_code == null) return line.department;
  const text = `${line.gl_code} ${line.gl_description ?? ''}`.trim();
  return line.department ? `${line.department} ${text}` : text;
}

function render(out, report) {
  const currency = report.currency || 'DKK';
  const lines = report.lines ?? [];
  const names = ['Budget', 'Actual'];
  const net = report.net;
  const summary = h('dl', { class: 'summary', id: 'net' },
    h('div', null, h('dt', null, 'Net budget'), h('dd', { 'data-value': String(net.budget) }, amount(net.budget, currency))),
    h('div', null, h('dt', null, 'Net actual'), h('dd', { 'data-value': String(net.actual) }, amount(net.actual, currency))),
    h('div', null, h('dt', null, 'Net variance'), h('dd', { 'data-value': String(net.variance_abs) }, `${amount(net.variance_abs, currency)} (${percent(net.variance_pct)})`)),
    h('div', null, h('dt', null, 'Net status'), h('dd', null, statusCell(net.status))));
  const title = `Budget against actual, ${report.fiscal_year} months ${report.from_period} to ${report.to_period}`;
  const chartLines = lines.map((l) => ({ label: lineLabel(l), first: l.budget, second: l.actual, status: l.status }));
  const columns = [
    ...(report.group === 'account' ? [] : [{ key: 'department', label: 'Department' }]),
    ...(report.group === 'department' ? [] : [{ key: 'gl_code', label: 'Account' }, { key: 'gl_description', label: 'Description' }, { key: 'gl_type', label: 'Type' }]),
    { key: 'budget', label: 'Budget', type: 'amount' },
    { key: 'actual', label: 'Actual', type: 'amount' },
    { key: 'variance_abs', label: 'Variance', type: 'amount' },
    { key: 'variance_pct', label: 'Variance %', type: 'pct' },
    { key: 'status', label: 'Status', type: 'status' },
    { key: 'unbudgeted', label: 'Budgeted', render: (l) => (l.unbudgeted ? h('span', { class: 'tag' }, 'Unbudgeted') : 'Yes') },
  ];
  const subtotalColumns = [
    { key: 'gl_type', label: 'Account type' },
    { key: 'budget', label: 'Budget', type: 'amount' },
    { key: 'actual', label: 'Actual', type: 'amount' },
    { key: 'variance_abs', label: 'Variance', type: 'amount' },
    { key: 'variance_pct', label: 'Variance %', type: 'pct' },
    { key: 'status', label: 'Status', type: 'status' },
  ];
  clear(out,
    summary,
    lines.length === 0 ? h('p', { class: 'empty' }, 'No lines for this selection.') : h('figure', { class: 'chart-box' }, barChart(chartLines, { names, title, currency }), h('figcaption', null, title), legend(document, names)),
    reportTable('Lines', columns, lines, { currency, id: 'lines', rowClass: (l) => (l.unbudgeted ? 'unbudgeted' : null) }),
    reportTable('Subtotals by account type', subtotalColumns, report.subtotals ?? [], { currency, id: 'subtotals', sortable: false }));
}
