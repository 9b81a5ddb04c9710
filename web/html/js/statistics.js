/* Statistics: the day and week charts, people per region through a chosen
 * day, the days that hold data, the heat map of a stored interval, and every
 * export as a download. All times are the camera's wall-clock times. */
import { apiUrl, args, getBlob, getJson, getText } from './api.js';
import { drawChart, parseCsv } from './charts.js';
import { drawRegions } from './overlay.js';
import { showScene } from './picture.js';
import { readRegions } from './regions.js';
import { download, el, field, message, option, section, wallSeconds, zoneText, zoneTitle } from './ui.js';

const EXPORTS = [
  ['export-csv', 'How full each region was (5-minute values)', 'Heat per region (export-csv)'],
  ['export-csv-highres', 'How full each region was (20-second values)', 'Heat per region, high resolution (export-csv-highres)'],
  ['export-csv-minutes', 'Minutes busy, half busy and quiet', 'Minutes of high, mid and low heat (export-csv-minutes)'],
  ['export-csv-people', 'People per region', 'People estimate per region (export-csv-people)'],
];

function dayText(d) { return `${d.slice(0, 4)}-${d.slice(4, 6)}-${d.slice(6, 8)}`; }

/* The camera's date as YYYYMMDD, from its time stamp "YYYYMMDDhhmmss". */
function cameraDay(ctx, offsetDays = 0) {
  const s = String(ctx.params.Static?.Timestamp || '');
  const base = /^\d{14}$/.test(s) ? Date.UTC(+s.slice(0, 4), +s.slice(4, 6) - 1, +s.slice(6, 8)) : Date.now();
  const d = new Date(base + offsetDays * 86400000);
  return `${d.getUTCFullYear()}${String(d.getUTCMonth() + 1).padStart(2, '0')}${String(d.getUTCDate()).padStart(2, '0')}`;
}

/* The camera's own day is asked for as "today", which every export accepts
 * even before its first stored sample of the day is complete. */
let todayDay = '';
function dateArg(day) { return day === todayDay ? 'today' : day; }

async function daysWithData(ctx) {
  try {
    const list = await getJson('list-cnt.json');
    if (Array.isArray(list.days) && list.days.length) {
      const days = list.days.slice();
      if (!days.includes(cameraDay(ctx))) days.push(cameraDay(ctx));
      return days.sort().reverse();
    }
  } catch (e) { /* a camera without the list: today only */ }
  return [cameraDay(ctx)];
}

/* The camera's clock now, as seconds on the charts' axis (null: unknown). */
async function cameraNow() {
  try {
    const n = String((await getJson('time.json')).now || '');
    return /^\d{14}$/.test(n) ? wallSeconds(`${n.slice(0, 4)}-${n.slice(4, 6)}-${n.slice(6, 8)} ${n.slice(8, 10)}:${n.slice(10, 12)}:${n.slice(12, 14)}`) : null;
  } catch (e) { return null; }
}

/* An export's rows with its gaps: a row that holds no record (the service was
 * not running, or it lies before the camera's first start) and the row that
 * has not ended yet read as null, which the chart draws as a gap and the table
 * as "–", never as 0. A camera without "recorded.csv" shows its rows as they are. */
export async function rowsWithGaps(page, of, a, resSeconds) {
  const [text, recorded, now] = await Promise.all([getText(page, a),
    getText('recorded.csv', a + args({ of })).catch(() => null), cameraNow()]);
  const { rows } = parseCsv(text, wallSeconds);
  const held = recorded === null ? null :
    new Map(parseCsv(recorded, wallSeconds).rows.map((r) => [r[0], r.slice(1).some((v) => v > 0)]));
  return rows.map((r) => {
    const gap = (held !== null && held.get(r[0]) === false) || (now !== null && r[0] + resSeconds > now);
    return gap ? [r[0], ...r.slice(1).map(() => null)] : r;
  });
}

