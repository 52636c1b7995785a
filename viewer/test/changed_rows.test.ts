import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { BAND_MARGIN, changedRows, type Plane } from '../src/session/changed_rows.js';

/** An I420 picture of `w` × `h` in one buffer, each plane's rows `pad` bytes longer than the plane, from `at`. */
function picture(w: number, h: number, pad = 0, at = 0): { data: Uint8Array; layout: Plane[] } {
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  const ys = w + pad;
  const cs = cw + pad;
  const layout = [
    { offset: at, stride: ys },
    { offset: at + ys * h, stride: cs },
    { offset: at + ys * h + cs * ch, stride: cs },
  ];
  const data = new Uint8Array(at + ys * h + 2 * cs * ch);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7) & 255;
  return { data, layout };
}

function poke(p: { data: Uint8Array; layout: Plane[] }, plane: number, row: number, col: number): void {
  const o = p.layout[plane]!.offset + row * p.layout[plane]!.stride + col;
  p.data[o] = p.data[o]! ^ 0x40;
}

describe('the rows two pictures differ in', () => {
  test('the same picture has no changed rows, whatever the layouts', () => {
    const a = picture(1920, 1080);
    const b = picture(1920, 1080, 64, 3);
    // The same pixels laid out apart.
    for (let p = 0; p < 3; p++) {
      const rows = p === 0 ? 1080 : 540;
      const n = p === 0 ? 1920 : 960;
      for (let r = 0; r < rows; r++)
        b.data.set(a.data.subarray(a.layout[p]!.offset + r * a.layout[p]!.stride, a.layout[p]!.offset + r * a.layout[p]!.stride + n), b.layout[p]!.offset + r * b.layout[p]!.stride);
    }
    assert.equal(changedRows(a.data, a.layout, b.data, b.layout, 1920, 1080), null);
  });

  test('a change in any plane gives its rows, widened and kept on chroma rows', () => {
    const m = BAND_MARGIN;
    // [what, width, height, plane, row, column, band]
    const cases: Array<[string, number, number, number, number, number, [number, number]]> = [
      ['a glyph in luma', 1920, 1080, 0, 501, 700, [500 - m, 502 + m]],
      ['the last byte of an unaligned row', 1366, 768, 0, 300, 1365, [300 - m, 302 + m]],
      ['a colour change with the same luma (U)', 1920, 1080, 1, 100, 5, [200 - m, 202 + m]],
      ['V only', 1920, 1080, 2, 539, 959, [1078 - m, 1080]],
      ['the first row', 1920, 1080, 0, 0, 0, [0, 2 + m]],
      ['the last row of an odd height', 641, 481, 0, 480, 640, [480 - m, 481]],
    ];
    for (const [what, w, h, plane, row, col, band] of cases) {
      const a = picture(w, h);
      const b = picture(w, h);
      poke(b, plane, row, col);
      assert.deepEqual(changedRows(a.data, a.layout, b.data, b.layout, w, h), { top: band[0], bottom: band[1] }, what);
    }
  });

  test('changes far apart give one band over both', () => {
    const a = picture(1920, 1080);
    const b = picture(1920, 1080);
    poke(b, 0, 10, 3);
    poke(b, 2, 400, 17);
    assert.deepEqual(changedRows(a.data, a.layout, b.data, b.layout, 1920, 1080), { top: 10 - BAND_MARGIN, bottom: 802 + BAND_MARGIN });
  });

  test('bytes compared eight at a time are compared bit for bit', () => {
    // Words that compare alike as numbers but differ (+0 and -0), and words
    // that never compare equal as numbers but are the same bytes (NaNs).
    const w = 64;
    const h = 8;
    const cases: Array<[string, number[], number[], boolean]> = [
      ['+0 and -0', [0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0x80], true],
      ['the same NaN', [1, 2, 3, 4, 5, 6, 0xf8, 0x7f], [1, 2, 3, 4, 5, 6, 0xf8, 0x7f], false],
      ['two NaNs', [1, 2, 3, 4, 5, 6, 0xf8, 0x7f], [1, 2, 3, 4, 5, 7, 0xf8, 0x7f], true],
      ['a NaN and a number', [1, 2, 3, 4, 5, 6, 0xf8, 0x7f], [1, 2, 3, 4, 5, 6, 0xf8, 0x3f], true],
    ];
    for (const [what, before, after, changed] of cases) {
      const a = picture(w, h);
      a.data.fill(0);
      const b = picture(w, h);
      b.data.fill(0);
      // Row 5 of luma, from its 17th byte (a word of its own).
      a.data.set(before, 5 * w + 16);
      b.data.set(after, 5 * w + 16);
      const band = changedRows(a.data, a.layout, b.data, b.layout, w, h);
      assert.deepEqual(band, changed ? { top: 4 - BAND_MARGIN, bottom: Math.min(h, 6 + BAND_MARGIN) } : null, what);
    }
  });

  test('a layout without three planes counts as all changed', () => {
    const a = picture(64, 64);
    assert.deepEqual(changedRows(a.data, a.layout.slice(0, 2), a.data, a.layout, 64, 64), { top: 0, bottom: 64 });
  });
});
