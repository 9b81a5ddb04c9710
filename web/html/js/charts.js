/* Charts with the uPlot library: camera wall-clock times on the x axis
 * (labelled in UTC, which is how camera local times are carried), one
 * series per region in the region's colour. */
import { el } from './ui.js';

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
  const resize = () => plot.setSize({ width: Math.max(280, holder.clientWidth), height: 260 });
  window.addEventListener('resize', resize);
  return plot;
}