async function dayChart(holder, day, regions) {
  const rows = await rowsWithGaps('export-csv-compact-minutes', 'minutes', args({ date: dateArg(day), res: '15m' }), 900);
  drawChart(holder, {
    title: `Busy minutes per quarter hour, ${dayText(day)}`, yLabel: 'busy minutes (high heat)',
    xs: rows.map((r) => r[0]),
    series: regions.map((r, i) => ({ label: r.name, colour: r.colour, values: rows.map((row) => row[1 + i * 3]) })),
  });
}

async function peopleChart(holder, day, regions) {
  const rows = await rowsWithGaps('export-csv-compact-people', 'people', args({ date: dateArg(day), res: '5m' }), 300);
  drawChart(holder, {
    title: `People per region, ${dayText(day)} (5-minute mean of each minute's peak)`, yLabel: 'people',
    xs: rows.map((r) => r[0]),
    series: regions.map((r, i) => ({ label: r.name, colour: r.colour, values: rows.map((row) => row[1 + i]) })),
  });
}

/* The last eight camera days, today last, each with its busy minutes per
 * region; a day without data (the camera was off, or not yet installed) is a
 * gap, not 0. */
async function weekChart(holder, ctx, regions) {
  const byDay = {};
  try {
    const w = await getJson('last7.json');
    for (const [d, v] of Object.entries(w.data || {})) byDay[d] = [0, 1, 2].map((r) => Number(v[String(r * 3)]) || 0);
  } catch (e) {
    const text = await getText('export-csv-compact-minutes', args({ date: `${cameraDay(ctx, -7)}-${cameraDay(ctx, -1)},today`, res: '24h' }));
    for (const r of parseCsv(text, wallSeconds).rows) byDay[new Date(r[0] * 1000).toISOString().slice(0, 10).replace(/-/g, '')] = [r[1], r[4], r[7]];
  }
  const days = Array.from({ length: 8 }, (_, i) => cameraDay(ctx, i - 7));
  drawChart(holder, {
    title: 'Busy minutes per day, last eight days', yLabel: 'busy minutes (high heat)', points: true, dateOnly: true,
    xs: days.map((d) => wallSeconds(`${dayText(d)} 00:00`)),
    series: regions.map((r, i) => ({ label: r.name, colour: r.colour, values: days.map((d) => (byDay[d] ? byDay[d][i] : null)) })),
  });
}

function exportsCard(ctx, day) {
  const msg = message();
  const res = field('Resolution', { tag: 'select', id: 'export-res' });
  [['5m', '5 minutes'], ['15m', '15 minutes'], ['1h', '1 hour'], ['24h', '1 day']]
    .forEach(([v, t], i) => res.input.append(option(v, t, i === 1)));
  const layout = field('Layout', { tag: 'select', id: 'export-layout' });
  layout.input.append(option('full', 'full (with serial number and name)'), option('compact', 'compact'));
  const buttons = EXPORTS.map(([name, text, tip]) => el('button', {
    type: 'button', class: 'secondary', 'data-export': name, text, title: tip,
    onclick: async () => {
      const page = layout.input.value === 'compact' ? name.replace('export-csv', 'export-csv-compact') : name;
      msg.show('Preparing the download…', 'busy');
      try {
        const blob = await getBlob(page, args({ date: dateArg(day()), res: res.input.value }));
        download(blob, `${page}-${day()}-${res.input.value}.csv`);
        msg.show(`Downloaded ${page} for ${dayText(day())}.`, 'ok');
      } catch (e) { msg.show(e.message, 'error'); }
    },
  }));
  return section('Exports', el('p', { class: 'hint', text: 'Tables of the chosen day as CSV files.' }),
    el('div', { class: 'row' }, res, layout), el('div', { class: 'buttons' }, buttons), msg);
}

