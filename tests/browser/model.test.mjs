// The interface's reading and writing of the stored region configuration,
// and the people calibration fit: what it stores must read back unchanged
// and must stay parseable by the service.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fitLimits } from '../../web/html/js/calibration.js';
import { formatCells, parseCells, peopleOf, readMask, readRegions, renameEvents, writeMask, writeRegions } from '../../web/html/js/regions.js';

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
