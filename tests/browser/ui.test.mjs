// The web interface in a real browser against a demo camera running the
// synthetic queue scene: the live page, the charts, drawing and saving a
// region, an export download, and a viewer who may not save. Screenshots of
// every page land in BUILD/screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ACCOUNTS, Camera, SHOTS } from './camera.mjs';

const camera = new Camera();
let admin, operator, viewer;
const pageErrors = [];

async function open(context, view) {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(`${view}: ${e.message}`));
  await page.goto(`${camera.base}index.html#${view}`);
  await page.waitForSelector('main#view > :not(.loading)');
  return page;
}

function roiCells(roi, region) {
  return roi.split(';')[region].split(',').slice(3).join(',');
}

before(async () => {
  await camera.start();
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

  test('a viewer sees everything but is told plainly that saving is not allowed', async () => {
    const roiBefore = JSON.parse((await camera.api('params.json')).text).Counter.Roi;
    const page = await open(viewer, 'regions');
    await page.click('[data-region="1"]');
    const box = await page.locator('#editor-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 80, box.y + box.width / 80);
    await page.click('#save-regions');
    await page.waitForSelector('.msg.error:has-text("your account may not")');
    assert.equal(await page.isVisible('#banner'), true);
    assert.match(await page.locator('#banner').textContent(), /operator or administrator/);
    await page.screenshot({ path: path.join(SHOTS, 'regions-viewer.png'), fullPage: true });
    assert.equal(JSON.parse((await camera.api('params.json')).text).Counter.Roi, roiBefore);
    await page.close();
  });

  test('an operator saves the counting schedule and holidays', async () => {
    const page = await open(operator, 'settings');
    await page.fill('#sch-start-Mo', '8:00');
    await page.fill('#sch-stop-Mo', '20:30');
    await page.uncheck('#sch-on-Su');
    await page.fill('#holidays', '2030-12-24\n2030-12-25');
    await page.fill('#sch-stop-Tu', '25:00');
    await page.click('text=Save schedule');
    await page.waitForSelector('.msg.error:has-text("Tuesday")');
    await page.fill('#sch-stop-Tu', '24:00');
    await page.click('text=Save schedule');
    await page.waitForSelector('.msg.ok:has-text("running with the new settings")', { timeout: 120000 });
    const s = JSON.parse((await camera.api('params.json')).text).Schedule;
    assert.deepEqual([s.StartMo, s.StopMo, s.EnableSu, s.EnableMo, s.Holidays], ['8:00', '20:30', '0', '1', '12-24-2030,12-25-2030;']);
    await page.close();
  });

  test('every other page opens without a script error', async () => {
    for (const view of ['calibration', 'settings', 'maintenance']) {
      const page = await open(admin, view);
      await page.waitForTimeout(800);
      await page.screenshot({ path: path.join(SHOTS, `${view}.png`), fullPage: true });
      await page.close();
    }
    assert.deepEqual(pageErrors, []);
  });
});
