// When the XR scene copies the flat page's picture into its quad's texture
// and draws. The picture is copied once for each picture the page paints,
// and inline the scene draws at that moment: waiting for the scene's own next
// animation frame would add up to a display refresh to every picture on top
// of the page's paint. Inline the view does not move, so nothing is drawn
// while nothing changes; a change of the view itself (its size, the sky) asks
// for one draw at the next animation frame. An immersive session draws on its
// own frames (the head moves), and copies the picture on the first of them
// after a new one was painted.

export interface FeedScene {
  /** Copies the page's current picture into the quad's texture; false when there was none to copy. */
  upload(): boolean;
  /** Draws the inline view. */
  draw(): void;
}

export class PictureFeed {
  /** A picture painted and not yet in the texture. */
  private fresh = false;
  private queued = false;
  private immersive = false;

  constructor(
    private readonly scene: FeedScene,
    /** The browser's requestAnimationFrame (a test's fake clock). */
    private readonly nextFrame: (cb: () => void) => void,
  ) {}

  /** The page painted a new picture. */
  painted(): void {
    this.fresh = true;
    if (!this.immersive) this.drawInline();
  }

  /** The inline view changed otherwise: drawn once, at the next animation frame. */
  invalidate(): void {
    if (this.queued || this.immersive) return;
    this.queued = true;
    this.nextFrame(() => {
      this.queued = false;
      if (!this.immersive) this.drawInline();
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

  private drawInline(): void {
    this.take();
    this.scene.draw();
  }

  private take(): void {
    // A failed copy keeps the picture fresh: the next paint or frame tries again.
    if (this.fresh && this.scene.upload()) this.fresh = false;
  }
}
