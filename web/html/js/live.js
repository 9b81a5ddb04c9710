/* Live: the operating state and status messages, each region's people
 * estimate and how full it is now, the live heat map (1, 5 or 30 minutes)
 * over the scene, and what the camera reports to; everything refreshes by
 * itself every few seconds until the person leaves the section. */
import { apiUrl, getJson, args } from './api.js';
import { refreshState } from './app.js';
import { drawRegions } from './overlay.js';
import { refreshScene, showScene } from './picture.js';
import { formatCells, readRegions } from './regions.js';
import { cameraClock, cameraTime, el, section, zoneText, zoneTitle } from './ui.js';
import { uploadsCard } from './uploads.js';

let timer = null;
/* Bumped when the section is left: a refresh still waiting for the camera
 * then writes nothing into the page that replaced it. */
let generation = 0;

export function unmount() { clearInterval(timer); timer = null; generation++; }

function healthCard(ctx) {
  const p = ctx.params, w = p.WebReportUpload || {}, h = p.Httppost || {};
  const on = (v) => (v === '1' ? 'on' : 'off');
  const rows = [
    ['Upload to the statistics server', w.Enabled === '1' ? `on, every ${Math.max(1, Math.round((Number(w.ReportInterval) || 900) / 60))} min to ${w.Url || '(no address)'}` : 'off'],
    ['Push of statistics', h.Enabled === '1' ? `on, to ${h.Url || '(no address)'}` : on(h.Enabled)],
    ['Queue triggers', p.Counter?.EventsEnabled === '1' ? 'on (see Queue events)' : 'off'],
  ];
  const starts = el('div', { class: 'table-scroll', id: 'health-starts', tabindex: 0 });
  return section('Camera health', el('table', { class: 'kv' }, el('tbody', {}, rows.map(([k, v]) => el('tr', {}, el('th', { scope: 'row', text: k }), el('td', { text: v }))))),
    el('p', { class: 'hint', text: 'Problems with uploads, the schedule or the picture appear under State as messages.' }), starts);
}

const CAUSES = { settings: 'settings were saved', day: 'the day changed', signal: 'stopped or rebooted', unknown: 'ended without a reason (restart button, or a fault)', running: 'running now' };

/* The service's last starts and why each run ended ("restarts.json"). */
async function showStarts(box, alive) {
  let runs = [];
  try { runs = (await getJson('restarts.json')).runs || []; } catch (e) { return; }
  if (!alive() || !runs.length) return;
  box.replaceChildren(el('table', { id: 'restarts' }, el('caption', { text: `Last starts of the service (camera time${zoneText()})` }),
    el('thead', {}, el('tr', {}, ...['Started', 'Until', 'Why it ended'].map((t) => el('th', { scope: 'col', text: t })))),
    el('tbody', {}, runs.slice(-5).reverse().map((r) => el('tr', {}, el('td', { text: r.start }), el('td', { text: r.cause === 'running' ? '–' : r.end }),
      el('td', { text: CAUSES[r.cause] || r.cause }))))));
}

