// A table of report lines; sortable columns are header buttons (keyboard reachable) that set
// aria-sort. Number cells carry their exact value in data-value beside the formatted text.
import { clear, h } from './dom.js';
import { amount, kStatus, percent, statusLabel } from './format.js';

export function statusCell(status) {
  const s = kStatus[status];
  return h('span', { class: `status status-${status}` }, h('span', { 'aria-hidden': 'true' }, s ? `${s.symbol} ` : ''), statusLabel(status));
}

function cell(col, row, currency) {
  const v = col.value ? col.value(row) : row[col.key];
  switch (col.type) {
    case 'amount':
      return h('td', { class: 'num', 'data-key': col.key, 'data-value': v == null ? '' : String(v) }, amount(v, currency));
    case 'pct':
      return h('td', { class: 'num', 'data-key': col.key, 'data-value': v == null ? '' : String(v) }, percent(v));
    case 'status':
      return h('td', { 'data-key': col.key, 'data-value': v }, statusCell(v));
    default:
      return h('td', { 'data-key': col.key }, col.render ? col.render(row) : v ?? '');
  }
}

export function reportTable(caption, columns, rows, { currency = 'DKK', sortable = true, rowClass, id } = {}) {
  const table = h('table', { class: 'report', id });
  const tbody = h('tbody');
  let sortKey = null;
  let dir = 1;
  const headCells = columns.map((col) => {
    if (!sortable || col.sortable === false) return h('th', { scope: 'col' }, col.label);
    const btn = h('button', { type: 'button', class: 'sort', 'data-sort': col.key }, col.label);
    const th = h('th', { scope: 'col', 'aria-sort': 'none' }, btn);
    btn.addEventListener('click', () => {
      dir = sortKey === col.key ? -dir : 1;
      sortKey = col.key;
      for (const other of table.querySelectorAll('th')) other.setAttribute('aria-sort', 'none');
      th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
      fill();
    });
    return th;
  });
  const fill = () => {
    let sorted = rows;
    if (sortKey) {
      const col = columns.find((c) => c.key === sortKey);
      const get = col.value ?? ((r) => r[col.key]);
      sorted = [...rows].sort((a, b) => {
        const x = get(a);
        const y = get(b);
        if (x == null && y == null) return 0;
        if (x == null) return 1;
        if (y == null) return -1;
        return (typeof x === 'number' ? x - y : String(x).localeCompare(String(y))) * dir;
      });
    }
    clear(tbody, sorted.map((row) => h('tr', { class: rowClass?.(row) }, columns.map((col) => cell(col, row, currency)))));
  };
  fill();
  table.append(h('caption', null, caption), h('thead', null, h('tr', null, headCells)), tbody);
  return h('div', { class: 'table-wrap' }, table);
}
