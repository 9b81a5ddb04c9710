// The web interface in a real browser against a demo camera running the
// synthetic queue scene: the live page, the charts, drawing and saving a
// region (strokes, typed lists, unsaved work), the schedule, queue events,
// accounts, what a viewer may touch, and every page on a phone checked by
// axe-core. Any script or console error fails the suite. Screenshots of
// every page land in BUILD/screenshots.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ACCOUNTS, BUILD, Camera, SHOTS, SOURCE } from './camera.mjs';

const camera = new Camera();
/* The camera ran on the days before the suite and was stopped for one hour:
 * 12:00 UTC two days ago. */
const HOLE = (Math.floor(Date.now() / 86400000) - 2) * 86400 + 12 * 3600;
const HOLE_DAY = new Date(HOLE * 1000).toISOString().slice(0, 10).replace(/-/g, '');
let admin, operator, viewer;
const pageErrors = [];
const VIEWS = ['live', 'statistics', 'events', 'regions', 'calibration', 'settings', 'maintenance', 'accounts'];
const AXE = fs.readFileSync(path.join(SOURCE, 'node_modules/axe-core/axe.min.js'), 'utf8');

async function open(context, view) {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(`${view}: ${e.message}`));
  /* Every console error counts but the browser's notes of a 503 (the camera
   * answers 503 while its service restarts after a save, and the pages wait
   * for it by asking again) and of a 400 to a write (the camera refusing a
   * value, which the page shows as the reason). */
  page.on('console', (m) => {
    const expected = /status of 503 /.test(m.text()) ||
      (/status of 400 /.test(m.text()) && /apioperator\.cgi\?setparams$/.test(m.location().url));
    if (m.type() === 'error' && !expected) pageErrors.push(`${view}: console: ${m.text()} (${m.location().url})`);
  });
  await page.goto(`${camera.base}index.html#${view}`);
  await page.waitForSelector('main#view > :not(.loading):not(h1)');
  return page;
}

/* The writes of the camera's service restart it; wait until it answers. */
async function setParams(pairs) {
  const r = await camera.api(`setparams${pairs}`, 'apioperator.cgi');
  assert.equal(r.text.trim(), 'OK');
  await new Promise((res) => setTimeout(res, 3000));
  await camera.waitForService(120000);
}

function roiCells(roi, region) {
  return roi.split(';')[region].split(',').slice(3).join(',');
}

before(async () => {
  await camera.start({ historyHole: HOLE });
  admin = await camera.browser(ACCOUNTS.admin);
  operator = await camera.browser(ACCOUNTS.operator);
  viewer = await camera.browser(ACCOUNTS.viewer);
});

after(async () => {
  await admin?.close();
  await operator?.close();
  await viewer?.close();
  await camera.stop();
});

