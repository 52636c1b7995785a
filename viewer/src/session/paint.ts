// How the picture path puts a decoded frame on its canvas. "draw" hands the
// frame to the canvas (drawImage), which converts it from YUV itself: cheap
// where the canvas runs on a GPU, but a software canvas converts a 1080p
// frame on the page's thread in tens of milliseconds. "copy" has WebCodecs
// convert it to RGB into our buffer (VideoFrame.copyTo) and puts that on the
// canvas: a few milliseconds in software, but a read-back where frames live
// on a GPU. Neither is known to be cheaper in advance, so the first frames
// try both in turn and the cheaper one is kept.

export type PaintWay = 'draw' | 'copy';

/** Paints timed per way before choosing; the median of each decides. */
export const PAINT_TRIALS = 5;

/** The parts of a VideoFrame the choice looks at. */
export interface FrameSize {
  readonly displayWidth: number;
  readonly displayHeight: number;
  readonly visibleRect: { readonly width: number; readonly height: number } | null;
}

export class PaintChooser {
  private costs: Record<PaintWay, number[]> = { draw: [], copy: [] };
  private chosen: PaintWay | null = null;
  private copyRefused = false;

  /** `fixed`: always that way (where possible) instead of trying both; for comparing them. */
  constructor(private readonly fixed?: PaintWay) {}

  /** The way to paint this frame. */
  next(frame: FrameSize): PaintWay {
    // A copy keeps the visible size; a frame shown at another size is drawn scaled.
    const r = frame.visibleRect;
    if (this.copyRefused || !r || r.width !== frame.displayWidth || r.height !== frame.displayHeight) return 'draw';
    if (this.fixed) return this.fixed;
    if (this.chosen) return this.chosen;
    return this.costs.copy.length <= this.costs.draw.length ? 'copy' : 'draw';
  }

  /** A paint's cost, from its start until the picture is on the canvas. */
  took(way: PaintWay, ms: number): void {
    if (this.chosen || !Number.isFinite(ms)) return;
    this.costs[way].push(ms);
    if (this.costs.draw.length >= PAINT_TRIALS && this.costs.copy.length >= PAINT_TRIALS) {
      this.chosen = median(this.costs.copy) < median(this.costs.draw) ? 'copy' : 'draw';
    }
  }

  /** The browser cannot copy frames out: every frame is drawn. */
  refuseCopy(): void {
    this.copyRefused = true;
  }

  /** A new decoder may put its frames elsewhere (CPU or GPU): choose again. */
  reset(): void {
    this.costs = { draw: [], copy: [] };
    this.chosen = null;
  }

  /** The way kept, once chosen. */
  get choice(): PaintWay | null {
    return this.copyRefused ? 'draw' : (this.fixed ?? this.chosen);
  }
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1]!;
}
