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

function same(a: Uint8Array, ao: number, b: Uint8Array, bo: number, n: number): boolean {
  let i = 0;
  // Four bytes a step where both rows start on a word.
  if (((a.byteOffset + ao) & 3) === 0 && ((b.byteOffset + bo) & 3) === 0 && n >= 4) {
    const words = n >> 2;
    const aw = new Uint32Array(a.buffer, a.byteOffset + ao, words);
    const bw = new Uint32Array(b.buffer, b.byteOffset + bo, words);
    for (let k = 0; k < words; k++) if (aw[k] !== bw[k]) return false;
    i = words << 2;
  }
  for (; i < n; i++) if (a[ao + i] !== b[bo + i]) return false;
  return true;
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
  // Row pair k: luma rows 2k and 2k+1 and chroma row k.
  const pairSame = (k: number): boolean => {
    for (let r = 2 * k; r < Math.min(height, 2 * k + 2); r++) {
      if (!same(prev, prevLayout[0]!.offset + r * prevLayout[0]!.stride, next, nextLayout[0]!.offset + r * nextLayout[0]!.stride, width))
        return false;
    }
    for (let p = 1; p < 3; p++) {
      if (!same(prev, prevLayout[p]!.offset + k * prevLayout[p]!.stride, next, nextLayout[p]!.offset + k * nextLayout[p]!.stride, cw))
        return false;
    }
    return true;
  };
  let first = 0;
  while (first < pairs && pairSame(first)) first++;
  if (first === pairs) return null;
  let last = pairs - 1;
  while (last > first && pairSame(last)) last--;
  const margin = BAND_MARGIN >> 1;
  return { top: 2 * Math.max(0, first - margin), bottom: Math.min(height, 2 * (last + 1 + margin)) };
}
