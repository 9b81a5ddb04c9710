/* The region configuration as the camera stores it, read and written without
 * loss: "Counter.Roi" (base64 name, colour, scale, cell list; three entries),
 * "Counter.HeatLimits", "Counter.PeopleLimits", "Counter.Events" and
 * "Counter.Mask", plus the cell-list text of the 16-pixel region grid. */

export const REGION_COUNT = 3;
export const CELL = 16;
export const DEFAULT_COLOURS = ['#e4572e', '#17bebb', '#ffc914'];

export function b64encode(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  bytes.forEach((b) => { bin += String.fromCharCode(b); });
  return btoa(bin);
}

export function b64decode(text) {
  try {
    const bin = atob(text);
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
  } catch (e) {
    return null;
  }
}

/* Cell list "3-5,9" <-> a sorted array of cell numbers below total. */
export function parseCells(text, total) {
  const cells = new Set();
  for (const item of (text || '').split(',')) {
    const m = /^\s*(\d+)\s*(?:-\s*(\d+))?\s*$/.exec(item);
    if (!m) continue;
    const a = Number(m[1]);
    const b = m[2] === undefined ? a : Number(m[2]);
    for (let k = a; k <= b && k < total; k++) cells.add(k);
  }
  return [...cells].sort((x, y) => x - y);
}

/* Why a typed cell list cannot be used ("" is an empty list), or null. */
export function cellsProblem(text, total) {
  if (!(text || '').trim()) return null;
  for (const raw of text.split(',')) {
    const item = raw.trim();
    const m = /^(\d+)(?:\s*-\s*(\d+))?$/.exec(item);
    if (!m) return item ? `"${item}" is not a cell number or a range like 41-44.` : 'An empty item between commas.';
    const a = Number(m[1]), b = m[2] === undefined ? a : Number(m[2]);
    if (b < a) return `"${item}": a range runs from the lower number to the higher.`;
    if (b >= total) return `"${item}": cells run from 0 to ${total - 1}.`;
  }
  return null;
}

/* The cells on the straight line between two cells {x, y} of the grid,
 * both included (Bresenham), so a fast stroke leaves no gaps. */
export function cellsBetween(a, b) {
  const out = [];
  let x = a.x, y = a.y;
  const dx = Math.abs(b.x - x), dy = -Math.abs(b.y - y), sx = x < b.x ? 1 : -1, sy = y < b.y ? 1 : -1;
  let err = dx + dy;
  for (;;) {
    out.push({ x, y });
    if (x === b.x && y === b.y) return out;
    const e2 = 2 * err;
    if (e2 >= dy) { err += dy; x += sx; }
    if (e2 <= dx) { err += dx; y += sy; }
  }
}

export function formatCells(cells) {
  const sorted = [...new Set(cells)].sort((x, y) => x - y);
  const out = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    out.push(i === j ? `${sorted[i]}` : `${sorted[i]}-${sorted[j]}`);
    i = j + 1;
  }
  return out.join(',');
}

function entries(text) {
  return (text || '').split(';').slice(0, REGION_COUNT);
}

function numbers(entry, count) {
  const parts = (entry || '').split(',').slice(1, 1 + count).map((v) => parseInt(v, 10));
  return parts.length === count && parts.every(Number.isFinite) ? parts : null;
}

/* Reads the three regions from the parameters' "Counter" group. */
export function readRegions(counter, total) {
  const roi = (counter.Roi || '').startsWith('empty') ? '' : counter.Roi || '';
  const roiEntries = entries(roi);
  const heat = entries(counter.HeatLimits);
  const people = entries(counter.PeopleLimits);
  const regions = [];
  for (let r = 0; r < REGION_COUNT; r++) {
    const fields = (roiEntries[r] || '').split(',');
    const name = fields.length > 1 ? b64decode(fields[0]) : null;
    const h = numbers(heat[r], 2) || [4, 37];
    const p = numbers(people[r], 3) || [1, 6, 12];
    regions.push({
      name: name !== null && name !== '' ? name : `Region ${r + 1}`,
      colour: /^#[0-9a-fA-F]{6}$/.test(fields[1] || '') ? fields[1] : DEFAULT_COLOURS[r],
      scale: fields[2] || '1',
      cells: parseCells(fields.slice(3).join(','), total),
      lowT: h[0], highT: h[1], midPeop: p[0], highPeop: p[1], maxPeop: p[2],
    });
  }
  return regions;
}

/* Names, colours and labels must not break the stored lists. */
export function nameProblem(name) {
  if (!name.trim()) return 'A region needs a name.';
  if (/[,;&=\u0000-\u001f]/.test(name)) return 'A region name may not hold , ; & = or control characters.';
  if (name.length > 80) return 'A region name may have at most 80 characters.';
  return null;
}

export function limitsProblem(r) {
  const ints = [r.lowT, r.highT, r.midPeop, r.highPeop, r.maxPeop];
  if (!ints.every((v) => Number.isInteger(v) && v >= 0)) return 'Limits are whole numbers of 0 or more.';
  if (!(r.lowT > 0 && r.lowT < r.highT && r.highT < 100)) return 'Heat limits need 0 < low < high < 100.';
  if (!(r.midPeop <= r.highPeop && r.highPeop <= r.maxPeop)) return 'People limits need mid ≤ high ≤ max.';
  return null;
}

/* Renames the region labels in the trigger list "name,people,seconds;...". */
export function renameEvents(events, renames) {
  return (events || '').split(';').filter((e) => e.trim() !== '').map((e) => {
    const f = e.split(',');
    if (Object.prototype.hasOwnProperty.call(renames, f[0])) f[0] = renames[f[0]];
    return f.join(',');
  }).map((e) => e + ';').join('');
}

/* The parameters that store the regions (names renamed everywhere at once). */
export function writeRegions(regions, oldRegions, events) {
  const renames = {};
  oldRegions.forEach((o, i) => { if (o.name !== regions[i].name) renames[o.name] = regions[i].name; });
  return {
    'Counter.Roi': regions.map((r) => `${b64encode(r.name)},${r.colour},${r.scale},${formatCells(r.cells)};`).join(''),
    'Counter.HeatLimits': regions.map((r) => `${r.name},${r.lowT},${r.highT};`).join(''),
    'Counter.PeopleLimits': regions.map((r) => `${r.name},${r.midPeop},${r.highPeop},${r.maxPeop};`).join(''),
    'Counter.Events': renameEvents(events, renames),
  };
}

/* Exclusion mask in blocks of 2 x 2 foreground cells, the region grid. */
export function readMask(text, total) {
  const m = /^\s*2\s*,([\d ,]*)$/.exec(text || '');
  if (!m) return [];
  return [...new Set(m[1].split(/[ ,]+/).filter(Boolean).map(Number).filter((k) => k < total))].sort((a, b) => a - b);
}

export function writeMask(cells) {
  return cells.length ? `2,${[...cells].sort((a, b) => a - b).join(' ')}` : '';
}

/* People estimate of a heat value, as the camera computes it. */
export function peopleOf(r, h) {
  if (h < r.lowT) return r.lowT > 0 ? Math.floor((h * r.midPeop) / r.lowT) : 0;
  if (h < r.highT) return r.midPeop + Math.floor(((h - r.lowT) * (r.highPeop - r.midPeop)) / (r.highT - r.lowT));
  return r.highPeop + Math.floor(((h - r.highT) * (r.maxPeop + 1 - r.highPeop)) / (100 - r.highT));
}
