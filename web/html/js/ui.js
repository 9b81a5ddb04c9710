/* Small page-building helpers shared by the views: elements, labelled form
 * fields with their own error line, result messages that say plainly what
 * happened, the read-only banner for accounts that may not write, counted
 * words, and camera-time formatting (24-hour, with the camera's zone). */

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

let fieldSeq = 0;
/* A labelled input; returns the wrapper, the input is wrapper.input.
 * wrapper.problem(text) shows an error beside the field (null clears it).
 * attrs.tip: the technical name, shown as the label's tooltip. */
export function field(label, attrs = {}, hint = '') {
  const id = attrs.id || `f${++fieldSeq}`;
  const { tip, tag, ...rest } = attrs;
  const input = tag === 'select' ? el('select', { ...rest, id }) : tag === 'textarea' ? el('textarea', { ...rest, id })
    : el('input', { type: 'text', ...rest, id });
  const error = el('small', { class: 'field-error', id: `${id}-error`, role: 'alert', hidden: true });
  const wrap = el('div', { class: 'field' }, el('label', { for: id, text: label, title: tip }), input,
    hint ? el('small', { class: 'hint', text: hint }) : null, error);
  wrap.input = input;
  wrap.problem = (text) => fieldProblem(input, error, text);
  return wrap;
}

/* Marks an input invalid with the reason beside it, or clears it. */
export function fieldProblem(input, error, text) {
  error.textContent = text || '';
  error.hidden = !text;
  if (text) { input.setAttribute('aria-invalid', 'true'); input.setAttribute('aria-describedby', error.id); }
  else { input.removeAttribute('aria-invalid'); input.removeAttribute('aria-describedby'); }
  return !text;
}

/* "1 person", "2 people". */
export function people(n) {
  return `${n} ${Number(n) === 1 ? 'person' : 'people'}`;
}

export function option(value, text, selected) {
  return el('option', { value, selected: selected ? 'selected' : undefined, text });
}

/* A message line under a form: kind is 'ok', 'error', 'busy' or 'info'. */
export function message() {
  const m = el('p', { class: 'msg', role: 'status', 'aria-live': 'polite' });
  m.show = (text, kind = 'info') => { m.textContent = text; m.className = `msg ${kind}`; };
  m.clear = () => { m.textContent = ''; m.className = 'msg'; };
  return m;
}

/* Refused writes make the whole interface read-only, said once at the top. */
export function noteAccess(err) {
  if (!err || err.kind !== 'access') return;
  const b = document.getElementById('banner');
  b.textContent = 'This account can look but not change anything: saving needs an operator or administrator account.';
  b.hidden = false;
  document.body.classList.add('read-only');
}

/* Camera times arrive as "YYYYMMDDhhmmss" in the camera's own time zone; they
 * are shown as written (24-hour), never converted to the browser's zone, and
 * carry the camera's zone ("time.json") so nobody reads them as their own. */
let zone = { zone: '', tz: '' };
export function setZone(z) { zone = { zone: String(z.zone || ''), tz: String(z.tz || ''), now: String(z.now || '') }; }
/* " CET", or "" while the zone is unknown. */
export function zoneText() { return zone.zone ? ` ${zone.zone}` : ''; }
export function zoneTitle() { return zone.tz ? `Camera time zone ${zone.zone} (${zone.tz})` : 'Camera time'; }

export function cameraTime(stamp) {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(String(stamp || ''));
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}` : '';
}

/* "hh:mm:ss" of a camera stamp. */
export function cameraClock(stamp) {
  return cameraTime(stamp).slice(11);
}

/* "YYYY-MM-DD hh:mm:ss" of the camera as seconds on a UTC axis, so charts
 * label it with the camera's wall-clock time whatever the browser's zone. */
export function wallSeconds(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(text || '');
  return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) / 1000 : NaN;
}

export function ymd(date) {
  return `${date.getUTCFullYear()}${String(date.getUTCMonth() + 1).padStart(2, '0')}${String(date.getUTCDate()).padStart(2, '0')}`;
}

export function download(blob, filename) {
  const a = el('a', { href: URL.createObjectURL(blob), download: filename });
  document.body.append(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

export function section(title, ...children) {
  return el('section', { class: 'card' }, el('h2', { text: title }), ...children);
}
