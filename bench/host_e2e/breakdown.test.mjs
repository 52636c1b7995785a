// The frame breakdown's parsing and joining, over lines and marks recorded
// from a run of tavric-app and the viewer page (testdata/recorded_run.json).
//
//   node --test bench/host_e2e/breakdown.test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { cpuBreakdown, joinFrames, parseStat, parseTraceLine, percentile, report, summarize } from './breakdown.mjs';

const run = JSON.parse(readFileSync(new URL('./testdata/recorded_run.json', import.meta.url), 'utf8'));
const toWall = (ms) => Math.round((run.timeOrigin + ms + run.offsetMs) * 1000);

test('trace lines are read field by field and other lines are skipped', () => {
  const traces = run.trace.map(parseTraceLine);
  assert.equal(traces.at(-1), null, 'a line of another target');
  assert.deepEqual(traces[0], {
    sid: 0,
    fid: 75,
    kind: 2,
    bytes: 250,
    tsUs: 1797587899539690,
    capture: 1797587899539691,
    submit: 1797587899540149,
    output: 1797587899543434,
    write: 1797587899545577,
    written: 1797587899554282,
  });
  // A line without every stamp is not a frame.
  assert.equal(parseTraceLine(run.trace[0].replace(/ written_us=\d+/, '')), null);
});

test('units join their paint marks by fid, on one clock', () => {
  const traces = run.trace.map(parseTraceLine).filter(Boolean);
  const extra = { ...traces[0], fid: 9999 };
  const stray = { ...run.marks[0], fid: 5000 };
  const wrongTs = { ...run.marks[1], tsUs: run.marks[1].tsUs + 1 };
  const join = joinFrames([...traces, extra, traces[2]], [run.marks[0], wrongTs, run.marks[2], run.marks[3], stray], toWall);
  assert.deepEqual(join.frames.map((f) => f.fid), [75, 76, 77, 78]);
  assert.equal(join.unpainted, 1, 'written, never painted');
  assert.equal(join.unmatched, 1, 'painted, never written');
  assert.equal(join.tsMismatch, 1, 'a page time stamp that is not the host one');
  assert.equal(join.written, 5);
  assert.deepEqual(join.span, { first: 75, last: 9999 });
  assert.equal(join.skipped, 9999 - 75 + 1 - 5, 'ids between never written');
  // Every stamp of a recorded frame comes after the one before it once joined.
  for (const f of join.frames) {
    const order = ['capture', 'submit', 'output', 'write', 'written', 'arrival', 'decodeStart', 'decoded', 'painted'];
    for (let i = 1; i < order.length; i++) assert.ok(f[order[i]] >= f[order[i - 1]], `fid ${f.fid}: ${order[i - 1]} ≤ ${order[i]}`);
  }
});

test("the goal's figure is capture → painted less the encoder's own time", () => {
  const join = joinFrames(run.trace.map(parseTraceLine).filter(Boolean), run.marks, toWall);
  const s = summarize(join.frames);
  const f = join.frames.find((x) => x.fid === 75);
  const want = (f.painted - f.capture - (f.output - f.submit)) / 1000;
  const goals = join.frames.map((x) => (x.painted - x.capture - (x.output - x.submit)) / 1000).sort((a, b) => a - b);
  assert.ok(goals.includes(want));
  assert.equal(s.goal.p50, goals[1], 'nearest rank: the 2nd of 4');
  assert.equal(s.goal.p99, goals[3]);
  const hosts = join.frames.map((x) => (x.written - x.capture - (x.output - x.submit)) / 1000).sort((a, b) => a - b);
  assert.deepEqual([s.host.p50, s.host.p99], [hosts[1], hosts[3]]);
  const encode = s.stages.find((x) => x.label === 'encode');
  assert.equal(encode.n, 4);
  assert.equal(s.met, s.goal.p50 <= 15 && s.goal.p99 <= 30);
  assert.deepEqual([1, 2, 3, 4, 100].map((p) => percentile([10, 20, 30, 40], p)), [10, 10, 10, 10, 40]);
  assert.ok(Number.isNaN(percentile([], 50)));
});

test('CPU is summed per thread name with the encoder and the stand-in screen apart', () => {
  assert.deepEqual(parseStat('4242 (vt encoder) (x)) S 1 1 1 0 -1 4194560 0 0 0 0 150 25 0 0 20 0 9 0'), {
    comm: 'vt encoder) (x)',
    ticks: 175,
  });
  assert.equal(parseStat('garbage'), null);
  const before = {
    total: 1000,
    threads: { 1: { comm: 'tavric-runtime', ticks: 100 }, 2: { comm: 'vt-output', ticks: 50 }, 3: { comm: 'vt-encoder', ticks: 10 } },
  };
  const after = {
    total: 1400,
    threads: {
      1: { comm: 'tavric-runtime', ticks: 150 },
      2: { comm: 'vt-output', ticks: 150 },
      3: { comm: 'vt-encoder', ticks: 110 },
      // Started during the window: all its ticks count.
      4: { comm: 'sck-frame-clock', ticks: 40 },
      5: { comm: 'tavric-runtime', ticks: 10 },
    },
  };
  const cpu = cpuBreakdown(before, after, 100, 10);
  assert.equal(cpu.total, 40);
  assert.equal(cpu.encoder, 20);
  assert.equal(cpu.screen, 4);
  assert.equal(cpu.outsideEncoder, 20);
  assert.equal(cpu.outsideEncoderAndScreen, 16);
  assert.deepEqual(cpu.threads[0], { name: 'vt-output', pct: 10 });
  assert.deepEqual(cpu.threads.find((t) => t.name === 'tavric-runtime'), { name: 'tavric-runtime', pct: 6 });
});

test('the report prints every stage, the goal, the CPU and the memory', () => {
  const join = joinFrames(run.trace.map(parseTraceLine).filter(Boolean), run.marks, toWall);
  const lines = report({
    summary: summarize(join.frames),
    join,
    cpu: { total: 40, encoder: 20, screen: 4, outsideEncoder: 20, outsideEncoderAndScreen: 16, threads: [{ name: 'vt-output', pct: 10 }] },
    rss: [{ at: 0, kb: 102400 }, { at: 10, kb: 104448 }],
    clock: { start: { offsetMs: -0.2, boundMs: 0.5 }, end: { offsetMs: -0.25, boundMs: 0.4 } },
    run: { size: '640x352', fps: 30, seconds: 4, build: 'ci', loadBefore: '1 1 1', loadAfter: '1 1 1', rssEvery: 10 },
  });
  const text = lines.join('\n');
  for (const label of ['capture → submit', 'encode', 'host → wire', 'wire → page', 'decode', 'paint', 'capture → painted']) {
    assert.match(text, new RegExp(`^${label} +\\d+\\.\\d\\d`, 'm'));
  }
  assert.match(text, /^goal: capture → painted minus encode: p50 \d+\.\d\d ms/m);
  assert.match(text, /outside the encoder 20\.0 %/);
  assert.match(text, /start 100\.0 MiB, end 102\.0 MiB, max 102\.0 MiB/);
});
