// Grouped bar chart of two figures per line (budget and actual, or budget and projection), the
// second bar in its line's status colour with the status symbol above it. Drawn as SVG with
// d3; every text is set with .text(), so names stay text.
import { axisBottom, axisLeft } from 'd3-axis';
import { scaleBand, scaleLinear } from 'd3-scale';
import { create } from 'd3-selection';
import { amount, kStatus, statusLabel } from './format.js';

// lines: [{label, first, second, status}]; names: [first's name, second's name].
export function barChart(lines, { names, title, currency = 'DKK' }) {
  const width = Math.max(320, 80 + lines.length * 64);
  const height = 300;
  const margin = { top: 24, right: 12, bottom: 72, left: 80 };
  const values = lines.flatMap((l) => [l.first, l.second]);
  const lo = Math.min(0, ...values);
  const hi = Math.max(0, ...values);
  const x = scaleBand()
    .domain(lines.map((_, i) => String(i)))
    .range([margin.left, width - margin.right])
    .padding(0.2);
  const inner = scaleBand().domain(['first', 'second']).range([0, x.bandwidth()]).padding(0.08);
  const y = scaleLinear()
    .domain(lo === hi ? [0, 1] : [lo, hi])
    .nice()
    .range([height - margin.bottom, margin.top]);

  const svg = create('svg')
    .attr('viewBox', `0 0 ${width} ${height}`)
    .attr('class', 'chart')
    .attr('role', 'img')
    .attr('aria-label', `${title}: ${lines.length} lines, ${names[0]} and ${names[1]} per line`);
  svg.append('title').text(title);

  svg
    .append('g')
    .attr('class', 'axis')
    .attr('transform', `translate(${margin.left},0)`)
    .call(axisLeft(y).ticks(5).tickFormat((v) => compact(v)));
  svg
    .append('g')
    .attr('class', 'axis')
    .attr('transform', `translate(0,${y(0)})`)
    .call(axisBottom(x).tickFormat((i) => short(lines[Number(i)].label)))
    .selectAll('text')
    .attr('transform', 'rotate(-30)')
    .attr('text-anchor', 'end');

  const groups = svg
    .append('g')
    .selectAll('g')
    .data(lines)
    .join('g')
    .attr('class', 'bar-group')
    .attr('data-label', (d) => d.label)
    .attr('data-first', (d) => String(d.first))
    .attr('data-second', (d) => String(d.second))
    .attr('data-status', (d) => d.status)
    .attr('transform', (_, i) => `translate(${x(String(i))},0)`);
  const bar = (key, cls) =>
    groups
      .append('rect')
      .attr('class', (d) => (key === 'first' ? cls : `${cls} status-${d.status}`))
      .attr('x', inner(key))
      .attr('width', inner.bandwidth())
      .attr('y', (d) => y(Math.max(0, d[key])))
      .attr('height', (d) => Math.max(1, Math.abs(y(d[key]) - y(0))))
      .append('title')
      .text((d) => `${d.label}: ${key === 'first' ? names[0] : names[1]} ${amount(d[key], currency)}` + (key === 'second' ? `, ${statusLabel(d.status)}` : ''));
  bar('first', 'bar-first');
  bar('second', 'bar-second');
  groups
    .append('text')
    .attr('class', (d) => `bar-symbol status-${d.status}`)
    .attr('x', inner('second') + inner.bandwidth() / 2)
    .attr('y', (d) => y(Math.max(0, d.second)) - 4)
    .attr('text-anchor', 'middle')
    .attr('aria-hidden', 'true')
    .text((d) => kStatus[d.status]?.symbol ?? '');
  return svg.node();
}

const compactFormat = new Intl.NumberFormat(undefined, { notation: 'compact', maximumFractionDigits: 1 });
function compact(v) {
  return compactFormat.format(v);
}
function short(text) {
  return text.length > 14 ? `${text.slice(0, 13)}…` : text;
}

// The legend: what the colours and symbols mean, in words.
export function legend(doc, names) {
  const ul = doc.createElement('ul');
  ul.className = 'legend';
  const item = (cls, symbol, text) => {
    const li = doc.createElement('li');
    const swatch = doc.createElement('span');
    swatch.className = `swatch ${cls}`;
    swatch.setAttribute('aria-hidden', 'true');
    swatch.textContent = symbol;
    li.append(swatch, ` ${text}`);
    ul.append(li);
  };
  item('bar-first', '', names[0]);
  for (const [status, { symbol, label }] of Object.entries(kStatus)) item(`status-${status}`, symbol, `${names[1]}: ${label}`);
  return ul;
}
