import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PAINT_TRIALS, PaintChooser, RETRY_SPAN, type FrameSize, type PaintWay } from '../src/session/paint.js';

const frame = (w: number, h: number, visible: [number, number] | null = [w, h]): FrameSize => ({
  displayWidth: w,
  displayHeight: h,
  visibleRect: visible && { width: visible[0], height: visible[1] },
});
const FULL_HD = frame(1920, 1080);
const runOf = (way: PaintWay): PaintWay[] => Array<PaintWay>(PAINT_TRIALS).fill(way);

/** Paints frames until the chooser settles, each way costing what `cost` says; returns the ways taken. */
function settle(p: PaintChooser, cost: Record<PaintWay, (i: number) => number>): PaintWay[] {
  const ways: PaintWay[] = [];
  for (let i = 0; i < 4 * PAINT_TRIALS && p.choice === null; i++) {
    const way = p.next(FULL_HD);
    ways.push(way);
    p.took(way, cost[way](i));
  }
  return ways;
}

describe('the way frames are painted', () => {
  test('the first frames try each way in a run, drawing first, and the cheaper by median is kept', () => {
    const cases: Array<[string, Record<PaintWay, (i: number) => number>, PaintWay]> = [
      // A software canvas: drawing converts on the page's thread.
      ['software canvas', { draw: () => 22, copy: () => 2.5 }, 'copy'],
      // A GPU canvas: drawing is cheap, copying reads the frame back.
      ['GPU canvas', { draw: () => 0.3, copy: () => 6 }, 'draw'],
      // One slow first copy (a warm-up) does not decide it.
      ['slow first copy', { draw: () => 20, copy: (i) => (i === 0 ? 200 : 3) }, 'copy'],
    ];
    for (const [name, cost, want] of cases) {
      const p = new PaintChooser();
      const ways = settle(p, cost);
      assert.equal(p.choice, want, name);
      assert.equal(ways.length, 2 * PAINT_TRIALS, `${name}: ${ways}`);
      // Runs, not turns: a copy after a draw has no picture before it to compare with.
      assert.deepEqual(ways, [...runOf('draw'), ...runOf('copy')], name);
      for (let i = 0; i < 3; i++) assert.equal(p.next(FULL_HD), want, `${name}: kept`);
    }
  });

  test('a frame whose visible size differs from its display size is always drawn (scaled)', () => {
    const p = new PaintChooser('copy');
    assert.equal(p.next(frame(1920, 1080, [1440, 1080])), 'draw');
    assert.equal(p.next(frame(1920, 1080, null)), 'draw');
    assert.equal(p.next(FULL_HD), 'copy');
  });

  test('once copying is refused every frame is drawn, even with copying chosen or fixed', () => {
    const chosen = new PaintChooser();
    settle(chosen, { draw: () => 20, copy: () => 2 });
    assert.equal(chosen.choice, 'copy');
    for (const p of [chosen, new PaintChooser('copy')]) {
      p.refuseCopy();
      assert.equal(p.next(FULL_HD), 'draw');
      assert.equal(p.choice, 'draw');
      p.reset();
      assert.equal(p.next(FULL_HD), 'draw', 'a new decoder does not lift the refusal');
    }
  });

  test('a new decoder chooses again; costs that are not numbers are ignored', () => {
    const p = new PaintChooser();
    settle(p, { draw: () => 20, copy: () => 2 });
    p.reset();
    assert.equal(p.choice, null);
    for (let i = 0; i < 2 * PAINT_TRIALS; i++) p.took(p.next(FULL_HD), NaN);
    assert.equal(p.choice, null, 'no finite cost, no choice');
    assert.equal(settle(p, { draw: () => 0.5, copy: () => 5 }).length, 2 * PAINT_TRIALS);
    assert.equal(p.choice, 'draw');
  });
});

/**
 * What a paint costs (ms) each way while the screen shows one thing, given the
 * way the frame before was painted (a copy after a draw has no picture to
 * compare with, so it converts the whole frame) and the paint's number in the scene.
 */
type Scene = (way: PaintWay, before: PaintWay | null, i: number) => number;

// About what a 1920 × 1080 picture costs on a software canvas: drawing
// converts the whole frame; copying converts the rows that changed (a glyph's
// band), or the whole frame after a draw or when everything changed.
const WHOLE_COPY = 4.8;
const typing: Scene = (way, before) => (way === 'draw' ? 4.2 : before === 'copy' ? 1.7 : WHOLE_COPY);
const animation: Scene = (way) => (way === 'draw' ? 4 : WHOLE_COPY);
// Now and then a window opens or the terminal scrolls: the whole picture changes.
const typingWithScrolls: Scene = (way, before, i) => (i % 10 === 9 ? animation(way, before, i) : typing(way, before, i));
// A GPU canvas: drawing is cheap, copying reads the frame back whatever changed.
const gpu: Scene = (way) => (way === 'draw' ? 0.3 : 6);

