/* Charts with the uPlot library: camera wall-clock times on the x axis
 * (labelled in UTC, which is how camera local times are carried), one
 * series per region in the region's colour; under each chart its numbers as
 * a table, the chart's text alternative. */
import { el, zoneText } from './ui.js';

export function chartsAvailable() { return typeof window.uPlot === 'function'; }

/* CSV from the exports: header line, then "YYYY-MM-DD hh:mm:ss,v,v,...". */
export function parseCsv(text, wallSeconds) {
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  if (!lines.length) return { header: [], rows: [] };
  const header = lines[0].split(',');
  const rows = lines.slice(1).map((l) => l.split(',')).map((f) => [wallSeconds(f[0]), ...f.slice(1).map(Number)])
    .filter((r) => Number.isFinite(r[0]));
  return { header, rows };
}

/* series: [{ label, colour, values }], xs: seconds on the UTC axis. */
export function drawChart(holder, { title, xs, series, points = false, yLabel = '', dateOnly = false }) {
  holder.replaceChildren();
  holder.dataset.points = String(xs.length);
  /* Rows without a value in any series: times without records, drawn as gaps. */
  holder.dataset.gaps = String(xs.filter((_, i) => series.every((s) => s.values[i] == null)).length);
  if (!chartsAvailable()) {
    holder.append(el('p', { class: 'msg error', text: 'The chart library is missing from this installation.' }));
    return null;
  }
  if (!xs.length) {
    holder.append(el('p', { class: 'msg', text: 'No data for this period yet.' }));
    return null;
  }
  const U = window.uPlot;
  const width = Math.max(280, holder.clientWidth || 600);
  const opts = {
    title, width, height: 260,
    tzDate: (ts) => U.tzDate(new Date(ts * 1000), 'Etc/UTC'),
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
    axes: [{ stroke: '#9aa7b7', grid: { stroke: 'rgba(255,255,255,0.06)' }, incrs: dateOnly ? [86400, 172800] : undefined,
      values: (u, vals) => vals.map((v) => new Date(v * 1000).toISOString().slice(dateOnly ? 5 : 11, dateOnly ? 10 : 16)) },
    { stroke: '#9aa7b7', label: yLabel, grid: { stroke: 'rgba(255,255,255,0.06)' } }],
    series: [{ label: 'Time', value: (u, v) => (v == null ? '' : new Date(v * 1000).toISOString().slice(0, 16).replace('T', ' ')) },
      ...series.map((s) => ({
        label: s.label, stroke: s.colour, width: 2,
        fill: s.colour + '22',
        points: { show: points || xs.length < 30 },
      }))],
    legend: { live: true },
  };
  const plot = new U(opts, [xs, ...series.map((s) => s.values)], holder);
  const canvas = holder.querySelector('canvas');
  if (canvas) { canvas.setAttribute('role', 'img'); canvas.setAttribute('aria-label', `${title}: chart; the numbers are in the table below it`); }
  holder.append(numbersTable(title, xs, series, dateOnly));
  const resize = () => { if (holder.isConnected) plot.setSize({ width: Math.max(280, holder.clientWidth), height: 260 }); };
  window.addEventListener('resize', resize);
  return plot;
}

/* The chart's values, folded away under the chart: the rows with any value
 * above 0 (all rows when every value is 0), at most 200. */
function numbersTable(title, xs, series, dateOnly) {
  const at = (x) => new Date(x * 1000).toISOString().slice(0, dateOnly ? 10 : 16).replace('T', ' ');
  let rows = xs.map((x, i) => [x, series.map((s) => s.values[i])]);
  const busy = rows.filter(([, v]) => v.some((n) => Number(n) > 0));
  if (busy.length) rows = busy;
  const cut = rows.length > 200;
  rows = rows.slice(-200);
  return el('details', { class: 'chart-numbers' }, el('summary', { text: 'Show the numbers' }),
    el('div', { class: 'table-scroll', tabindex: 0 }, el('table', {},
      el('caption', { text: `${title}${cut ? ' (last 200 rows)' : ''}` }),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: `${dateOnly ? 'Day' : 'Time'}${zoneText()}` }),
        ...series.map((s) => el('th', { scope: 'col', text: s.label })))),
      el('tbody', {}, rows.map(([x, v]) => el('tr', {}, el('td', { text: at(x) }), ...v.map((n) => el('td', { text: n == null ? '–' : String(n) }))))))));
}
