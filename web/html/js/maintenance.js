/* Maintenance: configuration backup, copy and restore, the service's log
 * and the log bundle, restart and reboot, factory defaults, deleting the
 * statistics, and anonymous mode for administrators. Every action says
 * plainly whether it worked and, when refused, which account it needs; the
 * ones that restart the service show their progress until it answers again
 * and then refresh what changed. */
import { forgetParams, getBlob, getText, post, waitForService } from './api.js';
import { refreshHeader } from './app.js';
import { download, el, message, noteAccess, section } from './ui.js';

/* write: the action changes the camera (disabled for viewers). */
function action(label, cls, run, confirmText, write = true) {
  const msg = message();
  const btn = el('button', { type: 'button', class: cls, text: label, 'data-write': write ? true : undefined });
  btn.addEventListener('click', async () => {
    if (confirmText && !window.confirm(confirmText)) return;
    btn.disabled = true;
    msg.show('Working…', 'busy');
    try {
      msg.show(await run(msg), 'ok');
    } catch (e) {
      noteAccess(e);
      msg.show(e.message, 'error');
    } finally { btn.disabled = false; }
  });
  return el('div', { class: 'action' }, btn, msg);
}

/* Anonymous-mode pages answer JSON with "VX_OK" or "VX_FAIL" and a message. */
async function anon(page, body, done) {
  const text = await post(page, body, 'admin');
  if (!text.includes('VX_OK')) {
    let why = '';
    try { why = JSON.parse(text).message || ''; } catch (e) { /* plain text */ }
    throw new Error(`The camera could not do it${why ? `: ${why}` : '.'}`);
  }
  return done;
}

function serial(ctx) { return ctx.params.Static?.Serial || 'camera'; }

async function restarted(msg, what) {
  const back = await waitForService((s) => msg.show(`${what} (${s} s)…`, 'busy'), 300000);
  forgetParams();
  if (back) await refreshHeader(true);
  return back ? 'The service is running again.' : 'The camera has not answered yet; try reloading the page later.';
}

function restoreCard() {
  const msg = message();
  const file = el('input', { type: 'file', id: 'restore-file', accept: '.tar.gz,.tgz,application/gzip', 'data-write': true });
  const btn = el('button', { type: 'button', class: 'primary', text: 'Restore', 'data-write': true, onclick: async () => {
    if (!file.files.length) { msg.show('Choose a backup file first.', 'error'); return; }
    const form = new FormData();
    form.append('file', file.files[0]);
    btn.disabled = true;
    msg.show('Uploading…', 'busy');
    try {
      const resp = await fetch('restore_backup.cgi', { method: 'POST', body: form, credentials: 'same-origin' });
      if (resp.status === 401 || resp.status === 403) throw Object.assign(new Error('Not restored: your account may not restore (it needs an operator or administrator account).'), { kind: 'access' });
      const text = new DOMParser().parseFromString(await resp.text(), 'text/html').body.textContent.trim();
      if (!resp.ok) { msg.show(text || `The camera answered HTTP ${resp.status}.`, 'error'); return; }
      /* The service restarts with the restored values: wait until it
       * answers again, then show them. */
      msg.show(`${text ? `${text} ` : ''}The service restarts with the restored settings…`, 'busy');
      msg.show(await restarted(msg, 'Restored; the service restarts'), 'ok');
    } catch (e) { noteAccess(e); msg.show(e.message, 'error'); } finally { btn.disabled = false; }
  } });
  return section('Restore a configuration', el('div', { class: 'field' }, el('label', { for: 'restore-file', text: 'Backup file (.tar.gz)' }), file),
    el('div', { class: 'buttons' }, btn), msg);
}

export async function mount(main, ctx) {
  const logBox = el('pre', { class: 'log', hidden: true, tabindex: 0 });
  main.append(el('div', { class: 'settings-grid' },
    section('Configuration',
      el('p', { class: 'hint', text: 'A backup restores this camera; a copy configures another camera (without this camera\'s passwords).' }),
      action('Download backup', 'secondary', async () => { download(await getBlob('backup_params', '', 'operator'), `queue-${serial(ctx)}-params.tar.gz`); return 'Backup downloaded (without the passwords).'; }),
      action('Download backup with passwords', 'secondary', async () => { download(await getBlob('backup_params', '&passwords=1', 'operator'), `queue-${serial(ctx)}-params.tar.gz`); return 'Backup with the passwords downloaded: keep the file safe.'; }),
      action('Download copy for another camera', 'secondary', async () => { download(await getBlob('copy_params', '', 'operator'), `queue-${serial(ctx)}-params-copy.tar.gz`); return 'Copy downloaded.'; }),
      action('Factory defaults', 'danger', async (msg) => { await post('factory-defaults', ''); return restarted(msg, 'Defaults loaded; the service restarts'); },
        'Reset every setting of the service to its factory default? Passwords are deleted.')),
    restoreCard(),
    section('Logs',
      action('Show the log', 'secondary', async () => { logBox.textContent = await getText('show-logs', '', 'operator'); logBox.hidden = false; return 'Log loaded.'; }),
      logBox,
      action('Download the log bundle', 'secondary', async () => { download(await getBlob('generate-logs', '', 'operator'), `queue-${serial(ctx)}-logs.tgz`); return 'Log bundle downloaded.'; })),
    section('Service and camera',
      action('Restart the service', 'secondary', async (msg) => { await post('restart', ''); return restarted(msg, 'The service restarts'); }),
      action('Reboot the camera', 'danger', async (msg) => { await post('reboot', ''); return restarted(msg, 'The camera reboots'); }, 'Reboot the camera now?'),
      action('Delete all statistics', 'danger', async () => { await post('clear-data', ''); return 'All stored statistics were deleted.'; },
        'Delete all stored statistics of this camera? This cannot be undone.')),
    !ctx.admin ? null : section('Anonymous mode (administrators)',
      el('p', { class: 'hint', text: `Anonymous mode hides camera pictures; the hard mode also locks out the other administrator accounts. Now: ${ctx.anonymous ? 'on' : 'off'}.` }),
      action('Switch on', 'danger', () => anon('anonymize', '&type=soft', 'Anonymous mode is on.'), 'Hide camera pictures from now on?'),
      action('Switch on and lock other administrators', 'danger', () => anon('anonymize', '&type=hard', 'Anonymous mode is on; the other administrators are locked out.'),
        'Hide camera pictures and lock out every other administrator account?'),
      action('Switch off', 'secondary', () => anon('anonymize_reset', '', 'Anonymous mode is off.')))));
}
