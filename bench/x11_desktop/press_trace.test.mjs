// A press's way to its glyph, joined from the page's, the X client's and the
// host's stamps.
//
//   node --test bench/x11_desktop/press_trace.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pressStages } from './press_trace.mjs';

// The page's clock starts at 1,000,000 ms since the epoch; host stamps are µs.
const origin = 1_000_000;
const us = (pageMs) => (origin + pageMs) * 1000;
const unit = (fid, captureMs) => ({ fid, capture: us(captureMs), submit: us(captureMs + 0.5), output: us(captureMs + 2), written: us(captureMs + 2.25) });
const press = (t0, fid, arrival) => ({
  t0,
  glyph: arrival + 3,
  origin,
  mark: { fid, arrival, decodeStart: arrival + 0.5, decoded: arrival + 1.5, painted: arrival + 2 },
});

test('each press is split through the unit that showed it and the key X delivered for it', () => {
  const units = [unit(7, 104), unit(9, 204), unit(7, 400)];  // a repeated frame id keeps its first unit
  const presses = [press(100, 7, 107), press(200, 9, 208)];
  // A sighting before the first press (another key) and one after the second
  // press's capture (its Backspace) belong to neither.
  const seen = [us(50), us(101), us(202), us(205)];
  const { rows, joined } = pressStages(presses, units, seen);
  assert.equal(joined, 2);
  const cases = [
    [0, 'keydown → X key', 1],
    [0, 'X key → captured', 3],
    [1, 'keydown → X key', 2],
    [1, 'X key → captured', 2],
    [0, 'captured → submitted', 0.5],
    [0, 'encode', 1.5],
    [0, 'encoded → written', 0.25],
    [0, 'written → page', 107 - 106.25],
    [0, 'decode', 1],
    [0, 'painted → seen', 1],
    [0, 'total', 10],
  ];
  for (const [i, name, want] of cases) assert.ok(Math.abs(rows[i][name] - want) < 1e-6, `press ${i} ${name}: ${rows[i][name]}`);
});

test('a press without an X sighting keeps keydown → captured whole, one without a unit is left out', () => {
  const units = [unit(3, 12)];
  const presses = [press(10, 3, 15), press(20, 4, 25), { ...press(30, 5, 35), mark: null }];
  const { rows, joined, split } = pressStages(presses, units, [us(13)]);  // seen after the capture: not this key's
  assert.equal(joined, 1);
  assert.equal(rows[0]['keydown → X key'], undefined);
  assert.ok(Math.abs(rows[0]['keydown → captured'] - 2) < 1e-6);
  assert.ok(split.some((s) => s.startsWith('keydown → captured 2.00/2.00 (1)')), split.join('; '));
});
