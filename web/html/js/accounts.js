/* Accounts (administrators): who may sign in to the camera and at what
 * level — viewers look, operators also change settings, administrators also
 * manage accounts and anonymous mode. Changes go through the camera's
 * account program; passwords travel only in request bodies. */
import { getJson, post } from './api.js';
import { el, field, message, option, section } from './ui.js';

const LEVELS = [['viewer', 'Viewer'], ['operator', 'Operator'], ['admin', 'Administrator']];
const NAME = /^[A-Za-z0-9_.-]{1,32}$/;

/* The pairs of a form as a request body ("&user=...&pwd=..."). */
const body = (pairs) => Object.entries(pairs).map(([k, v]) => `&${k}=${encodeURIComponent(v)}`).join('');

async function change(page, pairs) {
  const text = (await post(page, body(pairs), 'admin')).trim();
  if (text !== 'OK') throw new Error(text.replace(/^Error:\s*/, ''));
}

function passwordProblem(p) {
  if (p.length < 8 || p.length > 128) return 'A password has 8 to 128 characters.';
  if (/[&:\u0000-\u001f]/.test(p)) return 'A password may not hold "&", ":" or control characters.';
  return null;
}

export async function mount(main) {
  const msg = message();
  const list = el('div', { class: 'table-scroll', tabindex: 0 });

  async function load() {
    const { accounts = [] } = await getJson('accounts.json', '', 'admin');
    list.replaceChildren(el('table', { id: 'accounts-table' }, el('caption', { text: 'Accounts of this camera' }),
      el('thead', {}, el('tr', {}, ...['Account', 'Level', 'Action'].map((t) => el('th', { scope: 'col', text: t })))),
      el('tbody', {}, accounts.map((a) => {
        const level = el('select', { 'aria-label': `Level of ${a.user}`, disabled: a.you, 'data-write': true },
          LEVELS.map(([v, t]) => option(v, t, v === a.level)));
        level.addEventListener('change', async () => {
          try { await change('account-update', { user: a.user, level: level.value }); msg.show(`${a.user} is now ${level.value}.`, 'ok'); } catch (e) { msg.show(`Not changed: ${e.message}`, 'error'); }
          load();
        });
        const remove = el('button', { type: 'button', class: 'danger', text: 'Remove', 'aria-label': `Remove ${a.user}`, disabled: a.you, 'data-write': true,
          onclick: async () => {
            if (!window.confirm(`Remove the account ${a.user}? It can no longer sign in.`)) return;
            try { await change('account-remove', { user: a.user }); msg.show(`${a.user} removed.`, 'ok'); } catch (e) { msg.show(`Not removed: ${e.message}`, 'error'); }
            load();
          } });
        return el('tr', { 'data-account': a.user }, el('td', { text: a.you ? `${a.user} (you)` : a.user }), el('td', {}, level), el('td', {}, remove));
      }))));
  }

  const user = field('Account name', { id: 'account-user', autocomplete: 'off', maxlength: 32, 'data-write': true }, 'Letters, digits, "_", "-" and "."');
  const pwd = field('Password', { id: 'account-pwd', type: 'password', autocomplete: 'new-password', 'data-write': true }, '8 to 128 characters');
  const level = field('Level', { tag: 'select', id: 'account-level', 'data-write': true });
  LEVELS.forEach(([v, t]) => level.input.append(option(v, t, v === 'viewer')));
  user.input.addEventListener('input', () => user.problem(user.input.value && !NAME.test(user.input.value) ? 'Only letters, digits, "_", "-" and "." (at most 32).' : null));
  pwd.input.addEventListener('input', () => pwd.problem(pwd.input.value ? passwordProblem(pwd.input.value) : null));
  const addMsg = message();
  const add = el('button', { type: 'button', class: 'primary', id: 'account-add', text: 'Add account', 'data-write': true, onclick: async () => {
    const okName = user.problem(NAME.test(user.input.value) ? null : 'Enter a name of letters, digits, "_", "-" and "." (at most 32).');
    const okPwd = pwd.problem(passwordProblem(pwd.input.value));
    if (!okName || !okPwd) { addMsg.show('Not added: correct the fields marked.', 'error'); return; }
    try {
      await change('account-add', { user: user.input.value, pwd: pwd.input.value, level: level.input.value });
      addMsg.show(`${user.input.value} can sign in now.`, 'ok');
      user.input.value = ''; pwd.input.value = '';
      await load();
    } catch (e) { addMsg.show(`Not added: ${e.message}`, 'error'); }
  } });
  main.append(el('div', { class: 'settings-grid' },
    section('Accounts', el('p', { class: 'hint', text: 'A viewer looks only; an operator also changes settings, regions and calibration and does the maintenance; an administrator also manages accounts and anonymous mode.' }), list, msg),
    section('Add an account', user, pwd, level, el('div', { class: 'buttons' }, add), addMsg)));
  try { await load(); } catch (e) { msg.show(`The accounts cannot be read: ${e.message}`, 'error'); }
}
