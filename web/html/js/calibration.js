/* People calibration: a person counts the people standing in a region at a
 * few moments; the page records the region's heat at each moment, fits the
 * region's heat and people limits to those counts (people grow in
 * proportion to heat) and shows the fit before it is saved. */
import { args, getJson, getText, saveChanged } from './api.js';
import { formatCells, limitsProblem, peopleOf, readRegions, writeRegions } from './regions.js';
import { el, field, message, noteAccess, option, section } from './ui.js';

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

export async function mount(main, ctx) {
  const regions = readRegions(ctx.params.Counter || {}, ctx.total);
  const samples = [[], [], []];
  const which = field('Region', { tag: 'select', id: 'calib-region' });
  regions.forEach((r, i) => which.input.append(option(String(i), r.name, i === 0)));
  const count = field('People standing in the region now', { type: 'number', min: 0, max: 200, step: 1, id: 'calib-count', inputmode: 'numeric' });
  const msg = message();
  const table = el('table', {});
  const fitBox = el('div', {});
  const applyBtn = el('button', { type: 'button', class: 'primary', text: 'Save these limits', disabled: true });
  let fitted = null;

  function render() {
    const i = Number(which.input.value), r = regions[i], list = samples[i];
    fitted = fitLimits(r, list);
    table.replaceChildren(el('thead', {}, el('tr', {}, ...['Moment', 'Heat %', 'Counted', 'Estimate now', 'Estimate fitted', ''].map((t) => el('th', { text: t })))),
      el('tbody', {}, ...list.map((s, k) => el('tr', {}, el('td', { text: s.at }), el('td', { text: String(s.heat) }), el('td', { text: String(s.people) }),
        el('td', { text: String(peopleOf(r, s.heat)) }), el('td', { text: fitted ? String(peopleOf(fitted, s.heat)) : '–' }),
        el('td', {}, el('button', { type: 'button', class: 'secondary', text: 'Remove', 'aria-label': `Remove moment ${s.at}`, onclick: () => { list.splice(k, 1); render(); } }))))));
    if (!list.length) table.append(el('tbody', {}, el('tr', {}, el('td', { colspan: 6, class: 'hint', text: 'No moments yet: count the people, enter the number and record it.' }))));
    applyBtn.disabled = !fitted;
    fitBox.replaceChildren(...(fitted ? [
      el('p', { text: `Now: heat ${r.lowT}/${r.highT} %, people ${r.midPeop}/${r.highPeop}/${r.maxPeop}; mean error ${meanError(r, list).toFixed(1)} people.` }),
      el('p', { 'data-fit': 'yes', text: `Fitted: heat ${fitted.lowT}/${fitted.highT} %, people ${fitted.midPeop}/${fitted.highPeop}/${fitted.maxPeop}; mean error ${meanError(fitted, list).toFixed(1)} people (${fitted.slope.toFixed(3)} people per heat %).` }),
    ] : [el('p', { class: 'hint', text: 'The fit needs at least one moment with heat above 0.' })]));
  }

  const recordBtn = el('button', { type: 'button', class: 'secondary', text: 'Record this moment', onclick: async () => {
    const people = Number(count.input.value);
    if (count.input.value === '' || !Number.isInteger(people) || people < 0) { msg.show('Enter the number of people you see (0 or more).', 'error'); count.input.focus(); return; }
    const i = Number(which.input.value);
    try {
      const heat = await heatNow(regions, i);
      samples[i].push({ at: new Date().toLocaleTimeString(), heat, people });
      msg.show(`Recorded ${people} people at heat ${heat} %.`, 'ok');
      count.input.value = '';
      render();
    } catch (e) { msg.show(`The region's heat cannot be read: ${e.message}`, 'error'); }
  } });
  applyBtn.addEventListener('click', async () => {
    const i = Number(which.input.value);
    const next = regions.map((r, k) => (k === i ? { ...fitted } : r));
    const problem = limitsProblem(next[i]);
    if (problem) { msg.show(problem, 'error'); return; }
    const all = writeRegions(next, regions, ctx.params.Counter?.Events);
    try {
      msg.show('Saving…', 'busy');
      const result = await saveChanged({ 'Counter.HeatLimits': all['Counter.HeatLimits'], 'Counter.PeopleLimits': all['Counter.PeopleLimits'] },
        (s) => msg.show(`Saved. Waiting for the service to restart (${s} s)…`, 'busy'));
      Object.assign(regions[i], next[i]);
      msg.show({ unchanged: 'Nothing changed: these are the stored limits.', back: 'Saved. The service is counting with the fitted limits.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
      render();
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change limits (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    }
  });
  which.input.addEventListener('change', render);
  main.append(el('div', { class: 'stack' }, section('People calibration',
    el('p', { class: 'hint', text: 'The camera turns a region\'s heat into people with the region\'s limits. Count the people in the region at a few moments with different queue lengths; the page fits the limits to your counts.' }),
    el('div', { class: 'row' }, which, count, recordBtn), msg, table, fitBox, el('div', { class: 'buttons' }, applyBtn))));
  render();
}
