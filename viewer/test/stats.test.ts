import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { formatRate, percentile, ViewerStats } from '../src/stats/stats.js';

describe('statistics', () => {
  test('nearest-rank percentiles', () => {
    const hundred = Array.from({ length: 100 }, (_, i) => 100 - i); // 100..1, unsorted
    const cases: Array<[number[], number, number]> = [
      [[], 50, 0],
      [[7], 99, 7],
      [hundred, 50, 50],
      [hundred, 99, 99],
      [hundred, 100, 100],
      [hundred, 0, 1],
      [[1, 2, 3, 1000], 99, 1000],
    ];
    for (const [samples, p, want] of cases) assert.equal(percentile(samples, p), want, `p${p} of ${samples.length}`);
  });

  test('frame and bit rates cover the last second only', () => {
    const s = new ViewerStats();
    // 30 frames of 5,000 bytes over one second, painted 4 ms after arrival.
    for (let i = 0; i < 30; i++) {
      const t = 1000 + i * (1000 / 30);
      s.received(t, 5000);
      s.painted(t + 4, { decodeMs: 2, arrivalToPaintMs: 4 });
    }
    const snap = s.snapshot(1999);
    assert.equal(snap.fps, 30);
    assert.equal(snap.kbps, (30 * 5000 * 8) / 1000);
    assert.equal(snap.decodeMs, 2);
    assert.equal(snap.latencyP99, 4);
    const later = s.snapshot(3100);
    assert.equal(later.fps, 0);
    assert.equal(later.kbps, 0);
    assert.equal(later.framesPainted, 30, 'totals are kept');
  });

  test('latency percentiles keep the newest samples', () => {
    const s = new ViewerStats(10);
    for (let i = 0; i < 10; i++) s.painted(i, { decodeMs: 1, arrivalToPaintMs: 100 });
    for (let i = 0; i < 10; i++) s.painted(10 + i, { decodeMs: 1, arrivalToPaintMs: 5 });
    assert.equal(s.snapshot(20).latencyP99, 5);
    s.dropped();
    assert.equal(s.snapshot(20).framesDropped, 1);
  });

  test('rates read as a person expects', () => {
    assert.equal(formatRate(850.4), '850 kbit/s');
    assert.equal(formatRate(12345), '12.3 Mbit/s');
  });
});
