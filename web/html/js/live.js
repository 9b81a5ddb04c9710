/* Live: the operating state and status messages, each region's people
 * estimate and heat now, and the live heat map (1, 5 or 30 minutes) over the
 * scene; everything refreshes by itself every few seconds. */
import { apiUrl, getJson, args } from './api.js';
import { refreshState } from './app.js';
import { drawRegions } from './overlay.js';
import { showScene } from './picture.js';
import { formatCells, readRegions } from './regions.js';
import { el, section } from './ui.js';

let timer = null;

export function unmount() { clearInterval(timer); timer = null; }

export async function mount(main, ctx) {
  const regions = readRegions(ctx.params.Counter || {}, ctx.total);
  const interval = el('select', { id: 'live-interval', 'aria-label': 'Heat map period' },
    el('option', { value: '1m', text: 'last minute' }), el('option', { value: '5m', text: 'last 5 minutes' }),
    el('option', { value: '30m', text: 'last 30 minutes' }));
  const sceneBox = el('div', { class: 'scene-box' });
  const heat = el('img', { class: 'heat', alt: 'Live heat map' });
  const marks = el('canvas', { class: 'marks', width: ctx.width, height: ctx.height, 'aria-hidden': 'true' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, heat, marks);
  const heatNote = el('p', { class: 'msg' });
  const cards = regions.map((r, i) => el('div', { class: 'region-card', style: `--c:${r.colour}`, 'data-region': i + 1 },
    el('div', { class: 'region-name', text: r.name }),
    el('div', { class: 'people' }, el('span', { class: 'num', 'data-people': i + 1, text: '–' }), el('span', { text: ' people' })),
    el('div', { class: 'heatbar' }, el('span', { 'data-heatbar': i + 1 })),
    el('div', { class: 'heatnum', 'data-heat': i + 1, text: 'heat –' })));
  const stateLine = el('p', { class: 'big-state' });
  const messages = el('ul', { class: 'messages' });
  const updated = el('p', { class: 'updated' });

  main.append(el('div', { class: 'grid-live' },
    section('Queue regions now', el('div', { class: 'region-cards' }, cards), updated),
    section('State', stateLine, messages),
    el('section', { class: 'card wide' }, el('div', { class: 'card-head' }, el('h2', { text: 'Live heat map' }),
      el('label', { for: 'live-interval', text: 'Period ' }), interval), stage, heatNote)));

  showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
  drawRegions(marks, regions, ctx.cols, ctx.rows, { fill: 0 });
  heat.onerror = () => { heat.hidden = true; heatNote.textContent = 'The heat map picture is not available on this camera yet.'; heatNote.className = 'msg error'; };
  heat.onload = () => { heat.hidden = false; heatNote.textContent = ''; heatNote.className = 'msg'; };

  const cellArgs = args({ id1: formatCells(regions[0].cells), id2: formatCells(regions[1].cells), id3: formatCells(regions[2].cells) });
  let ticks = 0;
  async function tick() {
    if (++ticks % 8 === 0) showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
    heat.src = apiUrl('heatmap.png', `&interval=${interval.value}&t=${Date.now()}`);
    const state = await refreshState();
    if (state) {
      stateLine.textContent = state.text;
      messages.replaceChildren(...(state.errors.length ? state.errors.map((m) => el('li', { text: m }))
        : [el('li', { class: 'none', text: 'No status messages.' })]));
    }
    try {
      const live = await getJson('live-sum-people.json');
      for (let i = 1; i <= 3; i++) main.querySelector(`[data-people="${i}"]`).textContent = String(live[`region${i}people`] ?? '–');
      const t = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(live.timestamp || '');
      updated.textContent = t ? `Camera time ${t[4]}:${t[5]}:${t[6]}, ${t[1]}-${t[2]}-${t[3]}` : '';
    } catch (e) {
      updated.textContent = `People counts unavailable: ${e.message}`;
    }
    try {
      const cov = await getJson('rois.json', cellArgs);
      for (let i = 1; i <= 3; i++) {
        const v = Number(cov[`sumprcnt${i}`]) || 0;
        main.querySelector(`[data-heat="${i}"]`).textContent = `heat ${v} %`;
        main.querySelector(`[data-heatbar="${i}"]`).style.width = `${v}%`;
      }
    } catch (e) {
      for (let i = 1; i <= 3; i++) main.querySelector(`[data-heat="${i}"]`).textContent = 'heat not available';
    }
  }
  interval.addEventListener('change', tick);
  await tick();
  timer = setInterval(tick, 4000);
}
