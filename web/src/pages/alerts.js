// Alerts: the lines of one month whose variance reaches a threshold, kept live from the alert
// stream (or, where the service has no stream, by asking again twice a second).
import { json, query, readEventStream, request } from '../api.js';
import { clear, field, h, months, numberInput, select } from '../dom.js';
import { amount, percent } from '../format.js';
import { departmentOptions, kVersions, loadReference } from '../reference.js';
import { statusCell } from '../table.js';

const kCleared = 'cleared';
const kKeepCleared = 15000;

const keyOf = (a) => `${a.department ?? ''}\u0000${a.gl_code ?? ''}`;

export async function alertsPage(root, { onLeave }) {
  const ref = await loadReference();
  const now = new Date();
  const year = numberInput('year', now.getFullYear(), 1, 9999);
  const period = select('period', months(), now.getMonth() + 1);
  const dept = select('dept', departmentOptions(ref.departments), '');
  const version = select('version', kVersions, 'original');
  const threshold = numberInput('threshold', 10, 0, undefined, 'any');
  const form = h('form', { class: 'filters', 'aria-label': 'Alert filters' },
    field('Year', year), field('Month', period), field('Department', dept), field('Version', version), field('Threshold (%)', threshold));
  const live = h('p', { id: 'alerts-live', class: 'live' }, 'Connecting…');
  const list = h('tbody');
  const announce = h('p', { class: 'visually-hidden', 'aria-live': 'polite', id: 'alerts-announce' });
  const table = h('table', { class: 'report', id: 'alerts-table' },
    h('caption', null, 'Alerts'),
    h('thead', null, h('tr', null, ['Change', 'Department', 'Account', 'Description', 'Budget', 'Actual', 'Variance %', 'Status'].map((t) => h('th', { scope: 'col' }, t)))),
    list);
  clear(root, h('h2', null, 'Alerts'), form, live, announce, h('div', { class: 'table-wrap' }, table));

  // key -> {alert, change: 'entered' | 'changed' | 'cleared' | '', at}
  let rows = new Map();
  let controller = null;
  let pollTimer = null;
  let lastId = null;

  const draw = () => {
    // In the report's order: department code, then GL code.
    const entries = [...rows.values()].sort((a, b) => (keyOf(a.alert) < keyOf(b.alert) ? -1 : keyOf(a.alert) > keyOf(b.alert) ? 1 : 0));
    clear(list, entries.length === 0 ? h('tr', null, h('td', { colspan: 8, class: 'empty' }, 'No line reaches the threshold.')) : entries.map(({ alert, change }) =>
      h('tr', { class: change ? `change-${change}` : null, 'data-key': keyOf(alert), 'data-change': change || 'none' },
        h('td', null, change === 'entered' ? h('span', { class: 'tag' }, '+ New') : change === 'changed' ? h('span', { class: 'tag' }, '~ Changed') : change === kCleared ? h('span', { class: 'tag' }, '- Left') : ''),
        h('td', null, alert.department ?? ''),
        h('td', null, alert.gl_code ?? ''),
        h('td', null, alert.description ?? ''),
        h('td', { class: 'num', 'data-value': String(alert.budget) }, amount(alert.budget)),
        h('td', { class: 'num', 'data-value': String(alert.actual) }, amount(alert.actual)),
        h('td', { class: 'num', 'data-value': String(alert.variance_pct) }, percent(alert.variance_pct)),
        h('td', null, statusCell(alert.status)))));
  };
  const snapshot = (alerts, first) => {
    const next = new Map();
    for (const a of alerts ?? []) {
      const old = rows.get(keyOf(a));
      const change = first ? '' : !old || old.change === kCleared ? 'entered' : JSON.stringify(old.alert) !== JSON.stringify(a) ? 'changed' : old.change;
      next.set(keyOf(a), { alert: a, change, at: Date.now() });
    }
    if (!first) {
      for (const [k, old] of rows) if (!next.has(k)) next.set(k, { alert: old.alert, change: kCleared, at: old.change === kCleared ? old.at : Date.now() });
    }
    rows = prune(next);
    table.dataset.selection = query(params());
    draw();
  };
  const prune = (map) => {
    for (const [k, r] of map) if (r.change === kCleared && Date.now() - r.at > kKeepCleared) map.delete(k);
    return map;
  };
  const entered = (a) => {
    const old = rows.get(keyOf(a));
    rows.set(keyOf(a), { alert: a, change: old && old.change !== kCleared ? 'changed' : 'entered', at: Date.now() });
    announce.textContent = `${a.department ?? ''} ${a.gl_code ?? ''} ${old ? 'changed' : 'entered the alerts'}`;
    draw();
  };
  const cleared = (a) => {
    const old = rows.get(keyOf(a));
    rows.set(keyOf(a), { alert: old?.alert ?? a, change: kCleared, at: Date.now() });
    announce.textContent = `${a.department ?? ''} ${a.gl_code ?? ''} left the alerts`;
    draw();
  };

  const params = () => ({ year: year.value, period: period.value, dept: dept.value, version: version.value, threshold: threshold.value });
  const stop = () => {
    controller?.abort();
    controller = null;
    clearTimeout(pollTimer);
    pollTimer = null;
  };
  const poll = async (signal, first) => {
    try {
      const { data } = await json(`/api/v1/variance/alerts${query(params())}`, { signal });
      if (signal.aborted) return;
      snapshot(data, first);
      live.textContent = 'Live: checked twice a second';
    } catch (err) {
      if (signal.aborted) return;
      live.textContent = `Not live: ${err.message}`;
    }
    pollTimer = setTimeout(() => poll(signal, false), 500);
  };
  const connect = async (first) => {
    stop();
    live.textContent = 'Connecting…';
    delete table.dataset.selection;
    const mine = new AbortController();
    controller = mine;
    const signal = mine.signal;
    try {
      const extra = lastId ? { 'Last-Event-ID': lastId } : {};
      const res = await request(`/api/v1/variance/alerts/stream${query(params())}`, { accept: 'text/event-stream', signal, extra });
      if (res.status === 404 || res.status === 405) {
        poll(signal, first);
        return;
      }
      if (!res.ok) {
        const text = await res.text();
        let message = text.trim();
        try {
          message = JSON.parse(text).error ?? message;
        } catch {}
        live.textContent = `Not live: ${message}`;
        return;
      }
      live.textContent = 'Live: updated as figures change';
      let firstSnapshot = first;
      await readEventStream(res, ({ event, data, id }) => {
        if (id) lastId = id;
        let value = null;
        try {
          value = JSON.parse(data);
        } catch {
          return;
        }
        if (event === 'snapshot') {
          snapshot(value, firstSnapshot);
          firstSnapshot = false;
        } else if (event === 'alert') entered(value);
        else if (event === 'clear') cleared(value);
      }, signal);
      if (!signal.aborted) {
        live.textContent = 'Reconnecting…';
        pollTimer = setTimeout(() => connect(false), 1000);
      }
    } catch (err) {
      if (signal.aborted) return;
      live.textContent = `Reconnecting… (${err.message})`;
      pollTimer = setTimeout(() => connect(false), 1000);
    }
  };
  form.addEventListener('change', () => {
    lastId = null;
    rows = new Map();
    connect(true);
  });
  form.addEventListener('submit', (e) => e.preventDefault());
  onLeave(stop);
  connect(true);
}
