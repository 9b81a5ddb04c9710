/* Small page-building helpers shared by the views: elements, labelled form
 * fields, result messages that say plainly what happened, the read-only
 * banner for accounts that may not write, and camera-time formatting. */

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
/* A labelled input; returns the wrapper, the input is wrapper.input. */
export function field(label, attrs = {}, hint = '') {
  const id = attrs.id || `f${++fieldSeq}`;
  const input = attrs.tag === 'select' ? el('select', { ...attrs, tag: undefined, id })
    : el('input', { type: 'text', ...attrs, id });
  const wrap = el('div', { class: 'field' }, el('label', { for: id, text: label }), input,
    hint ? el('small', { class: 'hint', text: hint }) : null);
  wrap.input = input;
  return wrap;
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
 * are shown as written, never converted to the browser's zone. */
export function cameraTime(stamp) {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(stamp || '');
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}` : '';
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
