/* Regions: draw, move and erase up to three regions with the mouse or a
 * finger (or type their cell lists) on the 16-pixel grid over the scene,
 * name and colour them, set their limits and the exclusion mask, watch the
 * coverage of what is drawn, and save; the service restarts and the page
 * shows it coming back with the stored regions. A stroke paints every cell
 * it crosses, a typed list is checked as it is typed (a list with a mistake
 * never replaces the region), phones get a zoomed picture, and unsaved work
 * is left only on purpose. */
import { args, getJson, saveChanged } from './api.js';
import { context, refreshHeader } from './app.js';
import { drawRegions } from './overlay.js';
import { showScene } from './picture.js';
import { CELL, cellsBetween, cellsProblem, formatCells, limitsProblem, nameProblem, parseCells, readMask, readRegions, writeMask, writeRegions } from './regions.js';
import { el, field, message, noteAccess, section } from './ui.js';

let coverageTimer = null;
let pending = () => false;
export function unmount() { clearTimeout(coverageTimer); pending = () => false; }
/* Whether the regions on the page differ from the stored ones. */
export function unsaved() { return pending(); }

function numberField(label, value, id, tip) {
  return field(label, { type: 'number', min: 0, max: 999, step: 1, value, id, inputmode: 'numeric', tip, 'data-write': true });
}

