/* People calibration: a person looks at the region on the camera's live
 * picture, counts the people standing in it at a few moments, and the page
 * records the region's heat (how full it is) at each moment, fits the
 * region's heat and people limits to those counts (people grow in
 * proportion to heat), shows the stored and the fitted limits' errors side
 * by side and saves the fit only when the person confirms it. The moments
 * stay in this browser until they are discarded. */
import { args, getJson, getText, saveChanged } from './api.js';
import { drawRegions } from './overlay.js';
import { showScene } from './picture.js';
import { formatCells, limitsProblem, peopleOf, readRegions, writeRegions } from './regions.js';
import { cameraClock, cameraTime, el, field, message, noteAccess, option, people, section, zoneText } from './ui.js';

/* Limits that make the camera's estimate follow people = slope x heat. */
export function fitLimits(region, samples) {
  const used = samples.filter((s) => s.heat > 0);
  const shh = used.reduce((a, s) => a + s.heat * s.heat, 0);
  if (!shh) return null;
  const slope = used.reduce((a, s) => a + s.heat * s.people, 0) / shh;
  const lowT = Math.min(Math.max(region.lowT, 1), 98), highT = Math.min(Math.max(region.highT, lowT + 1), 99);
  const mid = Math.max(0, Math.round(slope * lowT));
  const high = Math.max(mid, Math.round(slope * highT));
  const max = Math.max(high, Math.round(slope * 100) - 1);
  return { ...region, lowT, highT, midPeop: mid, highPeop: high, maxPeop: max, slope };
}

function meanError(region, samples) {
  if (!samples.length) return 0;
  return samples.reduce((a, s) => a + Math.abs(peopleOf(region, s.heat) - s.people), 0) / samples.length;
}

/* The region's heat now: the coverage preview of its cells, or the latest
 * 20-second value of today's export on cameras without the preview. */
async function heatNow(regions, index) {
  try {
    const cov = await getJson('rois.json', args({ id1: formatCells(regions[0].cells), id2: formatCells(regions[1].cells), id3: formatCells(regions[2].cells) }));
    return Number(cov[`sumprcnt${index + 1}`]) || 0;
  } catch (e) {
    const text = await getText('export-csv-compact-highres', args({ date: 'today', res: '20s' }));
    const rows = text.trim().split('\n').slice(1).map((l) => l.split(','));
    for (let i = rows.length - 1; i >= 0; i--) if (rows[i].length > 3) return Number(rows[i][1 + index]) || 0;
    return 0;
  }
}

/* Recorded moments per region, kept in this browser (localStorage) until
 * the person discards them; they belong to the region's cells, so moments of
 * a region drawn anew are not mixed with the old ones. */
const STORE = 'vistrel.calibration.v1';
function loadMoments(regions) {
  let all = {};
  try { all = JSON.parse(localStorage.getItem(STORE) || '{}') || {}; } catch (e) { all = {}; }
  return regions.map((r) => {
    const kept = all[formatCells(r.cells)];
    return Array.isArray(kept) ? kept.filter((s) => Number.isFinite(s.heat) && Number.isInteger(s.people)) : [];
  });
}
function keepMoments(regions, samples) {
  const all = {};
  regions.forEach((r, i) => { if (samples[i].length) all[formatCells(r.cells)] = samples[i]; });
  try { localStorage.setItem(STORE, JSON.stringify(all)); } catch (e) { /* private mode: kept for this visit only */ }
}

let refresher = null;
let generation = 0;
export function unmount() { clearInterval(refresher); refresher = null; generation++; }

