/* The scene behind the heat map and the region editor: the camera's JPEG
 * snapshot, or in anonymous mode the coarse grey view "lowres.json", or a
 * plain backdrop with a note when the camera offers neither. */
import { getJson } from './api.js';
import { el } from './ui.js';

/* The camera's snapshot page (served by the camera, viewer level). */
export const SNAPSHOT_URL = '/orvo-cgi/jpg/image.jpg';

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => (img.naturalWidth > 0 ? resolve(img) : reject(new Error('empty')));
    img.onerror = () => reject(new Error('no picture'));
    img.src = url;
  });
}

function drawLowres(canvas, view) {
  const w = view.width | 0, h = view.height | 0, data = String(view.data0 || '');
  if (w <= 0 || h <= 0 || data.length < w * h) return false;
  const small = document.createElement('canvas');
  small.width = w; small.height = h;
  const ctx = small.getContext('2d');
  const img = ctx.createImageData(w, h);
  for (let i = 0; i < w * h; i++) {
    const v = Math.max(0, Math.min(31, data.charCodeAt(i) - 35)) * 8 + 4;
    img.data.set([v, v, v, 255], i * 4);
  }
  ctx.putImageData(img, 0, 0);
  const c = canvas.getContext('2d');
  c.imageSmoothingEnabled = true;
  c.drawImage(small, 0, 0, canvas.width, canvas.height);
  return true;
}

function drawBackdrop(canvas, text) {
  const c = canvas.getContext('2d');
  const g = c.createLinearGradient(0, 0, 0, canvas.height);
  g.addColorStop(0, '#2b3440'); g.addColorStop(1, '#1b2129');
  c.fillStyle = g;
  c.fillRect(0, 0, canvas.width, canvas.height);
  c.fillStyle = '#8896a8';
  c.font = '16px system-ui, sans-serif';
  c.textAlign = 'center';
  c.fillText(text, canvas.width / 2, canvas.height - 18);
}

/* A newer camera picture in place of the one `holder` shows: loaded aside
 * and swapped in when whole, so the picture never blinks. Without a camera
 * picture there (coarse view, anonymous mode) the scene is drawn afresh. */
export async function refreshScene(holder, width, height, anonymous) {
  const shown = holder.querySelector('img.scene');
  if (!shown || anonymous) return showScene(holder, width, height, anonymous);
  try {
    const img = await loadImage(`${SNAPSHOT_URL}?t=${Date.now()}`);
    shown.src = img.src;
    return 'camera picture';
  } catch (e) {
    return showScene(holder, width, height, anonymous);
  }
}

/* Fills `holder` with the scene at the analysis frame size; resolves with a
 * short description of what is shown. */
export async function showScene(holder, width, height, anonymous) {
  holder.replaceChildren();
  if (!anonymous) {
    try {
      const img = await loadImage(`${SNAPSHOT_URL}?t=${Date.now()}`);
      img.className = 'scene';
      img.alt = 'Camera picture';
      holder.append(img);
      return 'camera picture';
    } catch (e) { /* no snapshot: the coarse view below */ }
  }
  const canvas = el('canvas', { class: 'scene', width, height, role: 'img', 'aria-label': 'Coarse camera view' });
  holder.append(canvas);
  try {
    const view = await getJson('lowres.json');
    if (drawLowres(canvas, view)) return 'coarse view';
  } catch (e) { /* neither picture: a plain backdrop */ }
  drawBackdrop(canvas, anonymous ? 'Anonymous mode: no camera picture' : 'No camera picture available');
  return 'no picture';
}