/** Paints the scenes one after the other with one chooser; each scene's ways and costs. */
function play(scenes: Array<[Scene, number]>): Array<{ ways: PaintWay[]; costs: number[]; cheapest: number[]; kept: PaintWay | null }> {
  const p = new PaintChooser();
  let before: PaintWay | null = null;
  return scenes.map(([scene, n]) => {
    const ways: PaintWay[] = [];
    const costs: number[] = [];
    const cheapest: number[] = [];
    for (let i = 0; i < n; i++) {
      const way = p.next(FULL_HD);
      const ms = scene(way, before, i);
      // What the frame would have cost the cheaper way, kept all along.
      cheapest.push(Math.min(scene('draw', 'draw', i), scene('copy', 'copy', i)));
      p.took(way, ms);
      ways.push(way);
      costs.push(ms);
      before = way;
    }
    return { ways, costs, cheapest, kept: p.choice };
  });
}

const sum = (xs: number[]): number => xs.reduce((a, b) => a + b, 0);

describe('the way kept follows what the screen shows', () => {
  test('each scene ends on its cheaper way, and past its first half loses little to the other', () => {
    // [what, scenes of [costs, paints, the way to end on]]
    const cases: Array<[string, Array<[Scene, number, PaintWay]>]> = [
      ['a desktop typed on from the first frames', [[typing, 400, 'copy']]],
      ['typing with a whole new picture now and then', [[typingWithScrolls, 400, 'copy']]],
      ['a full-screen animation from the first frames', [[animation, 400, 'draw']]],
      ['typing, an animation, typing again', [[typing, 400, 'copy'], [animation, 400, 'draw'], [typing, 400, 'copy']]],
      ['an animation, then typing', [[animation, 400, 'draw'], [typing, 400, 'copy']]],
      ['a GPU canvas', [[gpu, 10_000, 'draw']]],
    ];
    for (const [what, scenes] of cases) {
      const played = play(scenes.map(([scene, n]) => [scene, n]));
      for (const [i, r] of played.entries()) {
        const name = `${what}, scene ${i + 1}`;
        assert.equal(r.kept, scenes[i]![2], name);
        const half = r.costs.length >> 1;
        const spent = sum(r.costs.slice(half));
        const lost = spent - sum(r.cheapest.slice(half));
        // Where the half begins in the span between trials: one trial's loss more.
        const trial = PAINT_TRIALS * Math.max(...r.costs.map((c, j) => c - r.cheapest[j]!));
        assert.ok(lost <= spent / RETRY_SPAN + trial, `${name}: ${lost.toFixed(1)} of ${spent.toFixed(1)} ms lost to the dearer way`);
      }
    }
  });

  test('while copying glyphs is the cheaper, no glyph is drawn to find that out', () => {
    for (const scene of [typing, typingWithScrolls]) {
      const [r] = play([[scene, 2000]]);
      assert.deepEqual(r!.ways.slice(0, PAINT_TRIALS), runOf('draw'), 'the first trial');
      assert.equal(r!.ways.lastIndexOf('draw'), PAINT_TRIALS - 1, 'drawn only on trial');
    }
  });

  test('a scene that makes the kept way dearer has the other tried within a trial run', () => {
    // Copying kept, then every row changes: three dear copies turn its median.
    const [, anim] = play([[typing, 100], [animation, 100]]);
    assert.deepEqual(anim!.ways.slice(0, 3 + PAINT_TRIALS), [...Array<PaintWay>(3).fill('copy'), ...runOf('draw')]);
  });

  test('frames drawn scaled during a trial are not counted as the trial’s paints', () => {
    const p = new PaintChooser();
    const scaled = frame(1920, 1080, [1440, 1080]);
    for (let i = 0; i < PAINT_TRIALS; i++) p.took(p.next(FULL_HD), 4);
    // The copy run has begun; a scaled frame between its paints is drawn.
    for (let i = 0; i < PAINT_TRIALS; i++) {
      assert.equal(p.choice, null, `copy ${i} of the run still to come`);
      assert.equal(p.next(FULL_HD), 'copy');
      p.took('copy', 2);
      assert.equal(p.next(scaled), 'draw');
      p.took('draw', 9);
    }
    assert.equal(p.choice, 'copy');
  });
});
