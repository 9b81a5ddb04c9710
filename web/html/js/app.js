/* The web interface's frame: asks the camera who is signed in and what that
 * account may do, reads the parameters, keeps the operating state in the
 * header up to date, and shows one section at a time by the address's
 * #fragment so every section can be bookmarked. A section with unsaved work
 * is left only after the person agrees. */
import { getJson, params } from './api.js';
import { cameraTime, el, setZone, zoneText } from './ui.js';
import * as live from './live.js';
import * as statistics from './statistics.js';
import * as events from './events.js';
import * as regions from './editor.js';
import * as calibration from './calibration.js';
import * as settings from './settings.js';
import * as maintenance from './maintenance.js';
import * as accounts from './accounts.js';

const VIEWS = { live, statistics, events, regions, calibration, settings, maintenance, accounts };
const TITLES = { live: 'Live', statistics: 'Statistics', events: 'Queue events', regions: 'Regions',
  calibration: 'People calibration', settings: 'Settings', maintenance: 'Maintenance', accounts: 'Accounts' };
const LEVELS = { viewer: 0, operator: 1, admin: 2 };
let current = null;
let shownHash = null;
let retry = null;

/* Who is signed in: { user, role }. A camera without "whoami.json" lets
 * every control show, and refuses what the account may not do. */
const session = { user: '', role: 'admin' };
export function role() { return session.role; }
export function mayWrite() { return session.role !== 'viewer'; }

/* What every view needs to know about the camera. */
export async function context(fresh = false) {
  const p = await params(fresh);
  const s = p.Static || {};
  const width = Number(s.Width) || 640, height = Number(s.Height) || 480;
  const cols = Math.floor(width / 16), rows = Math.ceil(height / 16);
  return { params: p, width, height, cols, rows, total: cols * rows, anonymous: Number(s.Anonymous) === 1,
    role: session.role, mayWrite: mayWrite(), admin: session.role === 'admin' };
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

/* The camera's name, model and clock in the header and footer; saves call
 * it again so a new name shows at once. */
export async function refreshHeader(fresh = false) {
  try {
    const p = (await context(fresh)).params;
    document.getElementById('counter-name').textContent = (p.Counter && p.Counter.Name) || '';
    const s = p.Static || {}, b = p.Build || {};
    try { setZone(await getJson('time.json')); } catch (e) { /* older camera: no zone known */ }
    document.getElementById('foot').textContent =
      `${b.Name || 'Vistrel'} ${b.Version || ''} · ${s.Manufacturer || ''} ${s.ModelName || ''} · serial ${s.Serial || ''}` +
      ` · camera time at load ${cameraTime(s.Timestamp) || s.Timestamp || ''}${zoneText()}`;
  } catch (e) { /* shown by the view */ }
}

/* A viewer's sections show everything but change nothing: every control
 * marked as writing is disabled, and the page says why once. */
function applyRole(main) {
  if (mayWrite()) return;
  main.querySelectorAll('[data-write]').forEach((c) => {
    c.disabled = true;
    c.setAttribute('aria-disabled', 'true');
    c.title = 'Needs an operator or administrator account';
  });
}

async function show() {
  const name = (location.hash || '#live').slice(1);
  let view = VIEWS[name] ? name : 'live';
  if (view === 'accounts' && session.role !== 'admin') view = 'live';
  /* Unsaved work in the section being left is lost only on purpose. */
  if (current && current.unsaved && current.unsaved() && shownHash !== null && location.hash !== shownHash) {
    if (!window.confirm('This section has changes that are not saved. Leave it and lose them?')) {
      history.replaceState(null, '', shownHash);
      return;
    }
  }
  shownHash = location.hash || '#live';
  document.querySelectorAll('nav.tabs a').forEach((a) => {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  if (current && current.unmount) current.unmount();
  current = VIEWS[view];
  const mounted = current;
  document.title = `${TITLES[view]} · Vistrel`;
  const main = document.getElementById('view');
  const heading = el('h1', { class: 'view-title', text: TITLES[view] });
  main.replaceChildren(heading, el('p', { class: 'loading', text: 'Loading…' }));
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
    if (current !== mounted) return;
    main.replaceChildren(heading);
    await mounted.mount(main, ctx);
    if (current === mounted) applyRole(main);
  } catch (e) {
    if (current !== mounted) return;
    if (e.kind === 'restarting') {
      /* The service restarts after every configuration change (or is not up
       * yet): show the page as soon as it answers again. */
      main.replaceChildren(heading, el('p', { class: 'msg busy', text: 'The camera is restarting; this page comes back by itself…' }));
      const shown = location.hash;
      clearTimeout(retry);
      retry = setTimeout(() => { if (location.hash === shown && current === mounted) show(); }, 3000);
    } else {
      main.replaceChildren(heading, el('p', { class: 'msg error', text: `This page cannot be shown: ${e.message}` }));
    }
  }
}

async function whoami() {
  /* A service that is restarting answers shortly: a viewer must not get
   * the full interface because the first question came too early. */
  for (let tries = 0; tries < 40; tries++) {
    try {
      const me = await getJson('whoami.json');
      if (Object.prototype.hasOwnProperty.call(LEVELS, me.level)) Object.assign(session, { user: String(me.user || ''), role: me.level });
      break;
    } catch (e) {
      /* A starting service refuses pages it has not registered yet; a
       * camera that never answers "whoami.json" is older: see session. */
      if (e.kind !== 'restarting' && !(e.kind === 'missing' && tries < 5)) break;
      await new Promise((r) => setTimeout(r, 1500));
    }
  }
  document.body.dataset.role = session.role;
  document.querySelectorAll('nav.tabs a[data-level]').forEach((a) => { a.hidden = LEVELS[session.role] < LEVELS[a.dataset.level]; });
  const words = { viewer: 'viewer (looks only)', operator: 'operator', admin: 'administrator' };
  if (session.user) {
    const who = document.getElementById('who');
    who.textContent = `${session.user} · ${words[session.role]}`;
  }
  if (!mayWrite()) {
    const b = document.getElementById('banner');
    b.textContent = 'You are signed in as a viewer: you can look at everything, but changes need an operator or administrator account.';
    b.hidden = false;
  }
}

async function start() {
  window.addEventListener('hashchange', show);
  window.addEventListener('beforeunload', (e) => {
    if (current && current.unsaved && current.unsaved()) { e.preventDefault(); e.returnValue = ''; }
  });
  await whoami();
  await refreshHeader();
  refreshState();
  setInterval(refreshState, 5000);
  show();
}

start();
