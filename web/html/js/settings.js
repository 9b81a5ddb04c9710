/* Settings: the counting schedule and holidays, the queue triggers, the
 * push and statistics-server reporting (with the connectivity test before
 * saving), and the counter's name and convergence speed. Each card saves
 * its own parameters; passwords are sent only when typed, in the body. */
import { post, saveChanged } from './api.js';
import { readRegions } from './regions.js';
import { el, field, message, noteAccess, option, section } from './ui.js';

const DAYS = [['Mo', 'Monday'], ['Tu', 'Tuesday'], ['We', 'Wednesday'], ['Th', 'Thursday'], ['Fr', 'Friday'], ['Sa', 'Saturday'], ['Su', 'Sunday']];
const TIME = /^([01]?\d|2[0-3]):[0-5]\d$|^24:00$/;

/* A save button with its message; `collect` returns the pairs or throws a
 * message for the person. */
function saver(label, collect) {
  const msg = message();
  const btn = el('button', { type: 'button', class: 'primary', text: label });
  btn.addEventListener('click', async () => {
    let pairs;
    try { pairs = collect(); } catch (e) { msg.show(e.message, 'error'); return; }
    btn.disabled = true;
    msg.show('Saving…', 'busy');
    try {
      const result = await saveChanged(pairs, (s) => msg.show(`Saved. The service restarts (${s} s)…`, 'busy'));
      msg.show({ unchanged: 'Nothing changed: these are the stored settings.', back: 'Saved; the service is running with the new settings.',
        late: 'Saved, but the service has not answered yet.' }[result], result === 'late' ? 'error' : 'ok');
    } catch (e) {
      noteAccess(e);
      msg.show(e.kind === 'access' ? 'Not saved: your account may not change settings (it needs an operator or administrator account).' : `Not saved: ${e.message}`, 'error');
    } finally { btn.disabled = false; }
  });
  return [el('div', { class: 'buttons' }, btn), msg];
}

function scheduleCard(s) {
  const rows = DAYS.map(([d, long]) => {
    const on = el('input', { type: 'checkbox', id: `sch-on-${d}`, checked: s[`Enable${d}`] === '1' });
    const start = el('input', { id: `sch-start-${d}`, value: s[`Start${d}`] || '0:00', size: 5, 'aria-label': `${long} start` });
    const stop = el('input', { id: `sch-stop-${d}`, value: s[`Stop${d}`] || '24:00', size: 5, 'aria-label': `${long} stop` });
    return { d, long, on, start, stop, tr: el('tr', {}, el('td', {}, el('label', { for: `sch-on-${d}`, text: long })), el('td', {}, on), el('td', {}, start), el('td', {}, stop)) };
  });
  const holidays = (s.Holidays || '').replace(/;$/, '').split(',').filter(Boolean).map((h) => {
    const m = /^(\d{2})-(\d{2})-(\d{4})$/.exec(h.trim());
    return m ? `${m[3]}-${m[1]}-${m[2]}` : '';
  }).filter(Boolean);
  const area = el('textarea', { id: 'holidays', rows: 4 });
  area.value = holidays.join('\n');
  const hol = el('div', { class: 'field' }, el('label', { for: 'holidays', text: 'Holidays (one date per line, YYYY-MM-DD)' }), area);
  const [buttons, msg] = saver('Save schedule', () => {
    const pairs = {};
    for (const r of rows) {
      if (!TIME.test(r.start.value.trim()) || !TIME.test(r.stop.value.trim())) throw new Error(`${r.long}: times are H:MM from 0:00 to 24:00.`);
      pairs[`Schedule.Enable${r.d}`] = r.on.checked ? '1' : '0';
      pairs[`Schedule.Start${r.d}`] = r.start.value.trim();
      pairs[`Schedule.Stop${r.d}`] = r.stop.value.trim();
    }
    const dates = area.value.split(/\s+/).filter(Boolean);
    if (dates.length > 50) throw new Error('At most 50 holidays.');
    const out = dates.map((d) => {
      const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(d);
      if (!m || +m[2] < 1 || +m[2] > 12 || +m[3] < 1 || +m[3] > 31) throw new Error(`"${d}" is not a date YYYY-MM-DD.`);
      return `${m[2]}-${m[3]}-${m[1]}`;
    });
    pairs['Schedule.Holidays'] = out.length ? `${out.join(',')};` : '';
    return pairs;
  });
  return section('Counting schedule', el('table', {}, el('thead', {}, el('tr', {}, ...['Day', 'Counting', 'Start', 'Stop'].map((t) => el('th', { text: t })))),
    el('tbody', {}, rows.map((r) => r.tr))), hol, buttons, msg);
}

