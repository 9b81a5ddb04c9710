// The interface's reading and writing of the stored region configuration,
// the checks of typed cell lists and schedules, strokes on the cell grid,
// and the people calibration fit: what it stores must read back unchanged
// and must stay parseable by the service.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fitLimits } from '../../web/html/js/calibration.js';
import { cellsBetween, cellsProblem, formatCells, parseCells, peopleOf, readMask, readRegions, renameEvents, writeMask, writeRegions } from '../../web/html/js/regions.js';
import { mqttTopicProblem, mqttUrlProblem } from '../../web/html/js/mqtt.js';
import { holidayProblem, windowNote } from '../../web/html/js/schedule.js';

const TOTAL = 40 * 30;
const COUNTER = {
  Roi: 'Q2hlY2tvdXQgMQ==,#e4572e,1,286-289,326-329;QsOkY2tlcmVp,#17bebb,1,;w6ltcHR5,#ffc914,1;',
  HeatLimits: 'Checkout 1,4,37;Bäckerei,5,40;émpty,4,37;',
  PeopleLimits: 'Checkout 1,1,6,12;Bäckerei,2,7,14;émpty,1,6,12;',
  Events: 'Checkout 1,4,60;Bäckerei,3,30;Gone,2,10;',
};

test('cell lists: ranges, single cells, duplicates and cells off the grid', () => {
  for (const [text, cells, back] of [
    ['0-3', [0, 1, 2, 3], '0-3'],
    ['5,3-4,9,9', [3, 4, 5, 9], '3-5,9'],
    ['5-3', [], ''],
    ['1198-1201', [1198, 1199], '1198-1199'],
    ['', [], ''],
    ['x,7', [7], '7'],
  ]) {
    assert.deepEqual(parseCells(text, TOTAL), cells, text);
    assert.equal(formatCells(cells), back, text);
  }
});

test('regions read back exactly what was written, names in UTF-8 base64', () => {
  const regions = readRegions(COUNTER, TOTAL);
  assert.deepEqual(regions.map((r) => r.name), ['Checkout 1', 'Bäckerei', 'émpty']);
  assert.deepEqual(regions[0].cells, [286, 287, 288, 289, 326, 327, 328, 329]);
  assert.deepEqual([regions[1].lowT, regions[1].highT, regions[1].midPeop, regions[1].highPeop, regions[1].maxPeop], [5, 40, 2, 7, 14]);
  const out = writeRegions(regions, regions, COUNTER.Events);
  assert.equal(out['Counter.Roi'], 'Q2hlY2tvdXQgMQ==,#e4572e,1,286-289,326-329;QsOkY2tlcmVp,#17bebb,1,;w6ltcHR5,#ffc914,1,;');
  assert.equal(out['Counter.HeatLimits'], COUNTER.HeatLimits);
  assert.equal(out['Counter.PeopleLimits'], COUNTER.PeopleLimits);
  assert.equal(out['Counter.Events'], COUNTER.Events);
});

test('renaming a region renames its triggers and limits, and no other trigger', () => {
  const old = readRegions(COUNTER, TOTAL);
  const renamed = old.map((r, i) => (i === 1 ? { ...r, name: 'Bakery' } : r));
  const out = writeRegions(renamed, old, COUNTER.Events);
  assert.equal(out['Counter.Events'], 'Checkout 1,4,60;Bakery,3,30;Gone,2,10;');
  assert.match(out['Counter.HeatLimits'], /;Bakery,5,40;/);
  assert.equal(renameEvents('', { a: 'b' }), '');
});

test('an unusable region parameter still gives three editable regions', () => {
  for (const roi of ['', 'empty', 'garbage']) {
    const regions = readRegions({ Roi: roi, HeatLimits: '', PeopleLimits: 'x' }, TOTAL);
    assert.equal(regions.length, 3, roi);
    assert.deepEqual(regions.map((r) => r.cells.length), [0, 0, 0], roi);
    assert.equal(regions[2].lowT, 4, roi);
  }
});

test('the exclusion mask uses blocks of the region grid', () => {
  assert.equal(writeMask([41, 3]), '2,3 41');
  assert.deepEqual(readMask('2,3 41,41 5000', TOTAL), [3, 41]);
  assert.deepEqual(readMask('4,3', TOTAL), []);
  assert.equal(writeMask([]), '');
});

