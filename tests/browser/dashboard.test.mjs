// statsvault's dashboard in a real browser: a statistics server of this
// build with a folder and a manager account; camera "Front" uploads every 2
// seconds throughout, camera "Back" uploads a few times and stops. The
// manager signs in, sees Front fresh and Back going late, opens Front's area
// charts and the folder's daily totals, and downloads a CSV of minutes.
// A screenshot lands in BUILD/screenshots/dashboard.png.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { BUILD, SHOTS } from './camera.mjs';

const PROGRAM = path.join(BUILD, 'statsvault/statsvault');
const FOLDER = 'shop', FOLDER_PASSWORD = 'folder-upload-pass', MANAGER = 'ann', MANAGER_PASSWORD = 'ann-reads-only';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'statsvault-dashboard-'));
const db = path.join(dir, 'stats.db');
let server, base, context, uploads = [];

function command(args, input) {
  const r = spawnSync(PROGRAM, [...args, '--db', db], { input: `${input}\n`, encoding: 'utf8' });
  assert.equal(r.status, 0, `statsvault ${args.join(' ')}: ${r.stderr}`);
}

/* A camera's report document, plain JSON (the server reads bodies without
 * "encrypted=true" as they are): the last few minutes of three areas. */
function document(mac, name) {
  const now = Math.floor(Date.now() / 1000), minute = now - (now % 60);
  const areas = ['Queue 1', 'Queue 2', 'Queue 3'];
  const data = areas.map((_, a) => [0, 1, 2, 3].map((k) => [minute - 60 * k, (k + a) % 4]));
  return JSON.stringify({
    protocol: 1, folder_identifier: FOLDER, folder_password: FOLDER_PASSWORD, reporter_name: name, device_mac: mac,
    timezone: 'CET-1CEST,M3.5.0,M10.5.0/3', utc_offset: 3600, product: 'viru', queue_areas: areas,
    queue_upper_limit: [8, 8, 8], queue_lower_limit: [3, 3, 3], data_struct: ['cnttime', 'people_in_queue'],
    utc_time_start: minute - 180, utc_time_end: minute, data,
  });
}

async function upload(mac, name) {
  const r = await fetch(`${base}/api/?method=queue.add`, { method: 'POST', body: document(mac, name) });
  assert.equal(await r.text(), 'ok');
}

before(async () => {
  command(['folder', 'add', FOLDER], FOLDER_PASSWORD);
  command(['account', 'add', FOLDER, MANAGER, 'manager'], MANAGER_PASSWORD);
  const ready = path.join(dir, 'port');
  server = spawn(PROGRAM, ['serve', '--db', db, '--port', '0', '--ready-file', ready], { stdio: ['ignore', 'ignore', 'inherit'] });
  for (let i = 0; i < 100 && !fs.existsSync(ready); i++) await new Promise((r) => setTimeout(r, 100));
  base = `http://127.0.0.1:${fs.readFileSync(ready, 'utf8').trim()}`;
  /* Front uploads every 2 seconds, Back three times, then no more. */
  let backLeft = 3;
  await upload('CAM-FRONT', 'Front');
  await upload('CAM-BACK', 'Back');
  uploads.push(setInterval(() => {
    upload('CAM-FRONT', 'Front').catch(() => {});
    if (backLeft-- > 0) upload('CAM-BACK', 'Back').catch(() => {});
  }, 2000));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VIRU_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1360, height: 900 }, acceptDownloads: true,
  });
});

after(async () => {
  uploads.forEach(clearInterval);
  await context?.close();
  server?.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
});

describe('statsvault dashboard', { concurrency: false }, () => {
  test('a manager signs in and sees the cameras, their charts and totals, and downloads a CSV', async () => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${base}/`);
    assert.match(page.url(), /\/dashboard\/$/);

    await page.fill('#user', `${MANAGER}@${FOLDER}`);
    await page.fill('#password', 'not the password');
    await page.click('#signin-form button[type="submit"]');
    await page.waitForSelector('#signin-error:text("wrong password")');

    await page.fill('#user', `${MANAGER}@${FOLDER}`);
    await page.fill('#password', MANAGER_PASSWORD);
    await page.click('#signin-form button[type="submit"]');
    await page.waitForSelector('tr[data-camera="CAM-FRONT"] [data-state="fresh"]', { timeout: 20000 });
    assert.match(await page.locator('#who').textContent(), /ann \(manager\) in shop/);
    /* Back stops after its third upload and is late two intervals later. */
    await page.waitForSelector('tr[data-camera="CAM-BACK"] [data-state="late"]', { timeout: 40000 });
    assert.equal(await page.locator('tr[data-camera="CAM-FRONT"] [data-state]').getAttribute('data-state'), 'fresh');

    await page.click('tr[data-camera="CAM-FRONT"]');
    await page.waitForSelector('#area-charts .area .chart-day canvas', { timeout: 20000 });
    assert.equal(await page.locator('#area-charts .area').count(), 3);
    assert.ok(Number(await page.locator('#area-charts .chart-day').first().getAttribute('data-points')) > 0);
    assert.equal(await page.locator('#chain-chart canvas').count(), 1, 'the daily totals are drawn');
    assert.ok(Number(await page.locator('#chain-chart').getAttribute('data-points')) > 0);
    assert.ok(await page.locator('#chain-rows tr').count() >= 1);

    await page.selectOption('#csv-camera', 'CAM-FRONT');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv-download')]);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const lines = text.trim().split('\r\n');
    assert.equal(lines[0], 'camera,area,time,time_utc,people');
    assert.ok(lines.length > 3, text);
    assert.ok(lines.slice(1).every((l) => l.startsWith('"CAM-FRONT",')), text);

    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
