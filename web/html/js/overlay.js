/* Draws regions (and the exclusion mask) on a canvas laid over the scene,
 * cell by cell on the 16-pixel region grid, with each region's outline and
 * name so a person can tell the regions apart on any picture. */
import { CELL } from './regions.js';

function hexToRgba(hex, alpha) {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

function outline(c, set, cols, colour) {
  c.strokeStyle = colour;
  c.lineWidth = 2;
  c.beginPath();
  for (const k of set) {
    const x = (k % cols) * CELL, y = Math.floor(k / cols) * CELL;
    if (!set.has(k - cols)) { c.moveTo(x, y); c.lineTo(x + CELL, y); }
    if (!set.has(k + cols)) { c.moveTo(x, y + CELL); c.lineTo(x + CELL, y + CELL); }
    if (k % cols === 0 || !set.has(k - 1)) { c.moveTo(x, y); c.lineTo(x, y + CELL); }
    if (k % cols === cols - 1 || !set.has(k + 1)) { c.moveTo(x + CELL, y); c.lineTo(x + CELL, y + CELL); }
  }
  c.stroke();
}

/* The name above the region's first cell, moved inside the picture when the
 * region touches its top or right edge. */
function label(c, cells, cols, text, colour) {
  if (!cells.length) return;
  const k = Math.min(...cells);
  c.font = 'bold 13px system-ui, sans-serif';
  const w = Math.min(c.measureText(text).width + 10, c.canvas.width);
  const x = Math.max(0, Math.min((k % cols) * CELL + 2, c.canvas.width - w));
  const top = Math.max(0, Math.min(Math.floor(k / cols) * CELL - 20, c.canvas.height - 19));
  c.fillStyle = 'rgba(20,24,30,0.75)';
  c.fillRect(x, top, w, 19);
  c.fillStyle = colour;
  c.fillText(text, x + 5, top + 14);
}

/* opts: { fill: alpha of the cells, grid: draw the cell grid, mask: cells
 * excluded, active: index of the region drawn over the others } */
export function drawRegions(canvas, regions, cols, rows, opts = {}) {
  const c = canvas.getContext('2d');
  c.clearRect(0, 0, canvas.width, canvas.height);
  if (opts.grid) {
    c.strokeStyle = 'rgba(255,255,255,0.12)';
    c.lineWidth = 1;
    c.beginPath();
    for (let x = 0; x <= cols; x++) { c.moveTo(x * CELL + 0.5, 0); c.lineTo(x * CELL + 0.5, rows * CELL); }
    for (let y = 0; y <= rows; y++) { c.moveTo(0, y * CELL + 0.5); c.lineTo(cols * CELL, y * CELL + 0.5); }
    c.stroke();
  }
  if (opts.mask && opts.mask.length) {
    c.fillStyle = 'rgba(0,0,0,0.55)';
    for (const k of opts.mask) c.fillRect((k % cols) * CELL, Math.floor(k / cols) * CELL, CELL, CELL);
    c.strokeStyle = 'rgba(255,255,255,0.35)';
    c.lineWidth = 1;
    for (const k of opts.mask) {
      const x = (k % cols) * CELL, y = Math.floor(k / cols) * CELL;
      c.beginPath(); c.moveTo(x, y + CELL); c.lineTo(x + CELL, y); c.stroke();
    }
  }
  const order = regions.map((_, i) => i).filter((i) => i !== opts.active);
  if (opts.active !== undefined) order.push(opts.active);
  for (const i of order) {
    const r = regions[i];
    const set = new Set(r.cells);
    c.fillStyle = hexToRgba(r.colour, opts.fill === undefined ? 0.18 : opts.fill);
    for (const k of set) c.fillRect((k % cols) * CELL, Math.floor(k / cols) * CELL, CELL, CELL);
    outline(c, set, cols, r.colour);
    label(c, r.cells, cols, r.name, r.colour);
  }
}