test('calibration fits limits so the estimate follows the counted people', () => {
  const region = readRegions(COUNTER, TOTAL)[0];
  // A real recording: 3 to 4 times fewer people than the default limits say.
  const samples = [{ heat: 20, people: 1 }, { heat: 40, people: 2 }, { heat: 60, people: 3 }, { heat: 80, people: 4 }];
  const before = samples.reduce((a, s) => a + Math.abs(peopleOf(region, s.heat) - s.people), 0);
  const fit = fitLimits(region, samples);
  const after = samples.reduce((a, s) => a + Math.abs(peopleOf(fit, s.heat) - s.people), 0);
  assert.ok(before >= 12, `default limits err by ${before}`);
  assert.ok(after <= 2 && after < before / 4, `fitted limits err by ${after}`);
  assert.ok(fit.midPeop <= fit.highPeop && fit.highPeop <= fit.maxPeop);
  assert.equal(fitLimits(region, [{ heat: 0, people: 3 }]), null);
});

test('typed cell lists are refused with the reason, never read half', () => {
  for (const [text, problem] of [
    ['', null], ['0-3, 45 ,1199', null], ['5000-6000, abc', /cells run from 0 to 1199/], ['1,abc', /"abc" is not a cell/],
    ['4-2', /lower number to the higher/], ['1,,2', /empty item/], ['1-', /"1-" is not/], ['1200', /0 to 1199/],
  ]) {
    const got = cellsProblem(text, TOTAL);
    if (problem === null) assert.equal(got, null, text); else assert.match(got, problem, text);
  }
});

test('a stroke between two cells covers every cell on the line, both ends included', () => {
  const key = (cs) => cs.map((c) => `${c.x},${c.y}`).join(' ');
  assert.equal(key(cellsBetween({ x: 2, y: 5 }, { x: 6, y: 5 })), '2,5 3,5 4,5 5,5 6,5');
  assert.equal(key(cellsBetween({ x: 3, y: 3 }, { x: 0, y: 0 })), '3,3 2,2 1,1 0,0');
  assert.equal(key(cellsBetween({ x: 0, y: 0 }, { x: 4, y: 2 })), '0,0 1,1 2,1 3,2 4,2');
  assert.equal(key(cellsBetween({ x: 7, y: 7 }, { x: 7, y: 7 })), '7,7');
  // Steep lines leave no row out.
  assert.equal(new Set(cellsBetween({ x: 0, y: 0 }, { x: 3, y: 29 }).map((c) => c.y)).size, 30);
});

test('schedule windows and holidays are checked as the camera reads them', () => {
  assert.deepEqual(windowNote('8:00', '20:30'), { note: '' });
  assert.match(windowNote('20:00', '8:00').note, /^Overnight: counts 0:00–8:00 and 20:00–24:00/);
  assert.match(windowNote('9:00', '9:00').problem, /same time/);
  assert.match(windowNote('8:00', '25:00').problem, /H:MM/);
  assert.deepEqual(windowNote('0:00', '24:00'), { note: '' });
  for (const [text, problem] of [
    ['2030-12-24', null], ['2028-02-29', null], ['2026-02-29', /does not exist/], ['2026-02-30', /does not exist/],
    ['2026-13-01', /does not exist/], ['24.12.2030', /YYYY-MM-DD/], ['2026-12-12', /already past/],
  ]) {
    const got = holidayProblem(text, '2026-12-13');
    if (problem === null) assert.equal(got, null, text); else assert.match(got, problem, text);
  }
});

test('the MQTT card refuses what the camera refuses', () => {
  for (const [url, ok] of [
    ['', true], ['mqtt://127.0.0.1:1883', true], ['mqtts://broker.example.invalid:8883/', true], ['mqtt://[::1]:1883', true],
    ['mqtt://broker.example.invalid', false], ['http://host.invalid:1883', false], ['mqtt://host.invalid:70000', false],
    ['mqtt://user:pw@host.invalid:1883', false], ['mqtt://host.invalid:1883/topic', false],
  ]) assert.equal(mqttUrlProblem(url) === '', ok, url);
  for (const [topic, ok] of [['', true], ['shop/lane 2/', true], ['shop/#', false], ['shop/+/x', false], [' / ', false], ['a\nb', false]])
    assert.equal(mqttTopicProblem(topic) === '', ok, topic);
});
