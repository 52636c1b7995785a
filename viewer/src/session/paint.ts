// How the picture path puts a decoded frame on its canvas. "draw" hands the
// frame to the canvas (drawImage), which converts it from YUV itself: cheap
// where the canvas runs on a GPU, but a software canvas converts a 1080p
// frame on the page's thread in milliseconds to tens of milliseconds.
// "copy" has WebCodecs convert it to RGB into our buffer (VideoFrame.copyTo)
// and puts that on the canvas; a frame in memory as 4:2:0 is first compared
// with the one shown, and only the rows that changed are converted and put
// (video.ts). Copying is a read-back where frames live on a GPU.
//
// So a drawn frame costs the same whatever changed in it, while a copied
// one costs what changed: little for a typed glyph, about a whole copy for a
// full-screen animation. Neither way is known to be cheaper in advance, and
// which one is can change with what the screen shows. The rule:
//
// - The first frames try each way in a run of PAINT_TRIALS paints, drawing
//   first, and the way with the lower median cost is kept. A run, so that
//   each copy after the first has the picture before it to compare with, as
//   it has once copying is kept.
// - The way kept goes on being timed. Once the median of its last
//   PAINT_TRIALS paints is above the other way's median, the other way is
//   tried again in a run, and the cheaper of the two medians is kept.
// - Drawing's cost does not tell when copying has become cheaper (what
//   changes does not show in it), so while drawing is kept, copying is tried
//   again once drawing has cost RETRY_SPAN times what the run of copies lost
//   at its last trial (PAINT_TRIALS × the medians' difference): a trial that
//   finds copying still dearer costs at most 1 / RETRY_SPAN of the painting
//   time, and a desktop that went from an animation back to typing goes
//   back to copying within a few presses.
//
// Copying's own cost follows what changes, so no such re-trial is needed of
// drawing while copying is kept: a typed glyph is not painted the dear way
// to find out that it still is.

export type PaintWay = 'draw' | 'copy';

/** Paints of a way in one trial of it, and the recent paints of the way kept; the median of each decides. */
export const PAINT_TRIALS = 5;

/**
 * While drawing is kept, copying is tried again once drawing has cost this many times what the last
 * trial of copying lost: futile trials take at most a twentieth of the time spent painting.
 */
export const RETRY_SPAN = 20;

/** The parts of a VideoFrame the choice looks at. */
export interface FrameSize {
  readonly displayWidth: number;
  readonly displayHeight: number;
  readonly visibleRect: { readonly width: number; readonly height: number } | null;
}

export class PaintChooser {
  /** Each way's last PAINT_TRIALS costs (ms). */
  private costs: Record<PaintWay, number[]> = { draw: [], copy: [] };
  /** The way kept; null until both ways have had their first trial. */
  private kept: PaintWay | null = null;
  /** The way being tried in a run, and how many of its paints the run has had. */
  private trying: PaintWay | null = 'draw';
  private tried = 0;
  /** The kept way's paints and their summed cost since the last trial ended. */
  private since = 0;
  private spent = 0;
  private copyRefused = false;

  /** `fixed`: always that way (where possible) instead of choosing; for comparing them. */
  constructor(private readonly fixed?: PaintWay) {}

  /** The way to paint this frame. */
  next(frame: FrameSize): PaintWay {
    // A copy keeps the visible size; a frame shown at another size is drawn scaled.
    const r = frame.visibleRect;
    if (this.copyRefused || !r || r.width !== frame.displayWidth || r.height !== frame.displayHeight) return 'draw';
    if (this.fixed) return this.fixed;
    return this.trying ?? this.kept!;
  }

  /** A paint's cost, from its start until the picture is on the canvas. */
  took(way: PaintWay, ms: number): void {
    if (this.fixed || this.copyRefused || !Number.isFinite(ms)) return;
    const costs = this.costs[way];
    costs.push(ms);
    if (costs.length > PAINT_TRIALS) costs.shift();
    if (this.trying) {
      // Paints of the other way meanwhile (frames drawn scaled) are recorded, not counted in the run.
      if (way !== this.trying || ++this.tried < PAINT_TRIALS) return;
      if (this.kept === null && way === 'draw') {
        this.startTrial('copy');
        return;
      }
      this.kept = median(this.costs.copy) < median(this.costs.draw) ? 'copy' : 'draw';
      this.trying = null;
      this.since = 0;
      this.spent = 0;
      return;
    }
    if (way !== this.kept) return;
    this.since++;
    this.spent += ms;
    if (this.since < PAINT_TRIALS) return;
    const other: PaintWay = way === 'copy' ? 'draw' : 'copy';
    const kept = median(this.costs[way]);
    const theirs = median(this.costs[other]);
    const lost = PAINT_TRIALS * (theirs - kept);
    if (kept > theirs || (way === 'draw' && this.spent >= RETRY_SPAN * lost)) this.startTrial(other);
  }

  /** The browser cannot copy frames out: every frame is drawn. */
  refuseCopy(): void {
    this.copyRefused = true;
  }

  /** A new decoder may put its frames elsewhere (CPU or GPU): choose again. */
  reset(): void {
    this.costs = { draw: [], copy: [] };
    this.kept = null;
    this.startTrial('draw');
  }

  /** The way kept, once chosen (while the other is tried again, still the one kept). */
  get choice(): PaintWay | null {
    return this.copyRefused ? 'draw' : (this.fixed ?? this.kept);
  }

  private startTrial(way: PaintWay): void {
    this.trying = way;
    this.tried = 0;
    // The run measures the way as it paints now, not as it did.
    this.costs[way] = [];
  }
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1]!;
}
