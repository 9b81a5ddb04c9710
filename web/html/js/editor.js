/* Regions: draw, move and erase up to three regions with the mouse (or
 * type their cell lists) on the 16-pixel grid over the scene, name and
 * colour them, set their limits and the exclusion mask, watch the coverage
 * of what is drawn, and save; the service restarts and the page shows it
 * coming back with the stored regions. */
import { args, getJson, saveChanged } from './api.js';
import { context } from './app.js';
import { drawRegions } from './overlay.js';
import { showScene } from './picture.js';
import { CELL, formatCells, limitsProblem, nameProblem, parseCells, readMask, readRegions, writeMask, writeRegions } from './regions.js';
import { el, field, message, noteAccess, section } from './ui.js';

let coverageTimer = null;
export function unmount() { clearTimeout(coverageTimer); }

function numberField(label, value, id) {
  return field(label, { type: 'number', min: 0, max: 999, step: 1, value, id, inputmode: 'numeric' });
}

export async function mount(main, ctx) {
  let regions = readRegions(ctx.params.Counter || {}, ctx.total);
  let saved = JSON.parse(JSON.stringify(regions));
  let mask = readMask(ctx.params.Counter?.Mask, ctx.total);
  let active = 0, tool = 'draw', stroke = null;

  const sceneBox = el('div', { class: 'scene-box' });
  const canvas = el('canvas', { class: 'marks editable', id: 'editor-canvas', width: ctx.width, height: ctx.height,
    role: 'img', 'aria-label': 'Region drawing area; use the cell list fields to edit with the keyboard' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, canvas);
  const msg = message();
  const coverage = el('div', { class: 'coverage', 'aria-live': 'polite' });

  const tabs = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'Region' });
  const tools = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'Tool' });
  const form = el('div', { class: 'region-form' });
  const name = field('Name', { id: 'region-name', maxlength: 80, autocomplete: 'off' });
  const colour = field('Colour', { type: 'color', id: 'region-colour' });
  const cells = field('Cells', { id: 'region-cells', autocomplete: 'off' }, 'Cell numbers and ranges, e.g. 41-44,81-84');
  const lowT = numberField('Heat low %', 0, 'heat-low'), highT = numberField('Heat high %', 0, 'heat-high');
  const midP = numberField('People at low heat', 0, 'people-mid'), highP = numberField('People at high heat', 0, 'people-high');
  const maxP = numberField('People at full heat', 0, 'people-max');
  const maskCells = field('Excluded cells', { id: 'mask-cells', autocomplete: 'off' }, 'Not counted by any region');
  form.append(el('div', { class: 'row' }, name, colour), cells,
    el('fieldset', {}, el('legend', { text: 'Heat limits' }), el('div', { class: 'row' }, lowT, highT)),
    el('fieldset', {}, el('legend', { text: 'People limits' }), el('div', { class: 'row' }, midP, highP, maxP)), maskCells);

  function redraw() {
    drawRegions(canvas, regions, ctx.cols, ctx.rows, { grid: true, mask, active, fill: 0.28 });
  }
  function fillForm() {
    const r = regions[active];
    name.input.value = r.name; colour.input.value = r.colour; cells.input.value = formatCells(r.cells);
    lowT.input.value = r.lowT; highT.input.value = r.highT;
    midP.input.value = r.midPeop; highP.input.value = r.highPeop; maxP.input.value = r.maxPeop;
    maskCells.input.value = formatCells(mask);
    tabs.querySelectorAll('button').forEach((b, i) => {
      b.setAttribute('aria-checked', String(i === active));
      b.style.setProperty('--c', regions[i].colour);
      b.textContent = regions[i].name;
    });
  }
  function changed() { redraw(); fillForm(); scheduleCoverage(); }

  regions.forEach((r, i) => tabs.append(el('button', { type: 'button', role: 'radio', 'data-region': i + 1,
    onclick: () => { active = i; changed(); } })));
  [['draw', 'Draw'], ['erase', 'Erase'], ['move', 'Move'], ['mask', 'Exclude']].forEach(([t, text]) =>
    tools.append(el('button', { type: 'button', role: 'radio', 'data-tool': t, 'aria-checked': String(t === tool), text,
      onclick: (e) => { tool = t; tools.querySelectorAll('button').forEach((b) => b.setAttribute('aria-checked', String(b === e.target))); } })));

  /* Form edits go straight into the region being edited. */
  name.input.addEventListener('input', () => { regions[active].name = name.input.value; redraw(); tabs.children[active].textContent = name.input.value; });
  colour.input.addEventListener('input', () => { regions[active].colour = colour.input.value; changed(); });
  cells.input.addEventListener('change', () => { regions[active].cells = parseCells(cells.input.value, ctx.total); changed(); });
  maskCells.input.addEventListener('change', () => { mask = parseCells(maskCells.input.value, ctx.total); changed(); });
  [[lowT, 'lowT'], [highT, 'highT'], [midP, 'midPeop'], [highP, 'highPeop'], [maxP, 'maxPeop']].forEach(([f, k]) =>
    f.input.addEventListener('input', () => { regions[active][k] = Number(f.input.value); }));

  /* Mouse and touch drawing on the cell grid. */
  function cellAt(e) {
    const rect = canvas.getBoundingClientRect();
    const x = Math.floor(((e.clientX - rect.left) * ctx.width) / rect.width / CELL);
    const y = Math.floor(((e.clientY - rect.top) * ctx.height) / rect.height / CELL);
    return x < 0 || y < 0 || x >= ctx.cols || y >= ctx.rows ? null : { x, y, k: y * ctx.cols + x };
  }
  function paint(c) {
    const r = regions[active];
    if (tool === 'draw') {
      if (!r.cells.includes(c.k)) r.cells.push(c.k);
      regions.forEach((o, i) => { if (i !== active) o.cells = o.cells.filter((k) => k !== c.k); });
    } else if (tool === 'erase') {
      r.cells = r.cells.filter((k) => k !== c.k);
    } else if (tool === 'mask') {
      if (stroke.maskAdd === undefined) stroke.maskAdd = !mask.includes(c.k);
      mask = stroke.maskAdd ? [...new Set([...mask, c.k])] : mask.filter((k) => k !== c.k);
    }
  }
  function move(c) {
    const dx = c.x - stroke.start.x, dy = c.y - stroke.start.y;
    const src = stroke.cells.map((k) => ({ x: k % ctx.cols, y: Math.floor(k / ctx.cols) }));
    if (src.some((p) => p.x + dx < 0 || p.x + dx >= ctx.cols || p.y + dy < 0 || p.y + dy >= ctx.rows)) return;
    regions[active].cells = src.map((p) => (p.y + dy) * ctx.cols + p.x + dx);
  }
  canvas.addEventListener('pointerdown', (e) => {
    const c = cellAt(e);
    if (!c) return;
    canvas.setPointerCapture(e.pointerId);
    stroke = { start: c, cells: [...regions[active].cells], last: -1 };
    if (tool !== 'move') paint(c);
    stroke.last = c.k;
    redraw();
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!stroke) return;
    const c = cellAt(e);
    if (!c || c.k === stroke.last) return;
    stroke.last = c.k;
    if (tool === 'move') move(c); else paint(c);
    redraw();
  });
  const end = () => { if (stroke) { stroke = null; regions[active].cells.sort((a, b) => a - b); changed(); } };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);

  /* Coverage of what is drawn, as the camera measures it right now. */
  function scheduleCoverage() {
    clearTimeout(coverageTimer);
    coverageTimer = setTimeout(async () => {
      try {
        const cov = await getJson('rois.json', args({ id1: formatCells(regions[0].cells), id2: formatCells(regions[1].cells), id3: formatCells(regions[2].cells) }));
        coverage.replaceChildren(...regions.map((r, i) => el('span', { class: 'chip', style: `--c:${r.colour}`, 'data-coverage': i + 1 },
          `${r.name}: ${cov[`sumprcnt${i + 1}`]} % covered, ${r.cells.length} cells`)));
      } catch (e) {
        coverage.replaceChildren(...regions.map((r) => el('span', { class: 'chip', style: `--c:${r.colour}` }, `${r.name}: ${r.cells.length} cells`)),
          el('span', { class: 'hint', text: ` Coverage preview unavailable (${e.message})` }));
      }
    }, 300);
  }

  const saveBtn = el('button', { type: 'button', id: 'save-regions', class: 'primary', text: 'Save regions' });
  const undoBtn = el('button', { type: 'button', class: 'secondary', text: 'Undo changes',
    onclick: () => { regions = JSON.parse(JSON.stringify(saved)); mask = readMask(ctx.params.Counter?.Mask, ctx.total); changed(); msg.clear(); } });
  const clearBtn = el('button', { type: 'button', class: 'secondary', text: 'Clear this region',
    onclick: () => { regions[active].cells = []; changed(); } });
  saveBtn.addEventListener('click', async () => {
    const names = regions.map((r) => r.name.trim());
    const problem = regions.map((r) => nameProblem(r.name) || limitsProblem(r)).find(Boolean)
      || (new Set(names).size < names.length ? 'Each region needs its own name.' : null);
    if (problem) { msg.show(problem, 'error'); return; }
    regions.forEach((r) => { r.name = r.name.trim(); });
    const pairs = { ...writeRegions(regions, saved, ctx.params.Counter?.Events), 'Counter.Mask': writeMask(mask) };
    saveBtn.disabled = true;
    msg.show('Saving…', 'busy');
    try {
      const result = await saveChanged(pairs, (s) => msg.show(`Saved. Waiting for the service to come back (${s} s)…`, 'busy'));
      const fresh = await context(true);
      ctx.params = fresh.params;
      regions = readRegions(fresh.params.Counter || {}, ctx.total);
      saved = JSON.parse(JSON.stringify(regions));
      mask = readMask(fresh.params.Counter?.Mask, ctx.total);
      changed();
      msg.show({ unchanged: 'Nothing changed: the regions are as stored.', back: 'Saved. The service is running with the new regions.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change regions (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    } finally { saveBtn.disabled = false; }
  });

  main.append(el('div', { class: 'grid-editor' },
    el('section', { class: 'card wide' }, el('div', { class: 'card-head' }, el('h2', { text: 'Regions' }), tabs, tools), stage, coverage,
      el('p', { class: 'hint', text: 'Drag on the picture to draw or erase cells of the chosen region, drag it with Move, or mark cells no region counts with Exclude.' })),
    section('Region settings', form, el('div', { class: 'buttons' }, saveBtn, undoBtn, clearBtn), msg)));
  showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
  changed();
}