function triggersCard(counter, regions) {
  const enabled = el('input', { type: 'checkbox', id: 'events-enabled', checked: counter.EventsEnabled === '1' });
  const body = el('tbody', {});
  function addRow(name = regions[0].name, people = 4, secs = 60) {
    if (body.children.length >= 10) return;
    const n = body.children.length + 1;
    const sel = el('select', { 'aria-label': `Trigger ${n} region` }, regions.map((r) => option(r.name, r.name, r.name === name)));
    if (!regions.some((r) => r.name === name)) sel.append(option(name, `${name} (no such region)`, true));
    const tr = el('tr', {}, el('td', {}, sel), el('td', {}, el('input', { type: 'number', min: 1, max: 999, value: people, 'aria-label': `Trigger ${n} people` })),
      el('td', {}, el('input', { type: 'number', min: 0, max: 86400, value: secs, 'aria-label': `Trigger ${n} seconds` })),
      el('td', {}, el('button', { type: 'button', class: 'secondary', text: 'Remove', onclick: () => tr.remove() })));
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
    el('table', {}, el('thead', {}, el('tr', {}, ...['Region', 'People', 'Seconds', ''].map((t) => el('th', { text: t })))), body),
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'secondary', text: 'Add trigger', onclick: () => addRow() })), buttons, msg);
}

function secret(label, id, stored) {
  return field(label, { type: 'password', id, autocomplete: 'new-password', placeholder: stored ? 'unchanged (a password is stored)' : 'none stored' });
}

/* The service keeps send intervals in seconds; the page shows minutes. */
const toMinutes = (s) => String(Math.max(1, Math.round((parseInt(s, 10) || 900) / 60)));
const toSeconds = (m) => String(Math.max(1, parseInt(m, 10) || 15) * 60);

function reportingCard(p) {
  const w = p.WebReportUpload || {}, h = p.Httppost || {};
  const wOn = el('input', { type: 'checkbox', id: 'wr-enabled', checked: w.Enabled === '1' });
  const wUrl = field('Statistics server address', { id: 'wr-url', type: 'url', value: w.Url || '', placeholder: 'https://stats.example.invalid/queue' });
  const wUser = field('User', { id: 'wr-user', value: w.User || '', autocomplete: 'off' });
  const wPass = secret('Password', 'wr-pass', w.Pass === '****');
  const wInt = field('Report interval (minutes)', { id: 'wr-interval', type: 'number', min: 1, max: 1440, value: toMinutes(w.ReportInterval) });
  const wIns = el('input', { type: 'checkbox', id: 'wr-insecure', checked: w.AllowInsecure === '1' });
  const hOn = el('input', { type: 'checkbox', id: 'hp-enabled', checked: h.Enabled === '1' });
  const hUrl = field('Push address', { id: 'hp-url', type: 'url', value: h.Url || '' });
  const hUser = field('User', { id: 'hp-user', value: h.User || '', autocomplete: 'off' });
  const hPass = secret('Password', 'hp-pass', h.Pass === '****');
  const hInt = field('Push every (minutes)', { id: 'hp-samptime', type: 'number', min: 1, max: 1440, value: toMinutes(h.Samptime) });
  const hIns = el('input', { type: 'checkbox', id: 'hp-insecure', checked: h.AllowInsecure === '1' });
  const pingMsg = message();
  const test = el('button', { type: 'button', class: 'secondary', id: 'ping', text: 'Test connection', onclick: async () => {
    let u;
    try { u = new URL(wUrl.input.value); } catch (e) { pingMsg.show('Enter the server address first (http:// or https://).', 'error'); return; }
    pingMsg.show('Testing…', 'busy');
    const pass = wPass.input.value || '****';
    const body = `&protocol=${u.protocol.replace(':', '')}&ip=${encodeURIComponent(u.host)}&url=${encodeURIComponent(u.pathname.replace(/\/$/, ''))}` +
      `&platform=webreport&name=&user=${encodeURIComponent(wUser.input.value)}&pass=${encodeURIComponent(pass)}&insecure=${wIns.checked ? 1 : 0}`;
    try {
      const r = JSON.parse((await post('ping', body, 'operator')).replace(/\t/g, ' '));
      if (r['valid-url'] === false) pingMsg.show(`No statistics server answers there (gateway ${r.gateway ? 'yes' : 'no'}, name resolves ${r.dns ? 'yes' : 'no'}, host answers ${r.ping ? 'yes' : 'no'}).`, 'error');
      else if (!r.webreport) pingMsg.show(`The server answers but is too old (version ${r['required-version']} or newer needed).`, 'error');
      else if (!r.credentials) pingMsg.show('The server answers, but it does not accept this user and password.', 'error');
      else pingMsg.show(r['camera-exist'] ? 'Connection works; the server knows this camera.' : 'Connection works; the server does not know this camera yet.', 'ok');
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
  const name = field('Counter name', { id: 'counter-name-input', value: c.Name || '', maxlength: 99 });
  const speed = field('Convergence speed', { tag: 'select', id: 'conv-speed' }, '1 follows slowly and smoothly, 4 follows fast');
  ['1', '2', '3', '4'].forEach((v) => speed.input.append(option(v, v, v === String(c.ConvSpeed || '2'))));
  const [buttons, msg] = saver('Save', () => {
    const n = name.input.value.trim();
    if (!n || /[&\u0000-\u001f]/.test(n)) throw new Error('The name may not be empty or hold "&" or control characters.');
    return { 'Counter.Name': n, 'Counter.ConvSpeed': speed.input.value };
  });
  return section('Counter', name, speed, buttons, msg);
}

export async function mount(main, ctx) {
  const p = ctx.params, counter = p.Counter || {};
  const regions = readRegions(counter, ctx.total);
  main.append(el('div', { class: 'settings-grid' }, counterCard(counter), scheduleCard(p.Schedule || {}), triggersCard(counter, regions), reportingCard(p)));
}
