// Forecast and versions: the projected year against the original budget, and two budget
// versions side by side.
import { json, query } from '../api.js';
import { barChart, legend } from '../chart.js';
import { clear, field, h, months, numberInput, select } from '../dom.js';
import { amount } from '../format.js';
import { departmentOptions, kVersions, loadReference } from '../reference.js';
import { reportTable, statusCell } from '../table.js';
import { lineLabel } from './variance.js';

const names = ['Original budget', 'Projected'];

export async function forecastPage(root) {
  const ref = await loadReference();
  const now = new Date();
  const deptOptions = departmentOptions(ref.departments);

  const fYear = numberInput('year', now.getFullYear(), 1, 9999);
  const through = select('through', [['0', 'No month yet'], ...months()], Math.max(0, now.getMonth()));
  const fVersion = select('version', kVersions.filter((v) => v !== 'original'), 'forecast_1');
  const fDept = select('dept', deptOptions, '');
  const fForm = h('form', { class: 'filters', 'aria-label': 'Forecast filters' },
    field('Year', fYear), field('Actuals through', through), field('Forecast version', fVersion), field('Department', fDept));
  const fOut = h('div', { id: 'forecast-out', 'aria-live': 'polite' });

  const vYear = numberInput('year', now.getFullYear(), 1, 9999);
  const from = select('from', months(), 1);
  const to = select('to', months(), 12);
  const base = select('base', kVersions, 'original');
  const compare = select('compare', kVersions, 'forecast_1');
  const vDept = select('dept', deptOptions, '');
  const vForm = h('form', { class: 'filters', 'aria-label': 'Version comparison filters' },
    field('Year', vYear), field('From', from), field('To', to), field('Base version', base), field('Compared version', compare), field('Department', vDept));
  const vOut = h('div', { id: 'versions-out', 'aria-live': 'polite' });

  clear(root, h('h2', null, 'Forecast and versions'),
    h('section', { 'aria-labelledby': 'forecast-h' }, h('h3', { id: 'forecast-h' }, 'Projected year'), fForm, fOut),
    h('section', { 'aria-labelledby': 'versions-h' }, h('h3', { id: 'versions-h' }, 'Two versions side by side'), vForm, vOut));

  const loadForecast = async () => {
    try {
      const { data } = await json(`/api/v1/reports/forecast${query({ year: fYear.value, through: through.value, version: fVersion.value, dept: fDept.value })}`);
      const lines = data.lines ?? [];
      const title = `Projected ${data.fiscal_year} against the original budget`;
      clear(fOut,
        h('p', { class: 'summary-line' }, 'Net projected ', amount(data.net.projected), ' against ', amount(data.net.budget), ' budgeted: ', statusCell(data.net.status)),
        lines.length ? h('figure', { class: 'chart-box' }, barChart(lines.map((l) => ({ label: lineLabel(l), first: l.budget, second: l.projected, status: l.status })), { names, title }), h('figcaption', null, title), legend(document, names)) : h('p', { class: 'empty' }, 'No lines for this selection.'),
        reportTable('Forecast lines', [
          { key: 'gl_code', label: 'Account' },
          { key: 'gl_description', label: 'Description' },
          { key: 'actual_to_date', label: 'Actual to date', type: 'amount' },
          { key: 'remaining_budget', label: 'Remaining budget', type: 'amount' },
          { key: 'projected', label: 'Projected', type: 'amount' },
          { key: 'budget', label: 'Original budget', type: 'amount' },
          { key: 'variance_abs', label: 'Variance', type: 'amount' },
          { key: 'variance_pct', label: 'Variance %', type: 'pct' },
          { key: 'status', label: 'Status', type: 'status' },
        ], lines));
    } catch (err) {
      clear(fOut, h('p', { class: 'error', role: 'alert' }, err.message));
    }
  };
  const loadVersions = async () => {
    try {
      const { data } = await json(`/api/v1/reports/versions${query({ year: vYear.value, from: from.value, to: to.value, base: base.value, compare: compare.value, dept: vDept.value })}`);
      clear(vOut, reportTable(`${base.value} against ${compare.value}`, [
        { key: 'gl_code', label: 'Account' },
        { key: 'gl_description', label: 'Description' },
        { key: 'base', label: base.value, type: 'amount' },
        { key: 'compare', label: compare.value, type: 'amount' },
        { key: 'difference', label: 'Difference', type: 'amount' },
        { key: 'difference_pct', label: 'Difference %', type: 'pct' },
      ], data.lines ?? []));
    } catch (err) {
      clear(vOut, h('p', { class: 'error', role: 'alert' }, err.message));
    }
  };
  for (const [form, load] of [[fForm, loadForecast], [vForm, loadVersions]]) {
    form.addEventListener('change', load);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      load();
    });
  }
  await Promise.all([loadForecast(), loadVersions()]);
}