describe('web interface', { concurrency: false }, () => {
  test('live page shows three regions whose numbers change', async () => {
    const page = await open(admin, 'live');
    /* A fresh camera stores its first people minute up to a minute after it
     * starts, and a loaded machine (the suite runs in parallel) takes longer. */
    await page.waitForSelector('[data-people="3"]', { timeout: 150000 });
    const names = await page.locator('.region-card .region-name').allTextContents();
    assert.deepEqual(names, ['Checkout 1', 'Checkout 2', 'Checkout 3']);
    const read = () => page.locator('.region-card .num').allTextContents();
    await page.waitForFunction(() => [...document.querySelectorAll('.region-card .num')].every((e) => /^\d+$/.test(e.textContent)));
    const first = (await read()).join(' ');
    let changed = false;
    for (let i = 0; i < 40 && !changed; i++) {
      await page.waitForTimeout(1500);
      changed = (await read()).join(' ') !== first;
    }
    assert.ok(changed, `the people counts stayed at ${first}`);
    assert.match(await page.locator('#state').textContent(), /Running|Outside schedule|Night mode|Disabled/);
    await page.waitForSelector('#restarts td:has-text("running now")');
    assert.match(await page.textContent('.updated'), /^Camera time \d{2}:\d{2}:\d{2} [A-Z][A-Za-z0-9+-]*, \d{4}-\d{2}-\d{2}$/);
    await page.screenshot({ path: path.join(SHOTS, 'live.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'live-phone.png'), fullPage: true });
    await page.close();
  });

  test('statistics draw the day from the camera data and an export downloads', async () => {
    const page = await open(admin, 'statistics');
    for (const id of ['chart-day', 'chart-people']) {
      await page.waitForSelector(`#${id} canvas`, { timeout: 20000 });
      assert.ok(Number(await page.locator(`#${id}`).getAttribute('data-points')) > 0, `${id} has no points`);
    }
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-export="export-csv-people"]')]);
    const file = await download.path();
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text.split('\n')[0], /^Interval start,Interval stop,Camera serial number,Name,People in Checkout 1/);
    assert.ok(text.trim().split('\n').length > 1, 'the export holds no rows');
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(SHOTS, 'statistics.png'), fullPage: true });
    await page.close();
  });

  test('an hour the camera was stopped is a gap in the charts, not a zero', async () => {
    const page = await open(admin, 'statistics');
    await page.waitForSelector('#chart-people canvas', { timeout: 20000 });
    assert.ok(await page.locator(`#stats-day option[value="${HOLE_DAY}"]`).count(), `the stopped day ${HOLE_DAY} is not offered`);
    await page.selectOption('#stats-day', HOLE_DAY);
    /* The hour holds 12 five-minute people rows and 4 quarters; every other
     * row of the day has its records (one person, quiet minutes). */
    await page.waitForFunction(() => document.querySelector('#chart-people')?.dataset.gaps === '12', null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('#chart-day')?.dataset.gaps === '4', null, { timeout: 20000 });
    const today = await page.locator('#stats-day option').first().getAttribute('value');
    await page.selectOption('#stats-day', today);
    /* Today began before the camera did, and its last row has not ended. */
    await page.waitForFunction(() => Number(document.querySelector('#chart-people')?.dataset.gaps) >= 1, null, { timeout: 20000 });
    await page.close();
  });

  test('a region drawn with the mouse is saved and comes back after the restart; a rename reaches the trigger', async () => {
    const page = await open(admin, 'regions');
    await page.click('[data-region="3"]');
    await page.click('text=Clear this region');
    await page.click('[data-tool="draw"]');
    const box = await page.locator('#editor-canvas').boundingBox();
    const cell = box.width / 40; // 40 cells across at any display size
    const at = (x, y) => [box.x + (x + 0.5) * cell, box.y + (y + 0.5) * cell];
    await page.mouse.move(...at(4, 3));
    await page.mouse.down();
    for (let x = 5; x <= 9; x++) await page.mouse.move(...at(x, 3), { steps: 2 });
    await page.mouse.move(...at(9, 4), { steps: 2 });
    await page.mouse.up();
    assert.equal(await page.inputValue('#region-cells'), '124-129,169');
    await page.fill('#region-name', 'Returns desk');
    await page.screenshot({ path: path.join(SHOTS, 'regions.png'), fullPage: true });
    // The first region has the queue trigger: renaming it renames the trigger.
    await page.click('[data-region="1"]');
    await page.fill('#region-name', 'Express lane');
    const before = await camera.api('status.json');
    assert.equal(before.status, 200);
    await page.click('#save-regions');
    await page.waitForSelector('.msg.ok:has-text("running with the new regions")', { timeout: 120000 });
    const params = JSON.parse((await camera.api('params.json')).text);
    assert.equal(roiCells(params.Counter.Roi, 2), '124-129,169');
    assert.equal(Buffer.from(params.Counter.Roi.split(';')[2].split(',')[0], 'base64').toString(), 'Returns desk');
    assert.match(params.Counter.HeatLimits, /^Express lane,\d+,\d+;Checkout 2,\d+,\d+;Returns desk,\d+,\d+;$/);
    assert.match(params.Counter.PeopleLimits, /^Express lane,[\d,]+;Checkout 2,[\d,]+;Returns desk,[\d,]+;$/);
    assert.equal(params.Counter.Events, 'Express lane,4,60;');
    const log = fs.readFileSync(path.join(camera.root, 'var/log/messages'), 'utf8');
    assert.match(log, /Parameters updated, restarting/);
    await page.reload();
    await page.waitForSelector('#region-cells');
    await page.click('[data-region="3"]');
    assert.equal(await page.inputValue('#region-cells'), '124-129,169');
    await page.close();
  });

  test('a fast mouse stroke paints every cell it crosses; a typed bad cell list leaves the region as it was', async () => {
    const page = await open(admin, 'regions');
    await page.click('[data-region="2"]');
    await page.click('text=Clear this region');
    await page.click('[data-tool="draw"]');
    const box = await page.locator('#editor-canvas').boundingBox();
    const cell = box.width / 40;
    const at = (x, y) => [box.x + (x + 0.5) * cell, box.y + (y + 0.5) * cell];
    // One jump from each end to the other: the browser sees two points only.
    await page.mouse.move(...at(2, 20));
    await page.mouse.down();
    await page.mouse.move(...at(25, 20), { steps: 1 });
    await page.mouse.move(...at(25, 23), { steps: 1 });
    await page.mouse.up();
    assert.equal(await page.inputValue('#region-cells'), '802-825,865,905,945');
    // Leaving the section with the stroke unsaved asks first; saying no stays.
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await page.click('nav.tabs a[data-view="statistics"]');
    await page.waitForTimeout(300);
    assert.match(asked, /not saved/);
    assert.match(page.url(), /#regions$/);
    await page.click('text=Undo changes');

    await page.click('[data-region="1"]');
    const cellsBefore = await page.inputValue('#region-cells');
    await page.waitForTimeout(800); // the coverage chips follow the drawing after 300 ms
    const countOf = async () => /(\d+) cells/.exec(await page.textContent('[data-coverage="1"]'))[1];
    const countBefore = await countOf();
    const roiBefore = JSON.parse((await camera.api('params.json')).text).Counter.Roi;
    await page.fill('#region-cells', '5000-6000, abc');
    await page.waitForSelector('#region-cells-error:not([hidden])');
    assert.match(await page.textContent('#region-cells-error'), /cells run from 0 to 1199/);
    await page.press('#region-cells', 'Tab');
    await page.waitForTimeout(600);
    assert.equal(await countOf(), countBefore, 'the bad list changed the drawing');
    await page.click('#save-regions');
    await page.waitForSelector('.msg.error:has-text("Correct the list first")');
    await page.click('[data-region="2"]');
    await page.click('[data-region="1"]');
    assert.equal(await page.inputValue('#region-cells'), cellsBefore, 'the region changed after a bad list');
    assert.equal(JSON.parse((await camera.api('params.json')).text).Counter.Roi, roiBefore);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload();
    await page.waitForSelector('#editor-canvas');
    assert.equal(await page.inputValue('#editor-zoom'), '2', 'a phone gets the zoomed editor');
    const phoneCell = (await page.locator('#editor-canvas').boundingBox()).width / 40;
    assert.ok(phoneCell >= 16, `a cell is ${phoneCell} px wide on a phone`);
    await page.screenshot({ path: path.join(SHOTS, 'regions-phone.png'), fullPage: true });
    await page.close();
  });

  test('the queue events section lists an event raised by a trigger', async () => {
    // One person for two seconds: the synthetic queue raises it at once (before
    // the schedule test below, whose schedule may leave today out).
    const first = JSON.parse((await camera.api('params.json')).text).Counter.HeatLimits.split(',')[0];
    await setParams(`&Counter.EventsEnabled=1&Counter.Events=${encodeURIComponent(`${first},1,2;`)}`);
    let listed = [];
    for (let i = 0; i < 60 && !listed.length; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      listed = JSON.parse((await camera.api('events.json')).text).events;
    }
    if (!listed.length) {
      /* Rare in the whole suite and never seen alone: say what the service did. */
      const log = fs.readFileSync(path.join(camera.root, 'var/log/viru.log'), 'utf8').split('\n').filter((l) => !l.startsWith('fps'));
      const status = (await camera.api('status.json')).text;
      assert.fail(`no trigger fired; status ${status}; the service's last lines:\n${log.slice(-40).join('\n')}`);
    }
    const page = await open(viewer, 'events');
    await page.waitForSelector('#events-table tbody tr[data-event="1"]');
    const row = await page.locator('#events-table tbody tr[data-event="1"]').first().locator('td').allTextContents();
    assert.equal(row[0], first);
    assert.match(row[1], /^1 person for 2 s$/);
    assert.match(row[2], /^\d{2}:\d{2}:\d{2}$/);
    assert.match(row[3], /^\d{2}:\d{2}:\d{2}$/);
    await page.screenshot({ path: path.join(SHOTS, 'events.png'), fullPage: true });
    await page.close();
  });

  test('an operator saves the counting schedule and holidays', async () => {
    const page = await open(operator, 'settings');
    await page.fill('#sch-start-Mo', '8:00');
    await page.fill('#sch-stop-Mo', '20:30');
    await page.uncheck('#sch-on-Su');
    await page.fill('#holidays', '2030-12-24\n2026-02-30\n2030-12-25');
    await page.fill('#sch-stop-Tu', '25:00');
    await page.fill('#sch-start-Fr', '20:00');
    await page.fill('#sch-stop-Fr', '8:00');
    assert.match(await page.textContent('#sch-note-Fr'), /Overnight: counts 0:00–8:00 and 20:00–24:00/);
    assert.match(await page.textContent('#holidays-error'), /2026-02-30 does not exist/);
    const stored = JSON.parse((await camera.api('params.json')).text).Schedule.Holidays;
    await page.click('text=Save schedule');
    await page.waitForSelector('.msg.error:has-text("Tuesday, Holidays")');
    assert.match(await page.textContent('#sch-error-Tu'), /H:MM/);
    /* A day's problem shows inside the card, not in a column scrolled out of sight. */
    const inSight = await page.$eval('#sch-error-Tu', (e) => {
      const a = e.getBoundingClientRect(), b = e.closest('.table-scroll').getBoundingClientRect();
      return a.width > 0 && a.left >= b.left && a.right <= b.right + 1;
    });
    assert.ok(inSight, "Tuesday's problem lies outside the card");
    assert.equal(JSON.parse((await camera.api('params.json')).text).Schedule.Holidays, stored, 'a refused schedule was written');
    /* What the form would not catch the camera refuses, whole, with its reason. */
    const refused = await page.evaluate(async () => {
      const api = await import('./js/api.js');
      return api.setParams({ 'Counter.Name': 'Never', 'Counter.ConvSpeed': 9 }).then(() => 'saved', (e) => `${e.kind}: ${e.message}`);
    });
    assert.equal(refused, 'refused: Counter.ConvSpeed must be 1, 2, 3 or 4; nothing was written');
    await page.fill('#sch-stop-Tu', '24:00');
    await page.fill('#holidays', '2030-12-24\n2030-12-25');
    await page.fill('#sch-start-Fr', '0:00');
    await page.fill('#sch-stop-Fr', '24:00');
    await page.click('text=Save schedule');
    await page.waitForSelector('.msg.ok:has-text("running with the new settings")', { timeout: 120000 });
    const s = JSON.parse((await camera.api('params.json')).text).Schedule;
    assert.deepEqual([s.StartMo, s.StopMo, s.EnableSu, s.EnableMo, s.Holidays], ['8:00', '20:30', '0', '1', '12-24-2030,12-25-2030;']);
    await page.close();
  });

  test('an account added in the accounts section can sign in at its level', async () => {
    const page = await open(admin, 'accounts');
    await page.waitForSelector('#accounts-table tr[data-account="boss"]');
    await page.fill('#account-user', 'newcomer');
    await page.fill('#account-pwd', 'short');
    await page.click('#account-add');
    await page.waitForSelector('#account-pwd-error:not([hidden])');
    await page.fill('#account-pwd', 'New;comer "pass" 1');
    await page.selectOption('#account-level', 'operator');
    await page.click('#account-add');
    await page.waitForSelector('#accounts-table tr[data-account="newcomer"]');
    const me = await camera.api('whoami.json', 'api.cgi', { username: 'newcomer', password: 'New;comer "pass" 1' });
    assert.equal(me.status, 200);
    assert.deepEqual(JSON.parse(me.text), { user: 'newcomer', level: 'operator' });
    // The signed-in administrator cannot remove or demote itself.
    assert.equal(await page.locator('#accounts-table tr[data-account="boss"] button').isDisabled(), true);
    await page.screenshot({ path: path.join(SHOTS, 'accounts.png'), fullPage: true });
    const log = fs.readFileSync(path.join(camera.root, 'var/log/messages'), 'utf8') + fs.readFileSync(path.join(camera.root, 'var/log/nginx/access.log'), 'utf8');
    assert.ok(!log.includes('comer "pass"') && !log.includes('comer%20%22pass'), 'the password reached a log');
    await page.close();
  });

  test('a viewer gets a read-only interface: no enabled write control, no connection test', async () => {
    const roiBefore = JSON.parse((await camera.api('params.json')).text).Counter.Roi;
    for (const view of VIEWS.filter((v) => v !== 'accounts')) {
      const page = await open(viewer, view);
      await page.waitForTimeout(500);
      const enabled = await page.evaluate(() => [...document.querySelectorAll('[data-write], button.primary, button.danger')]
        .filter((e) => !e.disabled).map((e) => e.textContent || e.id || e.outerHTML.slice(0, 60)));
      assert.deepEqual(enabled, [], `${view}: enabled write controls`);
      if (view === 'settings') assert.equal(await page.isDisabled('#ping'), true);
      if (view === 'regions') {
        const box = await page.locator('#editor-canvas').boundingBox();
        await page.mouse.click(box.x + box.width / 80, box.y + box.width / 80);
      }
      assert.match(await page.locator('#banner').textContent(), /viewer.*operator or administrator/);
      assert.equal(await page.isVisible('nav.tabs a[data-view="accounts"]'), false);
      await page.screenshot({ path: path.join(SHOTS, `${view}-viewer.png`), fullPage: true });
      await page.close();
    }
    assert.equal(JSON.parse((await camera.api('params.json')).text).Counter.Roi, roiBefore);
    const op = await open(operator, 'maintenance');
    assert.equal(await op.isVisible('text=Anonymous mode'), false, 'an operator sees the administration');
    assert.equal(await op.isVisible('nav.tabs a[data-view="accounts"]'), false);
    await op.close();
  });

  test('every page on a phone: no horizontal overflow, one h1, no serious axe finding, as administrator and viewer', async () => {
    for (const [who, context] of [['admin', admin], ['viewer', viewer]]) {
      for (const view of VIEWS.filter((v) => who === 'admin' || v !== 'accounts')) {
        const page = await open(context, view);
        await page.setViewportSize({ width: 390, height: 844 });
        await page.waitForTimeout(1200);
        const { overflow, h1 } = await page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          h1: document.querySelectorAll('h1').length,
        }));
        assert.equal(overflow, 0, `${who} ${view}: ${overflow} px wider than the phone`);
        assert.equal(h1, 1, `${who} ${view}: ${h1} h1`);
        await page.addScriptTag({ content: AXE });
        const found = await page.evaluate(async () => (await window.axe.run(document)).violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`));
        assert.deepEqual(found, [], `${who} ${view}`);
        await page.screenshot({ path: path.join(SHOTS, `${view}-${who}-phone.png`), fullPage: true });
        await page.setViewportSize({ width: 1366, height: 768 });
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(SHOTS, `${view}-${who}.png`), fullPage: true });
        await page.close();
      }
    }
  });

  test('no page wrote a script or console error', () => {
    assert.deepEqual(pageErrors, []);
  });

  test('the connection test names a wrong password and a closed port; an address with a trailing slash uploads', async () => {
    /* A statistics server of this build with folder "shop", reading the
     * camera's enciphered documents with the camera's key. */
    const program = path.join(BUILD, 'statsvault/statsvault'), dir = fs.mkdtempSync(path.join(camera.dir, 'stats-'));
    const db = path.join(dir, 'stats.db'), ready = path.join(dir, 'port');
    assert.equal(spawnSync(program, ['folder', 'add', 'shop', '--db', db], { input: 'shop-pass\n' }).status, 0);
    const server = spawn(program, ['serve', '--db', db, '--port', '0', '--ready-file', ready,
      '--key', path.join(camera.root, 'usr/local/packages/viru/cipher.key')], { stdio: 'ignore' });
    try {
      for (let i = 0; i < 100 && !fs.existsSync(ready); i++) await new Promise((r) => setTimeout(r, 100));
      const stats = `http://127.0.0.1:${fs.readFileSync(ready, 'utf8').trim()}`;
      const closed = await new Promise((resolve) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); }); });
      const page = await open(operator, 'settings');
      const check = async (url, pass, expected) => {
        await page.fill('#wr-url', url);
        await page.fill('#wr-user', 'shop');
        await page.fill('#wr-pass', pass);
        await page.click('#ping');
        const msg = 'fieldset:has(#ping) > p.msg';
        await page.waitForFunction((sel) => !/^(Testing|$)/.test(document.querySelector(sel).textContent), msg, { timeout: 30000 });
        assert.match(await page.textContent(msg), expected, `${url} ${pass}`);
      };
      await check(`${stats}/`, 'shop-pass', /^Connection works/);
      await check(stats, 'wrong-pass', /unknown folder or wrong password/);
      await check(`http://127.0.0.1:${closed}`, 'shop-pass', /Nothing listens at 127\.0\.0\.1:\d+ \(connection refused\)/);
      await page.screenshot({ path: path.join(SHOTS, 'settings-connection-test.png'), fullPage: true });
      await page.close();

      /* Saved with its trailing slash, it is stored without one and uploads. */
      await setParams(`&WebReportUpload.Enabled=1&WebReportUpload.Url=${encodeURIComponent(`${stats}/`)}&WebReportUpload.User=shop` +
        '&WebReportUpload.Pass=shop-pass&WebReportUpload.ReportInterval=60');
      assert.equal(JSON.parse((await camera.api('params.json')).text).WebReportUpload.Url, stats);
      const auth = { Authorization: `Basic ${Buffer.from('shop:shop-pass').toString('base64')}` };
      let cameras = [];
      for (let i = 0; i < 90 && !cameras.some((c) => c.last_saved); i++) {
        await new Promise((r) => setTimeout(r, 2000));
        cameras = (await (await fetch(`${stats}/read/cameras`, { headers: auth })).json()).cameras || [];
      }
      assert.ok(cameras.some((c) => c.last_saved), `no upload reached the server: ${JSON.stringify(cameras)}`);
      const health = JSON.parse((await camera.api('uploads.json')).text).reporters.find((r) => r.name === 'Webreport');
      assert.ok(health && health.last_success > 0 && !health.failing, JSON.stringify(health));
      const live = await open(viewer, 'live');
      await live.waitForSelector('#uploads tr[data-reporter="Webreport"] td[data-field="success"]');
      assert.doesNotMatch(await live.textContent('#uploads tr[data-reporter="Webreport"] td[data-field="success"]'), /not yet/);
      await live.screenshot({ path: path.join(SHOTS, 'live-uploads.png'), fullPage: true });
      await live.close();
      assert.deepEqual(pageErrors, []);
    } finally {
      server.kill('SIGTERM');
    }
  });
});
