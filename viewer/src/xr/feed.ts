// When the XR scene copies the flat page's picture into its quad's texture
// and draws. The picture is copied once for each picture the page paints,
// and inline the scene draws at that moment: waiting for the scene's own next
// animation frame would add up to a display refresh to every picture on top
// of the page's paint. Inline the view does not move, so nothing is drawn
// while nothing changes, and a new picture redraws only the rows of the quad
// it changed; a change of the view itself (its size, the sky) asks for one
// whole draw at the next animation frame. An immersive session draws on its
// own frames (the head moves), and copies the picture on the first of them
// after a new one was painted.

/** Rows of the picture, `top` to `bottom` (end excluded). */
export interface Rows {
  top: number;
  bottom: number;
}

/** Every row, for a paint that does not say which it changed. */
export const ALL_ROWS: Rows = { top: 0, bottom: Infinity };

export interface FeedScene {
  /** Copies the page's current picture into the quad's texture (at least `rows` of it); false when there was none to copy. */
  upload(rows: Rows): boolean;
  /**
   * Draws the inline view: all of it when `rows` is null (the view changed),
   * else only those rows of the quad over what is drawn already.
   */
  draw(rows: Rows | null): void;
}

export class PictureFeed {
  /** The rows painted and not yet in the texture, or null. */
  private fresh: Rows | null = null;
  private queued = false;
  private immersive = false;

  constructor(
    private readonly scene: FeedScene,
    /** The browser's requestAnimationFrame (a test's fake clock). */
    private readonly nextFrame: (cb: () => void) => void,
  ) {}

  /** The page painted a new picture, changing `rows` of it (none: nothing to do). */
  painted(rows: Rows = ALL_ROWS): void {
    if (!(rows.bottom > rows.top)) return;
    const f = this.fresh;
    this.fresh = f ? { top: Math.min(f.top, rows.top), bottom: Math.max(f.bottom, rows.bottom) } : rows;
    if (!this.immersive) this.drawInline(false);
  }

  /** The inline view changed otherwise: drawn whole once, at the next animation frame. */
  invalidate(): void {
    if (this.queued || this.immersive) return;
    this.queued = true;
    this.nextFrame(() => {
      this.queued = false;
      if (!this.immersive) this.drawInline(true);
    });
  }

  /** An immersive session started (true) or ended; inline drawing stops while one runs. */
  setImmersive(on: boolean): void {
    this.immersive = on;
    if (!on) this.invalidate();
  }

  /** Before an immersive frame's draw: the texture takes a new picture if one was painted. */
  xrFrame(): void {
    this.take();
  }

  private drawInline(whole: boolean): void {
    const rows = this.take();
    if (whole) this.scene.draw(null);
    else if (rows) this.scene.draw(rows);
  }

  /** The rows copied, or null when there was nothing new (or the copy failed). */
  private take(): Rows | null {
    const rows = this.fresh;
    // A failed copy keeps the picture fresh: the next paint or frame tries again.
    if (!rows || !this.scene.upload(rows)) return null;
    this.fresh = null;
    return rows;
  }
}
