import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PAINT_TRIALS, PaintChooser, type FrameSize, type PaintWay } from '../src/session/paint.js';

const frame = (w: number, h: number, visible: [number, number] | null = [w, h]): FrameSize => ({
  displayWidth: w,
  displayHeight: h,
  visibleRect: visible && { width: visible[0], height: visible[1] },
});
const FULL_HD = frame(1920, 1080);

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
  test('the first frames try both ways in turn, and the cheaper by median is kept', () => {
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
      assert.deepEqual(ways.slice(0, 4), ['copy', 'draw', 'copy', 'draw'], name);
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
