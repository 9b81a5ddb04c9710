/* Settings: the counting schedule and holidays, the queue triggers, the
 * push and statistics-server reporting (with the connectivity test before
 * saving), and the counter's name and how fast the picture adapts. Each card
 * saves its own parameters; passwords are sent only when typed, in the body.
 * Every mistake is named beside its field before anything is saved. */
import { post, saveChanged } from './api.js';
import { refreshHeader } from './app.js';
import { readRegions } from './regions.js';
import { mqttCard } from './mqtt.js';
import { holidayProblem, windowNote } from './schedule.js';
import { el, field, fieldProblem, message, noteAccess, option, section } from './ui.js';
import { pingMessage, uploadsCard } from './uploads.js';

const DAYS = [['Mo', 'Monday'], ['Tu', 'Tuesday'], ['We', 'Wednesday'], ['Th', 'Thursday'], ['Fr', 'Friday'], ['Sa', 'Saturday'], ['Su', 'Sunday']];

/* A save button with its message; `collect` returns the pairs or throws a
 * message for the person. */
function saver(label, collect) {
  const msg = message();
  const btn = el('button', { type: 'button', class: 'primary', text: label, 'data-write': true });
  btn.addEventListener('click', async () => {
    let pairs;
    try { pairs = collect(); } catch (e) { msg.show(`Not saved: ${e.message}`, 'error'); return; }
    btn.disabled = true;
    msg.show('Saving…', 'busy');
    try {
      const result = await saveChanged(pairs, (s) => msg.show(`Saved. The service restarts (${s} s)…`, 'busy'));
      msg.show({ unchanged: 'Nothing changed: these are the stored settings.', back: 'Saved; the service is running with the new settings.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
      if (result === 'back') refreshHeader(true);
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change settings (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    } finally { btn.disabled = false; }
  });
  return [el('div', { class: 'buttons' }, btn), msg];
}

function scheduleCard(s, today) {
  const rows = DAYS.map(([d, long]) => {
    const on = el('input', { type: 'checkbox', id: `sch-on-${d}`, checked: s[`Enable${d}`] === '1', 'data-write': true });
    const start = el('input', { id: `sch-start-${d}`, value: s[`Start${d}`] || '0:00', size: 5, 'aria-label': `${long} start`, 'data-write': true, inputmode: 'numeric' });
    const stop = el('input', { id: `sch-stop-${d}`, value: s[`Stop${d}`] || '24:00', size: 5, 'aria-label': `${long} stop`, 'data-write': true, inputmode: 'numeric' });
    const note = el('small', { class: 'hint', id: `sch-note-${d}` });
    const error = el('small', { class: 'field-error', id: `sch-error-${d}`, role: 'alert', hidden: true });
    /* The day's note or problem gets a line of its own under the day: as a
     * fifth column it sat outside a narrow card, out of sight. */
    const tr = el('tr', {}, el('th', { scope: 'row' }, el('label', { for: `sch-on-${d}`, text: long })), el('td', {}, on), el('td', {}, start), el('td', {}, stop));
    const detail = el('tr', { class: 'day-detail', hidden: true }, el('td', { colspan: 4 }, note, error));
    const check = () => {
      const w = windowNote(start.value, stop.value);
      note.textContent = w.note || '';
      fieldProblem(stop, error, on.checked ? w.problem : null);
      start.toggleAttribute('aria-invalid', Boolean(on.checked && w.problem));
      detail.hidden = !note.textContent && error.hidden;
      tr.classList.toggle('has-detail', !detail.hidden);
      return on.checked ? w.problem : null;
    };
    [on, start, stop].forEach((c) => c.addEventListener('input', check));
    return { d, long, on, start, stop, tr: [tr, detail], check };
  });
  rows.forEach((r) => r.check());
  const holidays = (s.Holidays || '').replace(/;$/, '').split(',').filter(Boolean).map((h) => {
    const m = /^(\d{2})-(\d{2})-(\d{4})$/.exec(h.trim());
    return m ? `${m[3]}-${m[1]}-${m[2]}` : '';
  }).filter(Boolean);
  const hol = field('Holidays (one date per line, YYYY-MM-DD)', { tag: 'textarea', id: 'holidays', rows: 4, 'data-write': true },
    'No counting on these days.');
  hol.input.value = holidays.join('\n');
  const checkHolidays = () => {
    const dates = hol.input.value.split(/\s+/).filter(Boolean);
    const problems = dates.map((d) => holidayProblem(d, today)).filter(Boolean);
    if (dates.length > 50) problems.push('At most 50 holidays.');
    hol.problem(problems.join(' '));
    return { dates, problems };
  };
  hol.input.addEventListener('input', checkHolidays);
  const [buttons, msg] = saver('Save schedule', () => {
    const bad = rows.filter((r) => r.check());
    const { dates, problems } = checkHolidays();
    if (bad.length || problems.length) {
      throw new Error(`correct the fields marked: ${[...bad.map((r) => r.long), ...(problems.length ? ['Holidays'] : [])].join(', ')}.`);
    }
    const pairs = {};
    for (const r of rows) {
      pairs[`Schedule.Enable${r.d}`] = r.on.checked ? '1' : '0';
      pairs[`Schedule.Start${r.d}`] = r.start.value.trim();
      pairs[`Schedule.Stop${r.d}`] = r.stop.value.trim();
    }
    const out = [...new Set(dates)].sort().map((d) => `${d.slice(5, 7)}-${d.slice(8, 10)}-${d.slice(0, 4)}`);
    pairs['Schedule.Holidays'] = out.length ? `${out.join(',')};` : '';
    return pairs;
  });
  return section('Counting schedule',
    el('p', { class: 'hint', text: 'Times are the camera\'s, 24-hour (0:00 to 24:00).' }),
    el('div', { class: 'table-scroll', tabindex: 0 }, el('table', {}, el('thead', {}, el('tr', {}, ...['Day', 'Counting', 'Start', 'Stop'].map((t) => el('th', { scope: 'col', text: t })))),
      el('tbody', {}, rows.flatMap((r) => r.tr)))), hol, buttons, msg);
}

function triggersCard(counter, regions) {
  const enabled = el('input', { type: 'checkbox', id: 'events-enabled', checked: counter.EventsEnabled === '1', 'data-write': true });
  const body = el('tbody', {});
  function addRow(name = regions[0].name, people = 4, secs = 60) {
    if (body.children.length >= 10) return;
    const n = body.children.length + 1;
    const sel = el('select', { 'aria-label': `Trigger ${n} region`, 'data-write': true }, regions.map((r) => option(r.name, r.name, r.name === name)));
    if (!regions.some((r) => r.name === name)) sel.append(option(name, `${name} (no such region)`, true));
    const tr = el('tr', {}, el('td', {}, sel), el('td', {}, el('input', { type: 'number', min: 1, max: 999, value: people, 'aria-label': `Trigger ${n} people`, 'data-write': true })),
      el('td', {}, el('input', { type: 'number', min: 0, max: 86400, value: secs, 'aria-label': `Trigger ${n} seconds`, 'data-write': true })),
      el('td', {}, el('button', { type: 'button', class: 'secondary', text: 'Remove', 'aria-label': `Remove trigger ${n}`, 'data-write': true, onclick: () => tr.remove() })));
    body.append(tr);
  }
  (counter.Events || '').split(';').filter((e) => e.trim()).forEach((e) => { const f = e.split(','); addRow(f[0], f[1], f[2]); });
  const [buttons, msg] = saver('Save triggers', () => {
    const list = [...body.children].map((tr) => {
      const [sel, p, s] = tr.querySelectorAll('select, input');
      if (!Number.isInteger(+p.value) || +p.value < 1 || !Number.isInteger(+s.value) || +s.value < 0) throw new Error('A trigger needs a whole number of people (1 or more) and of seconds.');
      return `${sel.value},${+p.value},${+s.value};`;
    });
    return { 'Counter.EventsEnabled': enabled.checked ? '1' : '0', 'Counter.Events': list.join('') };
  });
  return section('Queue triggers', el('p', { class: 'hint', text: 'An event is raised when a region holds at least this many people for this many seconds (at most 10 triggers).' }),
    el('div', { class: 'row' }, el('label', { for: 'events-enabled' }, enabled, ' Triggers switched on')),
    el('div', { class: 'table-scroll', tabindex: 0 }, el('table', {}, el('thead', {}, el('tr', {}, ...['Region', 'People', 'Seconds', 'Action'].map((t) => el('th', { scope: 'col', text: t })))), body)),
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', text: 'Add trigger', 'data-write': true, onclick: () => addRow() })), buttons, msg);
}

function secret(label, id, stored) {
  return field(label, { type: 'password', id, 'data-write': true, autocomplete: 'new-password', placeholder: stored ? 'unchanged (a password is stored)' : 'none stored' });
}

/* The service keeps send intervals in seconds; the page shows minutes. */
const toMinutes = (s) => String(Math.max(1, Math.round((parseInt(s, 10) || 900) / 60)));
const toSeconds = (m) => String(Math.max(1, parseInt(m, 10) || 15) * 60);

function reportingCard(p) {
  const w = p.WebReportUpload || {}, h = p.Httppost || {};
  const wOn = el('input', { type: 'checkbox', id: 'wr-enabled', checked: w.Enabled === '1', 'data-write': true });
  const wUrl = field('Statistics server address', { id: 'wr-url', 'data-write': true, type: 'url', value: w.Url || '', placeholder: 'https://stats.example.invalid/queue' });
  const wUser = field('User', { id: 'wr-user', 'data-write': true, value: w.User || '', autocomplete: 'off' });
  const wPass = secret('Password', 'wr-pass', w.Pass === '****');
  const wInt = field('Report interval (minutes)', { id: 'wr-interval', 'data-write': true, type: 'number', min: 1, max: 1440, value: toMinutes(w.ReportInterval) });
  const wIns = el('input', { type: 'checkbox', id: 'wr-insecure', checked: w.AllowInsecure === '1', 'data-write': true });
  const hOn = el('input', { type: 'checkbox', id: 'hp-enabled', checked: h.Enabled === '1', 'data-write': true });
  const hUrl = field('Push address', { id: 'hp-url', 'data-write': true, type: 'url', value: h.Url || '' });
  const hUser = field('User', { id: 'hp-user', 'data-write': true, value: h.User || '', autocomplete: 'off' });
  const hPass = secret('Password', 'hp-pass', h.Pass === '****');
  const hInt = field('Push every (minutes)', { id: 'hp-samptime', 'data-write': true, type: 'number', min: 1, max: 1440, value: toMinutes(h.Samptime) });
  const hIns = el('input', { type: 'checkbox', id: 'hp-insecure', checked: h.AllowInsecure === '1', 'data-write': true });
  const pingMsg = message();
  const test = el('button', { type: 'button', class: 'secondary', id: 'ping', text: 'Test connection', 'data-write': true, onclick: async () => {
    let u;
    try { u = new URL(wUrl.input.value); } catch (e) { pingMsg.show('Enter the server address first (http:// or https://).', 'error'); return; }
    pingMsg.show('Testing…', 'busy');
    const pass = wPass.input.value || '****';
    const body = `&protocol=${u.protocol.replace(':', '')}&ip=${encodeURIComponent(u.host)}&url=${encodeURIComponent(u.pathname.replace(/\/$/, ''))}` +
      `&platform=webreport&name=&user=${encodeURIComponent(wUser.input.value)}&pass=${encodeURIComponent(pass)}&insecure=${wIns.checked ? 1 : 0}`;
    try {
      pingMsg.show(...pingMessage(JSON.parse((await post('ping', body, 'operator')).replace(/\t/g, ' '))));
    } catch (e) { pingMsg.show(`The test could not run: ${e.message}`, 'error'); }
  } });
  const [buttons, msg] = saver('Save reporting', () => {
    const pairs = {
      'WebReportUpload.Enabled': wOn.checked ? '1' : '0', 'WebReportUpload.Url': wUrl.input.value.trim(), 'WebReportUpload.User': wUser.input.value,
      'WebReportUpload.ReportInterval': toSeconds(wInt.input.value), 'WebReportUpload.AllowInsecure': wIns.checked ? '1' : '0',
      'Httppost.Enabled': hOn.checked ? '1' : '0', 'Httppost.Url': hUrl.input.value.trim(), 'Httppost.User': hUser.input.value,
      'Httppost.Samptime': toSeconds(hInt.input.value), 'Httppost.AllowInsecure': hIns.checked ? '1' : '0',
    };
    for (const u of [pairs['WebReportUpload.Url'], pairs['Httppost.Url']]) if (u && !/^https?:\/\/[^\s&]+$/.test(u)) throw new Error(`"${u}" is not an http:// or https:// address (and may not hold "&").`);
    if (/[&\u0000-\u001f]/.test(wPass.input.value + hPass.input.value)) throw new Error('A password may not hold "&" or control characters.');
    if (wPass.input.value) pairs['WebReportUpload.Pass'] = wPass.input.value;
    if (hPass.input.value) pairs['Httppost.Pass'] = hPass.input.value;
    return pairs;
  });
  return section('Reporting',
    el('fieldset', {}, el('legend', { text: 'Statistics server' }), el('label', { for: 'wr-enabled' }, wOn, ' Upload people counts'), wUrl,
      el('div', { class: 'row' }, wUser, wPass), wInt, el('label', { for: 'wr-insecure' }, wIns, ' Accept any certificate'),
      el('div', { class: 'buttons' }, test), pingMsg),
    el('fieldset', {}, el('legend', { text: 'Push' }), el('label', { for: 'hp-enabled' }, hOn, ' Push statistics'), hUrl,
      el('div', { class: 'row' }, hUser, hPass), hInt, el('label', { for: 'hp-insecure' }, hIns, ' Accept any certificate')),
    buttons, msg);
}

function counterCard(c) {
  const name = field('Counter name', { id: 'counter-name-input', value: c.Name || '', maxlength: 99, 'data-write': true },
    'Shown at the top of every page and in reports.');
  const speed = field('How fast the picture adapts', { tag: 'select', id: 'conv-speed', tip: 'Convergence speed (Counter.ConvSpeed)', 'data-write': true },
    'How quickly things that stop moving (a parked trolley, a moved display) become background. Slow is steadier; fast forgets people standing still sooner.');
  [['1', 'Slowly (steadiest)'], ['2', 'Normal'], ['3', 'Fast'], ['4', 'Very fast']]
    .forEach(([v, t]) => speed.input.append(option(v, t, v === String(c.ConvSpeed || '2'))));
  name.input.addEventListener('input', () => name.problem(counterNameProblem(name.input.value)));
  const [buttons, msg] = saver('Save', () => {
    const n = name.input.value.trim();
    const problem = counterNameProblem(n);
    if (name.problem(problem) === false) throw new Error(problem);
    return { 'Counter.Name': n, 'Counter.ConvSpeed': speed.input.value };
  });
  return section('Counter', name, speed, buttons, msg);
}

function counterNameProblem(n) {
  if (!n.trim()) return 'The name may not be empty.';
  if (/[&\u0000-\u001f]/.test(n)) return 'The name may not hold "&" or control characters.';
  return null;
}

/* The camera's date "YYYY-MM-DD" from its time stamp. */
function cameraDate(p) {
  const t = String(p.Static?.Timestamp || '');
  return /^\d{14}$/.test(t) ? `${t.slice(0, 4)}-${t.slice(4, 6)}-${t.slice(6, 8)}` : '';
}

export async function mount(main, ctx) {
  const p = ctx.params, counter = p.Counter || {};
  const regions = readRegions(counter, ctx.total);
  main.append(el('div', { class: 'settings-grid' }, counterCard(counter), scheduleCard(p.Schedule || {}, cameraDate(p)), triggersCard(counter, regions), reportingCard(p),
    uploadsCard().node, mqttCard(p, { saver, secret })));
}
