/* Queue events: the times a queue trigger fired on a chosen day, one row
 * per queue (repeats while the queue stayed long are one event): region,
 * trigger, start, end and the most people counted in the region meanwhile
 * (from the per-minute people counts). */
import { args, getJson, getText } from './api.js';
import { parseCsv } from './charts.js';
import { cameraClock, el, field, message, option, people, section, wallSeconds, zoneText, zoneTitle } from './ui.js';

const dayText = (d) => `${d.slice(0, 4)}-${d.slice(4, 6)}-${d.slice(6, 8)}`;

/* Seconds on the UTC axis of a camera stamp "YYYYMMDDhhmmss". */
const stampSeconds = (t) => wallSeconds(`${dayText(t)} ${t.slice(8, 10)}:${t.slice(10, 12)}:${t.slice(12, 14)}`);

/* The most people of region r (0-based) counted in [start, end], from rows
 * [seconds, p1, p2, p3] stamped with the end of their minute. */
export function peakOf(rows, r, start, end) {
  let peak = null;
  for (const row of rows) {
    if (row[0] >= start && row[0] - 60 <= end && Number.isFinite(row[1 + r])) peak = Math.max(peak ?? 0, row[1 + r]);
  }
  return peak;
}

export async function mount(main, ctx) {
  const dayField = field('Day', { tag: 'select', id: 'events-day' });
  let days = [];
  try { days = (await getJson('list-cnt.json')).days || []; } catch (e) { /* the camera's today below */ }
  const today = String(ctx.params.Static?.Timestamp || '').slice(0, 8);
  if (/^\d{8}$/.test(today) && !days.includes(today)) days.push(today);
  days.slice().sort().reverse().forEach((d, i) => dayField.input.append(option(d, dayText(d), i === 0)));
  const msg = message();
  const box = el('div', { class: 'table-scroll', id: 'events-list', tabindex: 0 });
  const regionNames = (ctx.params.Counter?.HeatLimits || '').split(';').map((e) => e.split(',')[0]);

  async function load() {
    const day = dayField.input.value;
    msg.show('Loading…', 'busy');
    try {
      const list = await getJson('events.json', args({ date: day === today ? 'today' : day }));
      let rows = [];
      try {
        rows = parseCsv(await getText('export-csv-compact-people', args({ date: day === today ? 'today' : day, res: '1m' })), wallSeconds).rows;
      } catch (e) { /* peaks unknown */ }
      const events = list.events || [];
      box.replaceChildren(el('table', { id: 'events-table' },
        el('caption', { text: `Queue events on ${dayText(day)} (camera time${zoneText()})` }),
        el('thead', {}, el('tr', {}, ...[['Region'], ['Trigger'], [`Start${zoneText()}`, zoneTitle()], [`End${zoneText()}`, zoneTitle()],
          ['Most people (per minute)', 'The highest of the per-minute people counts stored while the event lasted']].map(([t, tip]) => el('th', { scope: 'col', text: t, title: tip })))),
        el('tbody', {}, events.length ? events.map((e) => {
          const r = regionNames.indexOf(e.region);
          const peak = r >= 0 ? peakOf(rows, r, stampSeconds(e.start), stampSeconds(e.end)) : null;
          return el('tr', { 'data-event': e.trigger },
            el('td', { text: e.region || `Trigger ${e.trigger}` }),
            el('td', { text: `${people(e.people)} for ${e.seconds} s`, title: `Trigger ${e.trigger} (Counter.Events)` }),
            el('td', { text: cameraClock(e.start) }), el('td', { text: cameraClock(e.end) }),
            el('td', { text: peak === null ? '–' : people(peak) }));
        }) : [el('tr', {}, el('td', { colspan: 5, class: 'hint', text: 'No queue event on this day.' }))])));
      msg.show(list.more ? 'Only the first events of the day are listed.' : `${events.length} ${events.length === 1 ? 'event' : 'events'}.`, 'ok');
    } catch (e) {
      box.replaceChildren();
      msg.show(`The events cannot be read: ${e.message}`, 'error');
    }
  }
  dayField.input.addEventListener('change', load);
  main.append(el('div', { class: 'stack' }, section('Queue events of a day',
    el('p', { class: 'hint', text: 'An event is a queue that held at least a trigger\'s people for its seconds (Settings, Queue triggers); it ends when the queue got shorter.' }),
    el('div', { class: 'row' }, dayField, el('button', { type: 'button', class: 'secondary', text: 'Refresh', onclick: load })), msg, box)));
  await load();
}