export async function mount(main, ctx) {
  const mine = ++generation;
  const alive = () => mine === generation;
  const regions = readRegions(ctx.params.Counter || {}, ctx.total);
  const samples = loadMoments(regions);
  const which = field('Region', { tag: 'select', id: 'calib-region' });
  regions.forEach((r, i) => which.input.append(option(String(i), r.name, i === 0)));
  const count = field('People you see in the region now', { type: 'number', min: 0, max: 200, step: 1, id: 'calib-count', inputmode: 'numeric', 'data-write': true });
  const msg = message();
  const table = el('table', {});
  const fitBox = el('div', { class: 'table-scroll', tabindex: 0 });
  const applyBtn = el('button', { type: 'button', class: 'primary', text: 'Save the fitted limits…', disabled: true, 'data-write': true });
  const discardBtn = el('button', { type: 'button', class: 'secondary', text: 'Discard these moments', 'data-write': true });
  let fitted = null;

  /* The live picture with the chosen region, and its heat, refreshed together. */
  const sceneBox = el('div', { class: 'scene-box' });
  const marks = el('canvas', { class: 'marks', width: ctx.width, height: ctx.height, 'aria-hidden': 'true' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, marks);
  const nowLine = el('p', { class: 'big-state', 'aria-live': 'polite' });
  let heat = null, stamp = '';
  async function refresh(picture) {
    const i = Number(which.input.value);
    drawRegions(marks, regions.map((r, k) => (k === i ? r : { ...r, cells: [] })), ctx.cols, ctx.rows, { fill: 0.22 });
    if (picture) showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
    try {
      const [h, t] = await Promise.all([heatNow(regions, i), getJson('time.json').catch(() => ({}))]);
      if (!alive()) return;
      heat = h; stamp = String(t.now || '');
      nowLine.textContent = `${regions[i].name}: ${h} % full${stamp ? ` at ${cameraClock(stamp)}${zoneText()}` : ''}; the stored limits say ${people(peopleOf(regions[i], h))}.`;
    } catch (e) {
      if (alive()) nowLine.textContent = `The region's heat cannot be read: ${e.message}`;
    }
  }

  function render() {
    const i = Number(which.input.value), r = regions[i], list = samples[i];
    fitted = fitLimits(r, list);
    table.replaceChildren(el('caption', { text: `Moments recorded for ${r.name}` }),
      el('thead', {}, el('tr', {}, ...[`Camera time${zoneText()}`, 'How full %', 'Counted', 'Stored limits say', 'Fitted limits say', 'Action'].map((t) => el('th', { scope: 'col', text: t })))),
      el('tbody', {}, ...list.map((s, k) => el('tr', {}, el('td', { text: cameraTime(s.at) || s.at }), el('td', { text: String(s.heat) }), el('td', { text: String(s.people) }),
        el('td', { text: String(peopleOf(r, s.heat)) }), el('td', { text: fitted ? String(peopleOf(fitted, s.heat)) : '–' }),
        el('td', {}, el('button', { type: 'button', class: 'secondary', text: 'Remove', 'data-write': true, disabled: !ctx.mayWrite, 'aria-label': `Remove the moment ${cameraTime(s.at)}`,
          onclick: () => { list.splice(k, 1); keepMoments(regions, samples); render(); } }))))));
    if (!list.length) table.append(el('tbody', {}, el('tr', {}, el('td', { colspan: 6, class: 'hint', text: 'No moments yet: count the people in the region on the picture, enter the number and record it.' }))));
    const before = meanError(r, list), after = fitted ? meanError(fitted, list) : null;
    const better = fitted && after < before;
    applyBtn.disabled = !better || !ctx.mayWrite;
    discardBtn.disabled = !list.length || !ctx.mayWrite;
    fitBox.replaceChildren(...(fitted ? [
      el('table', { class: 'compare' }, el('caption', { text: 'Stored and fitted limits side by side' }),
        el('thead', {}, el('tr', {}, el('td', {}), el('th', { scope: 'col', text: 'Stored now' }), el('th', { scope: 'col', text: 'Fitted to your counts' }))),
        el('tbody', {},
          el('tr', {}, el('th', { scope: 'row', text: 'Fairly / very full from', title: 'Heat limits' }), el('td', { text: `${r.lowT} / ${r.highT} %` }), el('td', { text: `${fitted.lowT} / ${fitted.highT} %` })),
          el('tr', {}, el('th', { scope: 'row', text: 'People then / packed', title: 'People limits (mid, high, max)' }), el('td', { text: `${r.midPeop}, ${r.highPeop} / ${r.maxPeop}` }), el('td', { text: `${fitted.midPeop}, ${fitted.highPeop} / ${fitted.maxPeop}` })),
          el('tr', { 'data-fit': 'yes' }, el('th', { scope: 'row', text: 'Mean error against your counts' }), el('td', { text: `${before.toFixed(1)} people` }), el('td', { text: `${after.toFixed(1)} people` })))),
      el('p', { class: better ? 'hint' : 'msg', text: better ? 'The fitted limits follow your counts more closely.' : 'The stored limits already fit your counts as well as the fitted ones: there is nothing better to save.' }),
    ] : [el('p', { class: 'hint', text: 'The fit needs at least one moment when the region was more than 0 % full.' })]));
  }

  const recordBtn = el('button', { type: 'button', class: 'secondary', text: 'Record this moment', 'data-write': true, onclick: async () => {
    const n = Number(count.input.value);
    if (count.input.value === '' || !Number.isInteger(n) || n < 0) { count.problem('Enter the number of people you see (0 or more).'); count.input.focus(); return; }
    count.problem(null);
    const i = Number(which.input.value);
    try {
      const h = await heatNow(regions, i);
      let at = '';
      try { at = String((await getJson('time.json')).now || ''); } catch (e) { at = stamp; }
      samples[i].push({ at, heat: h, people: n });
      keepMoments(regions, samples);
      msg.show(`Recorded ${people(n)} at ${h} % full.`, 'ok');
      count.input.value = '';
      render();
    } catch (e) { msg.show(`The region's heat cannot be read: ${e.message}`, 'error'); }
  } });
  discardBtn.addEventListener('click', () => {
    const i = Number(which.input.value);
    if (!window.confirm(`Discard the ${samples[i].length} recorded moments of ${regions[i].name}?`)) return;
    samples[i] = [];
    keepMoments(regions, samples);
    render();
  });
  applyBtn.addEventListener('click', async () => {
    const i = Number(which.input.value);
    const r = regions[i], list = samples[i];
    if (!window.confirm(`Save the fitted limits for ${r.name}? Mean error ${meanError(r, list).toFixed(1)} now, ${meanError(fitted, list).toFixed(1)} with the fit.`)) return;
    const next = regions.map((x, k) => (k === i ? { ...fitted } : x));
    const problem = limitsProblem(next[i]);
    if (problem) { msg.show(problem, 'error'); return; }
    const all = writeRegions(next, regions, ctx.params.Counter?.Events);
    try {
      msg.show('Saving…', 'busy');
      const result = await saveChanged({ 'Counter.HeatLimits': all['Counter.HeatLimits'], 'Counter.PeopleLimits': all['Counter.PeopleLimits'] },
        (sec) => msg.show(`Saved. Waiting for the service to restart (${sec} s)…`, 'busy'));
      Object.assign(regions[i], next[i]);
      msg.show({ unchanged: 'Nothing changed: these are the stored limits.', back: 'Saved. The service is counting with the fitted limits.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
      render();
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change limits (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    }
  });
  which.input.addEventListener('change', () => { render(); refresh(false); });
  main.append(el('div', { class: 'grid-editor' },
    section('The region now', stage, nowLine),
    section('Count and record',
      el('p', { class: 'hint', text: 'The camera turns how full a region is into people with the region\'s limits. Count the people in the highlighted region on the picture at a few moments with different queue lengths; the page fits the limits to your counts.' }),
      el('div', { class: 'row' }, which, count), el('div', { class: 'buttons' }, recordBtn), msg)),
    el('div', { class: 'stack' }, section('Recorded moments', el('div', { class: 'table-scroll', tabindex: 0 }, table), el('div', { class: 'buttons' }, discardBtn)),
      section('Stored and fitted limits', fitBox, el('div', { class: 'buttons' }, applyBtn))));
  render();
  await refresh(true);
  let ticks = 0;
  if (alive()) refresher = setInterval(() => refresh(++ticks % 4 === 0), 4000);
}
