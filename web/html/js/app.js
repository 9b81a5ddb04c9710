/* The web interface's frame: reads the parameters once, keeps the operating
 * state in the header up to date, and shows one section at a time by the
 * address's #fragment so every section can be bookmarked. */
import { getJson, params } from './api.js';
import { cameraTime, el } from './ui.js';
import * as live from './live.js';
import * as statistics from './statistics.js';
import * as regions from './editor.js';
import * as calibration from './calibration.js';
import * as settings from './settings.js';
import * as maintenance from './maintenance.js';

const VIEWS = { live, statistics, regions, calibration, settings, maintenance };
let current = null;
let retry = null;

/* What every view needs to know about the camera. */
export async function context(fresh = false) {
  const p = await params(fresh);
  const s = p.Static || {};
  const width = Number(s.Width) || 640, height = Number(s.Height) || 480;
  const cols = Math.floor(width / 16), rows = Math.ceil(height / 16);
  return { params: p, width, height, cols, rows, total: cols * rows, anonymous: Number(s.Anonymous) === 1 };
}

function stateText(st, errors) {
  if (!Number(st.enabled)) return ['Disabled', 'off'];
  if (Number(st.nightmode)) return ['Night mode', 'warn'];
  if (!Number(st.schenabled)) return ['Outside schedule', 'warn'];
  return [errors.length ? 'Running, with messages' : 'Running', errors.length ? 'warn' : 'ok'];
}

/* The header's state line; the live view also shows the messages in full. */
export async function refreshState() {
  const box = document.getElementById('state');
  try {
    const st = await getJson('status.json');
    let errors = [];
    try {
      errors = Object.values((await getJson('errors.json')).errors || {});
    } catch (e) { /* messages are optional */ }
    const [text, kind] = stateText(st, errors);
    box.textContent = text;
    box.className = `state ${kind}`;
    return { status: st, errors, text };
  } catch (e) {
    box.textContent = e.kind === 'restarting' ? 'Restarting…' : 'Not answering';
    box.className = 'state off';
    return null;
  }
}

async function show() {
  const name = (location.hash || '#live').slice(1);
  const view = VIEWS[name] || live;
  document.querySelectorAll('nav.tabs a').forEach((a) => {
    if (a.dataset.view === name) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  if (current && current.unmount) current.unmount();
  current = view;
  const main = document.getElementById('view');
  main.replaceChildren(el('p', { class: 'loading', text: 'Loading…' }));
  try {
    let ctx;
    try {
      ctx = await context();
    } catch (e) {
      /* A service that is still starting has not registered its pages yet
       * and refuses "params.json" as unknown: that is a restart too. */
      if (e.kind === 'missing') e.kind = 'restarting';
      throw e;
    }
    main.replaceChildren();
    await view.mount(main, ctx);
  } catch (e) {
    if (e.kind === 'restarting') {
      /* The service restarts after every configuration change (or is not up
       * yet): show the page as soon as it answers again. */
      main.replaceChildren(el('p', { class: 'msg busy', text: 'The camera is restarting; this page comes back by itself…' }));
      const shown = location.hash;
      clearTimeout(retry);
      retry = setTimeout(() => { if (location.hash === shown && current === view) show(); }, 3000);
    } else {
      main.replaceChildren(el('p', { class: 'msg error', text: `This page cannot be shown: ${e.message}` }));
    }
  }
}

async function start() {
  window.addEventListener('hashchange', show);
  try {
    const ctx = await context();
    const p = ctx.params;
    document.getElementById('counter-name').textContent = (p.Counter && p.Counter.Name) || '';
    const s = p.Static || {}, b = p.Build || {};
    document.getElementById('foot').textContent =
      `${b.Name || 'Vistrel'} ${b.Version || ''} · ${s.Manufacturer || ''} ${s.ModelName || ''} · serial ${s.Serial || ''}` +
      ` · camera time at load ${cameraTime(s.Timestamp) || s.Timestamp || ''}`;
  } catch (e) { /* shown by the view */ }
  refreshState();
  setInterval(refreshState, 5000);
  show();
}

start();
