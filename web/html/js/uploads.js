/* Uploads: how each running upload of people counts is doing ("uploads.json":
 * last success, last failure and why, next attempt, minutes not delivered
 * yet), shown on the Live and Settings pages, and the sentence the
 * connection test of the statistics server ends with. Times are the camera's,
 * as the camera writes them (with its zone). */
import { getJson } from './api.js';
import { el, section } from './ui.js';

const NAMES = { Webreport: 'Statistics server', Push: 'Push' };

function pending(n) {
  if (n < 0) return 'not known yet';
  if (n === 0) return 'none';
  return n < 120 ? `${n} min` : `${Math.round(n / 60)} h`;
}

function row(r) {
  const failure = r.last_failure ? `${r.last_failure_text}: ${r.error}` : 'none';
  return el('tr', { 'data-reporter': r.name, class: r.failing ? 'failing' : undefined },
    el('th', { scope: 'row', text: NAMES[r.name] || r.name }),
    el('td', { 'data-field': 'success', text: r.last_success ? r.last_success_text : 'not yet' }),
    el('td', { 'data-field': 'failure', text: failure }),
    el('td', { 'data-field': 'next', text: r.next_attempt ? r.next_attempt_text : '–' }),
    el('td', { 'data-field': 'pending', text: pending(Number(r.pending_minutes)) }));
}

/* A card with the upload health; refresh() reads it again (nothing is
 * written once alive() turns false: the person left the section). */
export function uploadsCard(alive = () => true) {
  const body = el('div', { class: 'table-scroll', tabindex: 0 });
  const note = el('p', { class: 'msg', role: 'status', 'aria-live': 'polite' });
  const node = section('Uploads', body, note);
  node.id = 'uploads';
  async function refresh() {
    let reply;
    try { reply = await getJson('uploads.json'); } catch (e) {
      if (alive()) { note.textContent = `Upload status unavailable: ${e.message}`; note.className = 'msg error'; }
      return;
    }
    if (!alive()) return;
    const list = reply.reporters || [];
    const failing = list.filter((r) => r.failing).map((r) => NAMES[r.name] || r.name);
    note.textContent = failing.length ? `Uploads are failing: ${failing.join(', ')}.` : '';
    note.className = failing.length ? 'msg error' : 'msg';
    body.replaceChildren(list.length
      ? el('table', {}, el('thead', {}, el('tr', {}, ...['Upload', 'Last success', 'Last failure', 'Next attempt', 'Not delivered'].map((t) => el('th', { scope: 'col', text: t })))),
        el('tbody', {}, list.map(row)))
      : el('p', { class: 'hint', text: 'No uploads run: switch them on under Settings, Reporting.' }));
  }
  refresh();
  return { node, refresh };
}

/* The connection test's reply as [text, kind] for a message line. */
export function pingMessage(r) {
  if (r.message) return [r.message, r.problem === 'none' ? 'ok' : 'error'];
  if (r['valid-url'] === false) return [`No statistics server answers there (gateway ${r.gateway ? 'yes' : 'no'}, name resolves ${r.dns ? 'yes' : 'no'}, host answers ${r.ping ? 'yes' : 'no'}).`, 'error'];
  if (!r.webreport) return [`The server answers but is too old (version ${r['required-version']} or newer needed).`, 'error'];
  if (!r.credentials) return ['The server answers, but it does not accept this user and password.', 'error'];
  return [r['camera-exist'] ? 'Connection works; the server knows this camera.' : 'Connection works; the server does not know this camera yet.', 'ok'];
}