export async function mount(main, ctx) {
  const mine = ++generation;
  const alive = () => mine === generation;
  const regions = readRegions(ctx.params.Counter || {}, ctx.total);
  const interval = el('select', { id: 'live-interval' },
    el('option', { value: '1m', text: 'last minute' }), el('option', { value: '5m', text: 'last 5 minutes' }),
    el('option', { value: '30m', text: 'last 30 minutes' }));
  const sceneBox = el('div', { class: 'scene-box' });
  const heat = el('img', { class: 'heat', alt: 'Live heat map: warm colours where people stood' });
  const marks = el('canvas', { class: 'marks', width: ctx.width, height: ctx.height, 'aria-hidden': 'true' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, heat, marks);
  const heatNote = el('p', { class: 'msg' });
  const cards = regions.map((r, i) => el('div', { class: 'region-card', style: `--c:${r.colour}`, 'data-region': i + 1 },
    el('div', { class: 'region-name', text: r.name }),
    el('div', { class: 'people' }, el('span', { class: 'num', 'data-people': i + 1, text: '–' }), el('span', { 'data-people-word': i + 1, text: ' people' })),
    el('div', { class: 'heatbar', role: 'meter', 'aria-label': `${r.name}: how full`, 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0 },
      el('span', { 'data-heatbar': i + 1 })),
    el('div', { class: 'heatnum', 'data-heat': i + 1, title: 'Heat: the share of the region covered by people (foreground coverage)', text: 'how full –' })));
  const stateLine = el('p', { class: 'big-state' });
  const messages = el('ul', { class: 'messages' });
  const updated = el('p', { class: 'updated', title: zoneTitle() });
  const uploads = uploadsCard(alive);

  main.append(el('div', { class: 'grid-live' },
    section('Queue regions now', el('div', { class: 'region-cards' }, cards), updated),
    el('div', { class: 'stack' }, section('State', stateLine, messages), healthCard(ctx), uploads.node),
    el('section', { class: 'card wide' }, el('div', { class: 'card-head' }, el('h2', { text: 'Live heat map' }),
      el('label', { for: 'live-interval', text: 'Period ' }), interval), stage, heatNote)));

  showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
  drawRegions(marks, regions, ctx.cols, ctx.rows, { fill: 0 });
  showStarts(main.querySelector('#health-starts'), alive);
  heat.onerror = () => { if (!alive()) return; heat.hidden = true; heatNote.textContent = 'The heat map picture is not available on this camera yet.'; heatNote.className = 'msg error'; };
  heat.onload = () => { if (!alive()) return; heat.hidden = false; heatNote.textContent = ''; heatNote.className = 'msg'; };

  const cellArgs = args({ id1: formatCells(regions[0].cells), id2: formatCells(regions[1].cells), id3: formatCells(regions[2].cells) });
  const q = (sel) => main.querySelector(sel);
  let ticks = 0;
  /* The picture is the frame the numbers come from: both every 2 s. */
  async function tick() {
    if (!alive()) return;
    if (ticks++ > 0) refreshScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
    heat.src = apiUrl('heatmap.png', `&interval=${interval.value}&t=${Date.now()}`);
    if (ticks % 4 === 0) uploads.refresh();
    const state = await refreshState();
    if (!alive()) return;
    if (state) {
      stateLine.textContent = state.text;
      messages.replaceChildren(...(state.errors.length ? state.errors.map((m) => el('li', { text: m }))
        : [el('li', { class: 'none', text: 'No status messages.' })]));
    }
    try {
      const live = await getJson('live-sum-people.json');
      if (!alive()) return;
      for (let i = 1; i <= 3; i++) {
        const n = live[`region${i}people`];
        q(`[data-people="${i}"]`).textContent = String(n ?? '–');
        q(`[data-people-word="${i}"]`).textContent = Number(n) === 1 ? ' person' : ' people';
      }
      const stamp = String(live.timestamp || '');
      updated.textContent = cameraTime(stamp) ? `Camera time ${cameraClock(stamp)}${zoneText()}, ${cameraTime(stamp).slice(0, 10)}` : '';
    } catch (e) {
      if (alive()) updated.textContent = `People counts unavailable: ${e.message}`;
    }
    try {
      const cov = await getJson('rois.json', cellArgs);
      if (!alive()) return;
      for (let i = 1; i <= 3; i++) {
        const v = Number(cov[`sumprcnt${i}`]) || 0;
        q(`[data-heat="${i}"]`).textContent = `how full ${v} %`;
        q(`[data-heatbar="${i}"]`).style.width = `${v}%`;
        q(`[data-heatbar="${i}"]`).parentElement.setAttribute('aria-valuenow', v);
      }
    } catch (e) {
      if (alive()) for (let i = 1; i <= 3; i++) q(`[data-heat="${i}"]`).textContent = 'how full: not available';
    }
  }
  interval.addEventListener('change', tick);
  await tick();
  if (alive()) timer = setInterval(tick, 2000);
}
