// Which rows of a picture changed between two decoded 4:2:0 frames, from
// copies of their planes. A typed glyph changes a few rows of a 1080p
// screen: converting and putting only those rows costs a fraction of a
// millisecond where the whole picture costs several.
//
//   const band = changedRows(prev, prevLayout, next, nextLayout, 1920, 1080);
//   // null: nothing changed; else luma rows [band.top, band.bottom), even-aligned

/** Where a plane starts in its buffer and how far apart its rows are. */
export interface Plane {
  readonly offset: number;
  readonly stride: number;
}

/** Luma rows [top, bottom). */
export interface RowBand {
  top: number;
  bottom: number;
}

/**
 * Rows around a change that are converted too: a converter may read the
 * chroma rows on either side of a pixel's own to upsample it.
 */
export const BAND_MARGIN = 2;

/**
 * Whether `words` eight-byte words from word `aj` of `af` equal those from
 * `bj` of `bf` (the same memory as `au`/`bu`, as pairs of 32-bit words).
 * Compared as doubles, the quickest compare script has: two that compare
 * equal hold the same bits but for +0 and -0, told apart by their high
 * words; two NaNs never compare equal, and their words decide.
 */
function sameWords(af: Float64Array, au: Uint32Array, aj: number, bf: Float64Array, bu: Uint32Array, bj: number, words: number): boolean {
  for (let k = 0; k < words; k++) {
    const x = af[aj + k]!;
    const y = bf[bj + k]!;
    if (x === y) {
      if (x === 0 && au[((aj + k) << 1) + 1] !== bu[((bj + k) << 1) + 1]) return false;
    } else if (x === x || y === y) {
      return false;
    } else {
      const ai = (aj + k) << 1;
      const bi = (bj + k) << 1;
      if (au[ai] !== bu[bi] || au[ai + 1] !== bu[bi + 1]) return false;
    }
  }
  return true;
}

function sameBytes(a: Uint8Array, ao: number, b: Uint8Array, bo: number, n: number): boolean {
  for (let i = 0; i < n; i++) if (a[ao + i] !== b[bo + i]) return false;
  return true;
}

/** Compares rows of two buffers, eight bytes a step where both lie on eight-byte words. */
class RowComparer {
  private readonly af: Float64Array;
  private readonly bf: Float64Array;
  private readonly au: Uint32Array;
  private readonly bu: Uint32Array;
  private readonly words: boolean;

  constructor(
    private readonly a: Uint8Array,
    private readonly b: Uint8Array,
  ) {
    this.words = (a.byteOffset & 7) === 0 && (b.byteOffset & 7) === 0;
    this.af = new Float64Array(a.buffer, a.byteOffset, this.words ? a.length >> 3 : 0);
    this.bf = new Float64Array(b.buffer, b.byteOffset, this.words ? b.length >> 3 : 0);
    this.au = new Uint32Array(a.buffer, a.byteOffset, this.words ? (a.length >> 3) << 1 : 0);
    this.bu = new Uint32Array(b.buffer, b.byteOffset, this.words ? (b.length >> 3) << 1 : 0);
  }

  /** Whether `n` bytes from `ao` in the first equal those from `bo` in the second. */
  same(ao: number, bo: number, n: number): boolean {
    if (this.words && (ao & 7) === 0 && (bo & 7) === 0) {
      const words = n >> 3;
      if (!sameWords(this.af, this.au, ao >> 3, this.bf, this.bu, bo >> 3, words)) return false;
      const done = words << 3;
      return sameBytes(this.a, ao + done, this.b, bo + done, n - done);
    }
    return sameBytes(this.a, ao, this.b, bo, n);
  }
}

/**
 * The band of luma rows where two I420 pictures of `width` × `height` differ
 * (each plane given by its layout: Y, U, V), widened by BAND_MARGIN and
 * aligned to chroma rows; null when they are the same.
 */
export function changedRows(
  prev: Uint8Array,
  prevLayout: readonly Plane[],
  next: Uint8Array,
  nextLayout: readonly Plane[],
  width: number,
  height: number,
): RowBand | null {
  if (prevLayout.length < 3 || nextLayout.length < 3) return { top: 0, bottom: height };
  const cw = (width + 1) >> 1;
  const pairs = (height + 1) >> 1;
  const cmp = new RowComparer(prev, next);
  const [py, pu, pv] = prevLayout as [Plane, Plane, Plane];
  const [ny, nu, nv] = nextLayout as [Plane, Plane, Plane];
  // Row pair k: luma rows 2k and 2k+1 and chroma row k.
  const pairSame = (k: number): boolean => {
    for (let r = 2 * k; r < Math.min(height, 2 * k + 2); r++) {
      if (!cmp.same(py.offset + r * py.stride, ny.offset + r * ny.stride, width)) return false;
    }
    return (
      cmp.same(pu.offset + k * pu.stride, nu.offset + k * nu.stride, cw) &&
      cmp.same(pv.offset + k * pv.stride, nv.offset + k * nv.stride, cw)
    );
  };
  let first = 0;
  while (first < pairs && pairSame(first)) first++;
  if (first === pairs) return null;
  let last = pairs - 1;
  while (last > first && pairSame(last)) last--;
  const margin = BAND_MARGIN >> 1;
  return { top: 2 * Math.max(0, first - margin), bottom: Math.min(height, 2 * (last + 1 + margin)) };
}