export async function mount(main, ctx) {
  let regions = readRegions(ctx.params.Counter || {}, ctx.total);
  let saved = JSON.parse(JSON.stringify(regions));
  let mask = readMask(ctx.params.Counter?.Mask, ctx.total);
  let active = 0, tool = 'draw', stroke = null;

  const sceneBox = el('div', { class: 'scene-box' });
  const canvas = el('canvas', { class: `marks${ctx.mayWrite ? ' editable' : ''}`, id: 'editor-canvas', width: ctx.width, height: ctx.height,
    role: 'img', 'aria-label': 'Region drawing area; use the cell list fields to edit with the keyboard' });
  const stage = el('div', { class: 'stage', style: `aspect-ratio:${ctx.width}/${ctx.height}` }, sceneBox, canvas);
  /* Phones: the picture at 2x or 3x inside a box that scrolls, so a cell is
   * big enough for a finger; "Scroll" lets the finger move the picture. */
  const zoomBox = el('div', { class: 'zoom-box', tabindex: 0, role: 'region', 'aria-label': 'Region picture (scrolls when zoomed)' }, stage);
  const zoom = el('select', { id: 'editor-zoom' }, [['1', 'Fit'], ['2', '2×'], ['3', '3×']].map(([v, t]) => el('option', { value: v, text: t })));
  zoom.value = window.innerWidth < 700 ? '2' : '1';
  const applyZoom = () => { stage.style.width = `${Number(zoom.value) * 100}%`; };
  zoom.addEventListener('change', applyZoom);
  applyZoom();
  const msg = message();
  const coverage = el('div', { class: 'coverage', 'aria-live': 'polite' });

  const tabs = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'Region' });
  const tools = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'Tool' });
  const form = el('div', { class: 'region-form' });
  const name = field('Name', { id: 'region-name', maxlength: 80, autocomplete: 'off', 'data-write': true });
  const colour = field('Colour', { type: 'color', id: 'region-colour', 'data-write': true });
  const cells = field('Cells', { id: 'region-cells', autocomplete: 'off', 'data-write': true }, 'Cell numbers and ranges, e.g. 41-44,81-84');
  const lowT = numberField('Fairly full from (%)', 0, 'heat-low', 'Heat low limit (Counter.HeatLimits)');
  const highT = numberField('Very full from (%)', 0, 'heat-high', 'Heat high limit (Counter.HeatLimits)');
  const midP = numberField('People when fairly full', 0, 'people-mid', 'Mid people (Counter.PeopleLimits)');
  const highP = numberField('People when very full', 0, 'people-high', 'High people (Counter.PeopleLimits)');
  const maxP = numberField('People when packed', 0, 'people-max', 'Max people (Counter.PeopleLimits)');
  const maskCells = field('Excluded cells', { id: 'mask-cells', autocomplete: 'off', 'data-write': true }, 'Not counted by any region');
  form.append(el('div', { class: 'row' }, name, colour), cells,
    el('fieldset', {}, el('legend', { text: 'How full the region looks (share covered by people)', title: 'Heat limits' }), el('div', { class: 'row' }, lowT, highT)),
    el('fieldset', {}, el('legend', { text: 'People that means', title: 'People limits' }), el('div', { class: 'row' }, midP, highP, maxP)), maskCells);

  function redraw() {
    drawRegions(canvas, regions, ctx.cols, ctx.rows, { grid: true, mask, active, fill: 0.28 });
  }
  function fillForm() {
    const r = regions[active];
    name.input.value = r.name; colour.input.value = r.colour; cells.input.value = formatCells(r.cells);
    cells.problem(null); maskCells.problem(null); name.problem(nameProblem(r.name));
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
  [['draw', 'Draw'], ['erase', 'Erase'], ['move', 'Move'], ['mask', 'Exclude'], ['scroll', 'Scroll']].forEach(([t, text]) =>
    tools.append(el('button', { type: 'button', role: 'radio', 'data-tool': t, 'aria-checked': String(t === tool), text,
      'data-write': t === 'scroll' ? undefined : true,
      onclick: (e) => {
        tool = t;
        canvas.classList.toggle('scrolling', t === 'scroll');
        tools.querySelectorAll('button').forEach((b) => b.setAttribute('aria-checked', String(b === e.target)));
      } })));

  /* Form edits go into the region being edited as they are typed; a list
   * with a mistake is shown as such and leaves the region as it was. */
  name.input.addEventListener('input', () => {
    regions[active].name = name.input.value; redraw(); tabs.children[active].textContent = name.input.value;
    name.problem(nameProblem(name.input.value));
  });
  colour.input.addEventListener('input', () => { regions[active].colour = colour.input.value; changed(); });
  /* Lists are checked at every key and take effect when the field is left
   * (or Enter is pressed) without a mistake. */
  cells.input.addEventListener('input', () => cells.problem(cellsProblem(cells.input.value, ctx.total)));
  cells.input.addEventListener('change', () => {
    if (!cells.problem(cellsProblem(cells.input.value, ctx.total))) return;
    regions[active].cells = parseCells(cells.input.value, ctx.total);
    changed();
  });
  maskCells.input.addEventListener('input', () => maskCells.problem(cellsProblem(maskCells.input.value, ctx.total)));
  maskCells.input.addEventListener('change', () => {
    if (!maskCells.problem(cellsProblem(maskCells.input.value, ctx.total))) return;
    mask = parseCells(maskCells.input.value, ctx.total);
    changed();
  });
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
    if (!ctx.mayWrite || tool === 'scroll') return;
    const c = cellAt(e);
    if (!c) return;
    canvas.setPointerCapture(e.pointerId);
    stroke = { start: c, cells: [...regions[active].cells], last: c };
    if (tool !== 'move') paint(c);
    redraw();
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!stroke) return;
    const c = cellAt(e);
    if (!c || c.k === stroke.last.k) return;
    /* Pointer events arrive far apart on a fast stroke: paint the cells in
     * between too. */
    if (tool === 'move') move(c);
    else cellsBetween(stroke.last, c).slice(1).forEach((p) => paint({ ...p, k: p.y * ctx.cols + p.x }));
    stroke.last = c;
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

  let savedMask = JSON.stringify(mask);
  pending = () => JSON.stringify(regions) !== JSON.stringify(saved) || JSON.stringify(mask) !== savedMask;
  const saveBtn = el('button', { type: 'button', id: 'save-regions', class: 'primary', text: 'Save regions', 'data-write': true });
  const undoBtn = el('button', { type: 'button', class: 'secondary', text: 'Undo changes', 'data-write': true,
    onclick: () => { regions = JSON.parse(JSON.stringify(saved)); mask = JSON.parse(savedMask); changed(); msg.clear(); } });
  const clearBtn = el('button', { type: 'button', class: 'secondary', text: 'Clear this region', 'data-write': true,
    onclick: () => { regions[active].cells = []; changed(); } });
  saveBtn.addEventListener('click', async () => {
    const typed = cellsProblem(cells.input.value, ctx.total) || cellsProblem(maskCells.input.value, ctx.total);
    if (typed) { msg.show(`Not saved: ${typed} Correct the list first.`, 'error'); return; }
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
      savedMask = JSON.stringify(mask);
      changed();
      refreshHeader();
      msg.show({ unchanged: 'Nothing changed: the regions are as stored.', back: 'Saved. The service is running with the new regions.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change regions (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    } finally { saveBtn.disabled = false; }
  });

  main.append(el('div', { class: 'grid-editor' },
    el('section', { class: 'card wide' }, el('div', { class: 'card-head' }, el('h2', { text: 'Draw the regions' }), tabs, tools,
      el('label', { for: 'editor-zoom', class: 'inline' }, 'Zoom ', zoom)), zoomBox, coverage,
      el('p', { class: 'hint', text: ctx.mayWrite ? 'Drag on the picture to draw or erase cells of the chosen region, drag it with Move, or mark cells no region counts with Exclude. When zoomed, Scroll moves the picture.'
        : 'The regions as the camera counts them.' })),
    section('Region settings', form, el('div', { class: 'buttons' }, saveBtn, undoBtn, clearBtn), msg)));
  showScene(sceneBox, ctx.width, ctx.height, ctx.anonymous);
  changed();
}