async function storedHeatCard(ctx, regions) {
  const msg = message();
  const dayField = field('Day', { tag: 'select', id: 'hmp-day' });
  const from = field(`From${zoneText()}`, { id: 'hmp-from', value: '08:00', size: 5, inputmode: 'numeric', placeholder: 'hh:mm', tip: zoneTitle() });
  const to = field(`To${zoneText()}`, { id: 'hmp-to', value: '20:00', size: 5, inputmode: 'numeric', placeholder: 'hh:mm', tip: zoneTitle() });
  const sceneBox = el('div', { class: 'scene-box' });
  const heat = el('img', { class: 'heat', alt: 'Heat map of the chosen interval', hidden: true });
  const marks = el('canvas', { class: 'marks', width: ctx.width, height: ctx.height, 'aria-hidden': 'true' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, heat, marks);
  let days = {};
  try {
    days = (await getJson('list-hmp.json')).days || {};
  } catch (e) { msg.show(`Stored heat maps are not available: ${e.message}`, 'error'); }
  Object.keys(days).sort().reverse().forEach((d) => dayField.input.append(option(d, dayText(d))));
  if (!Object.keys(days).length) dayField.input.append(option(cameraDay(ctx), dayText(cameraDay(ctx))));
  const showBtn = el('button', {
    type: 'button', text: 'Show heat map', onclick: () => {
      /* 24-hour "hh:mm" typed (a time picker would show the browser's 12-hour clock). */
      const hhmm = (f) => {
        const m = /^([01]?\d|2[0-3]):([0-5]\d)$/.exec(f.input.value.trim());
        f.problem(m ? null : 'A time hh:mm from 00:00 to 23:59.');
        return m ? `${m[1].padStart(2, '0')}${m[2]}` : null;
      };
      const d = dayField.input.value, f = hhmm(from), t = hhmm(to);
      if (f === null || t === null) return;
      heat.hidden = true;
      msg.show('Loading…', 'busy');
      heat.onload = () => { heat.hidden = false; msg.show(`Heat of ${dayText(d)} ${from.input.value}–${to.input.value}${zoneText()}.`, 'ok'); };
      heat.onerror = () => msg.show('The camera has no heat map picture for this interval.', 'error');
      heat.src = apiUrl('heatmap.png', `&from=${d}${f}00&to=${d}${t}00`);
    },
  });
  showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
  drawRegions(marks, regions, ctx.cols, ctx.rows, { fill: 0 });
  return section('Heat map of a stored interval', el('div', { class: 'row' }, dayField, from, to, showBtn), stage, msg);
}

export async function mount(main, ctx) {
  const regions = readRegions(ctx.params.Counter || {}, ctx.total);
  todayDay = cameraDay(ctx);
  const dayField = field('Day', { tag: 'select', id: 'stats-day' });
  const days = await daysWithData(ctx);
  days.forEach((d, i) => dayField.input.append(option(d, dayText(d), i === 0)));
  const dayBox = el('div', { class: 'chart', id: 'chart-day' });
  const peopleBox = el('div', { class: 'chart', id: 'chart-people' });
  const weekBox = el('div', { class: 'chart', id: 'chart-week' });
  const msg = message();
  const day = () => dayField.input.value;
  async function redraw() {
    msg.clear();
    try {
      await Promise.all([dayChart(dayBox, day(), regions), peopleChart(peopleBox, day(), regions)]);
    } catch (e) { msg.show(`The day's data cannot be read: ${e.message}`, 'error'); }
  }
  dayField.input.addEventListener('change', redraw);
  main.append(el('div', { class: 'stack' },
    section('Day', el('p', { class: 'hint', text: `Times are the camera's${zoneText()}, 24-hour. A busy minute is one when the region was very full (above its high heat limit).` }),
      el('div', { class: 'row' }, dayField), msg, dayBox, peopleBox),
    section('Week', weekBox),
    exportsCard(ctx, day)));
  await redraw();
  weekChart(weekBox, ctx, regions).catch((e) => weekBox.replaceChildren(el('p', { class: 'msg error', text: e.message })));
  main.querySelector('.stack').append(await storedHeatCard(ctx, regions));
}
