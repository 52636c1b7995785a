// The picture path: lane units in, painted frames out. Configures a WebCodecs
// VideoDecoder from each INIT, feeds it key, delta and recovery-key units and
// paints each decoded frame as it comes (drawn, or copied out as RGB where
// that is cheaper: paint.ts); the decoder's queue is bounded, so a slow
// machine skips to the next key instead of falling further behind.
// A decoder error or a missing key frame asks the host for a key frame. On a
// lane the host announced as repairable the request names a unit the picture
// lost, the only request the host serves from a viewer: first the lost unit
// the lane reported, and once the host has let that one go (after
// HOLE_NAMED_MS), the newest unit skipped while waiting, which it still holds.

import type { KeyframeRequest, KeyHole } from '../control/codec.js';
import { decoderConfig, needsReconfigure } from '../media/codec.js';
import type { ViewerStats } from '../stats/stats.js';
import { changedRows, type Plane } from './changed_rows.js';
import { PaintChooser } from './paint.js';
import { KIND_DELTA, KIND_KEY, KIND_RKEY, readMediaHead, type VideoInit } from '../wire/lane.js';

export interface VideoHooks {
  requestKeyframe(r: KeyframeRequest): void;
  /** A new picture size (the stage rescales). */
  picture(width: number, height: number): void;
  /** A problem the person should read. */
  problem(text: string): void;
  /**
   * A key frame was decoded. The host holds a display's enhancement layer
   * (Sharp text) while its base key is not yet reported decoded, so the
   * session reports at once rather than at its next tick.
   */
  keyDecoded?(): void;
}

interface Pending {
  arrival: number;
  fid: number;
  tsUs: number;
  decodeStart: number;
  key: boolean;
}

/**
 * One painted frame's marks (performance.now() milliseconds) by its fid and
 * capture time stamp. A benchmark that defines `window.__tavricPaintMarks` as
 * an array before the page's scripts run gets one pushed per paint and empties
 * it as it reads; pages that do not define it pay one property read per frame.
 */
export interface PaintMark {
  fid: number;
  tsUs: number;
  arrival: number;
  decodeStart: number;
  decoded: number;
  painted: number;
}

/**
 * Raised on the picture's canvas after each paint of it (a new frame, or the
 * same frame at full colour over it), for views that show the canvas
 * elsewhere and would otherwise have to look at every animation frame. Its
 * detail is a `Painted`.
 */
export const PAINTED_EVENT = 'tavric-painted';

/**
 * What a paint changed: the picture's rows `top` to `bottom` (end excluded;
 * equal when nothing changed), and, when those rows were put from the page's
 * own RGB copy of the picture, that copy (valid until the next paint); null
 * when the canvas was drawn otherwise.
 */
export interface Painted {
  top: number;
  bottom: number;
  pixels: ImageData | null;
}

/** Units queued in the decoder beyond which deltas are dropped until the next key. */
const MAX_DECODE_QUEUE = 24;
const KEY_REQUEST_GAP_MS = 500;
/**
 * How long a lost unit is named in the key requests that follow it: the host holds a lane's units
 * for about a second, and a request naming a unit it no longer holds is refused.
 */
export const HOLE_NAMED_MS = 900;

export class VideoPipeline {
  private decoder: VideoDecoder | null = null;
  private current: { codec: string; codedWidth: number; codedHeight: number } | null = null;
  private sid = 0;
  private epoch = 0;
  private needKey = true;
  private lastKeyRequest = -Infinity;
  private pending = new Map<number, Pending>();
  private chunkClock = 0;
  private latest: { frame: VideoFrame; meta: Pending; decodedAt: number } | null = null;
  private width = 0;
  private height = 0;
  private ctx: CanvasRenderingContext2D | null;
  /** The RGB copy of the last frame painted by copying; replaced when the size changes. */
  private pixels: ImageData | null = null;
  /**
   * The 4:2:0 planes of the picture `pixels` holds, after a 4:2:0 frame was
   * painted by copying: the next frame copied is compared with them, and only
   * the rows that changed are converted and put. Null whenever `pixels` may
   * hold anything else (a new size, a drawn frame, a failed copy).
   */
  private shown: { data: Uint8Array; layout: Plane[] } | null = null;
  private spare: Uint8Array | null = null;
  /** A copy in flight: frames decoded meanwhile wait in `latest`. */
  private painting: Promise<void> | null = null;
  /** Bumped by close(): a copy that finishes after it paints nothing. */
  private paintGen = 0;
  /** Whether its INIT has come (and with it the lane epoch its reports name). */
  private inited = false;
  /** The lost unit the key requests name, until a key frame comes or it is too old to name. */
  private hole: KeyHole | null = null;
  private holeAt = 0;
  /** The name of the last media unit given (on a repairable lane): the unit a skip loses. */
  private lastName: KeyHole | null = null;
  /** Each decoded frame's fid and a clone of it (which the taker closes), while set. */
  tap: ((fid: number, frame: VideoFrame) => void) | null = null;
  /** The fid of the picture on the canvas, and a picture of that frame waiting to go over it. */
  private paintedFid: number | undefined;
  private over: { fid: number; source: CanvasImageSource; width: number; height: number } | null = null;
  /** The session's primary stream: only its paints are marked for benchmarks. */
  primary = true;
  dgen = 0;
  lastDecodedFid: number | undefined;
  lastReceived = { fid: 0, tsUs: 0 };
  lastPaintedTsUs = 0;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly stats: ViewerStats,
    private readonly hooks: VideoHooks,
    private readonly painter = new PaintChooser(),
  ) {
    this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
  }

  /** A base lane's INIT: (re)configure when the codec or size changed. */
  init(init: VideoInit): void {
    this.sid = init.sid;
    this.epoch = init.epoch;
    this.inited = true;
    // A unit of the lane before is not this lane's to name.
    this.hole = null;
    this.lastName = null;
    if (!needsReconfigure(this.current, init) && this.decoder?.state === 'configured') return;
    const cfg = decoderConfig(init);
    if (!cfg.ok) {
      this.hooks.problem(cfg.error);
      return;
    }
    this.resetDecoder();
    this.painter.reset();
    try {
      this.decoder!.configure(cfg.config);
      this.current = { codec: init.codec, codedWidth: init.codedWidth, codedHeight: init.codedHeight };
    } catch (e) {
      this.current = null;
      this.hooks.problem(`This browser cannot decode the host's video (${init.codec}): ${(e as Error).message}`);
    }
  }

  /**
   * A media unit (KEY, DELTA or RKEY) of the base lane; `name` is its name on a repairable lane, which
   * a key request names when the unit is skipped.
   */
  unit(kind: number, payload: Uint8Array, arrival: number, name?: KeyHole): void {
    const r = readMediaHead(payload);
    if (!r.ok) return;
    this.lastName = name ?? null;
    const { fid, timestampUs, data } = r.head;
    const tsUs = Number(timestampUs);
    this.lastReceived = { fid, tsUs };
    this.stats.received(arrival, payload.length);
    const d = this.decoder;
    if (!d || d.state !== 'configured') {
      this.askForKey();
      return;
    }
    const isKey = kind === KIND_KEY;
    if (!isKey && kind !== KIND_DELTA && kind !== KIND_RKEY) return;
    if (this.needKey && !isKey) {
      this.askForKey();
      return;
    }
    if (!isKey && d.decodeQueueSize > MAX_DECODE_QUEUE) {
      // The decoder cannot keep up: skip to the next key rather than fall further behind.
      this.needKey = true;
      this.askForKey();
      return;
    }
    const timestamp = ++this.chunkClock;
    this.pending.set(timestamp, { arrival, fid, tsUs, decodeStart: performance.now(), key: isKey });
    try {
      d.decode(new EncodedVideoChunk({ type: isKey ? 'key' : 'delta', timestamp, data }));
      if (isKey) {
        this.needKey = false;
        this.hole = null;
      }
    } catch {
      this.pending.delete(timestamp);
      this.needKey = true;
      this.askForKey();
    }
  }

  /** The lane epoch of the last INIT. */
  get laneEpoch(): number {
    return this.epoch;
  }

  get epochKnown(): boolean {
    return this.inited;
  }

  /** Deltas are skipped until the next key frame (a new connection). */
  expectKey(): void {
    this.needKey = true;
  }

  /**
   * Resolves once every unit given so far is decoded and painted. WebCodecs
   * wants a key frame after a flush, so the next unit must be one.
   */
  async drain(): Promise<void> {
    if (this.decoder?.state === 'configured') {
      await this.decoder.flush();
      this.needKey = true;
    }
    while (this.painting) await this.painting;
    await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  }

  /** Frames decoded and not yet painted are dropped; the decoder is closed. */
  close(): void {
    this.paintGen++;
    this.shown = null;
    this.latest?.frame.close();
    this.latest = null;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.current = null;
    this.pending.clear();
    this.inited = false;
    this.hole = null;
    this.lastName = null;
  }

  private resetDecoder(): void {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.pending.clear();
    this.dgen++;
    this.needKey = true;
    this.lastDecodedFid = undefined;
    this.decoder = new VideoDecoder({
      output: (frame) => this.onFrame(frame),
      error: (e) => this.onError(e),
    });
  }

  private onError(e: DOMException): void {
    this.hooks.problem(`The picture could not be decoded (${e.message}); asking the host for a fresh one.`);
    const config = this.current;
    this.current = null;
    this.resetDecoder();
    if (config) {
      const cfg = decoderConfig(config);
      if (cfg.ok) {
        this.decoder!.configure(cfg.config);
        this.current = config;
      }
    }
    this.askForKey(true);
  }

  /**
   * Asks the host for a key frame now (a unit went missing). `hole` names the lost unit where its lane
   * can: the host recovers for a named loss, and the requests that follow name it too until a key comes.
   */
  requestKey(hole?: KeyHole): void {
    if (hole) {
      this.hole = hole;
      this.holeAt = performance.now();
    }
    this.askForKey(true);
  }

  /**
   * Reports an outage hole of the stream's lane (it went silent while streaming): one key-frame request
   * naming it. Nothing is known lost, so the picture is not held for a key and later requests do not name it.
   */
  reportHole(hole: KeyHole): void {
    const now = performance.now();
    this.lastKeyRequest = now;
    this.hooks.requestKeyframe(this.keyRequest(hole));
  }

  private askForKey(force = false): void {
    const now = performance.now();
    if (!force && now - this.lastKeyRequest < KEY_REQUEST_GAP_MS) return;
    this.lastKeyRequest = now;
    this.hooks.requestKeyframe(this.keyRequest(this.namedLoss(now)));
  }

  private keyRequest(hole: KeyHole | null): KeyframeRequest {
    const r: KeyframeRequest = { sid: this.sid, epoch: this.epoch, dgen: this.dgen };
    if (this.lastDecodedFid !== undefined) r.reference = { dfid: this.lastDecodedFid, dgen: this.dgen };
    if (hole) r.hole = hole;
    return r;
  }

  /** The unit a key request names: the lane's lost unit while the host still holds it, else the last skipped. */
  private namedLoss(now: number): KeyHole | null {
    if (this.hole && now - this.holeAt < HOLE_NAMED_MS) return this.hole;
    return this.lastName ?? this.hole;
  }

  // Painted at once: waiting for the next animation frame would add up to a
  // display refresh to every picture, and the canvas (desynchronized) shows
  // what was drawn at the next composite anyway. A frame that comes while the
  // previous one is still unpainted (a paint skipped, or a copy still running)
  // replaces it.
  private onFrame(frame: VideoFrame): void {
    const meta = this.pending.get(frame.timestamp);
    this.pending.delete(frame.timestamp);
    if (!meta) {
      frame.close();
      return;
    }
    this.lastDecodedFid = meta.fid;
    if (meta.key) this.hooks.keyDecoded?.();
    if (this.tap) {
      try {
        this.tap(meta.fid, frame.clone());
      } catch {
        // A frame that cannot be cloned is painted alone.
      }
    }
    if (this.latest) {
      this.latest.frame.close();
      this.stats.dropped();
    }
    this.latest = { frame, meta, decodedAt: performance.now() };
    if (!this.painting) this.paint();
  }

  private paint(): void {
    const l = this.latest;
    this.latest = null;
    if (!l || !this.ctx) {
      l?.frame.close();
      return;
    }
    const ctx = this.ctx;
    const w = l.frame.displayWidth;
    const h = l.frame.displayHeight;
    if (w !== this.width || h !== this.height) {
      this.width = this.canvas.width = w;
      this.height = this.canvas.height = h;
      this.pixels = null;
      this.shown = null;
      this.hooks.picture(w, h);
    }
    let way = this.painter.next(l.frame);
    if (way === 'copy' && !copiesAsRgb(l.frame, w, h)) {
      this.painter.refuseCopy();
      way = 'draw';
    }
    if (way === 'draw') {
      this.shown = null;
      const t0 = performance.now();
      ctx.drawImage(l.frame, 0, 0, w, h);
      l.frame.close();
      const now = performance.now();
      this.painter.took('draw', now - t0);
      this.painted(l, now);
      return;
    }
    // A frame in memory as 4:2:0 is compared with the one shown and only its
    // changed rows are converted and put. Trials of copying go this way too:
    // the chooser times the path that runs once copying is kept.
    if (l.frame.format === 'I420' && l.frame.visibleRect) {
      this.paintChanged(l, w, h);
      return;
    }
    this.shown = null;
    // Converted to RGB into our own buffer, then put on the canvas as it is.
    // The copy is asynchronous: frames decoded meanwhile wait as `latest`.
    const t0 = performance.now();
    const pixels = this.pixelsFor(w, h);
    const gen = this.paintGen;
    const job: Promise<void> = l.frame
      .copyTo(pixels.data, RGB_COPY)
      .then(
        () => {
          if (gen !== this.paintGen || pixels !== this.pixels) return;
          ctx.putImageData(pixels, 0, 0);
          const now = performance.now();
          this.painter.took('copy', now - t0);
          this.painted(l, now, { top: 0, bottom: h, pixels });
        },
        () => {
          // This browser cannot convert frames itself: the canvas does it from now on.
          this.painter.refuseCopy();
          if (gen !== this.paintGen) return;
          ctx.drawImage(l.frame, 0, 0, w, h);
          this.painted(l, performance.now());
        },
      )
      .finally(() => {
        l.frame.close();
        if (this.painting !== job) return;
        this.painting = null;
        // A frame that came meanwhile (after a close(), the new session's).
        if (this.latest) this.paint();
      });
    this.painting = job;
  }

  private paintChanged(l: { frame: VideoFrame; meta: Pending; decodedAt: number }, w: number, h: number): void {
    const ctx = this.ctx!;
    const frame = l.frame;
    const visible = frame.visibleRect!;
    const pixels = this.pixelsFor(w, h);
    const gen = this.paintGen;
    const prev = this.shown;
    this.shown = null;
    const t0 = performance.now();
    const run = async (): Promise<void> => {
      const size = frame.allocationSize();
      const data = this.spare && this.spare.length === size ? this.spare : new Uint8Array(size);
      this.spare = null;
      const layout = (await frame.copyTo(data)) as Plane[];
      if (gen !== this.paintGen || pixels !== this.pixels) return;
      let band: { top: number; bottom: number } | null = { top: 0, bottom: h };
      if (prev) {
        try {
          band = changedRows(prev.data, prev.layout, data, layout, w, h);
        } catch {
          band = { top: 0, bottom: h };
        }
        this.spare = prev.data;
      }
      if (band) {
        const rows = band.bottom - band.top;
        const whole = rows === h;
        const options: VideoFrameCopyToOptions = whole
          ? RGB_COPY
          : {
              ...RGB_COPY,
              rect: { x: visible.x, y: visible.y + band.top, width: w, height: rows },
              layout: [{ offset: band.top * w * 4, stride: w * 4 }],
            };
        await frame.copyTo(pixels.data, options);
        if (gen !== this.paintGen || pixels !== this.pixels) return;
        ctx.putImageData(pixels, 0, 0, 0, band.top, w, rows);
      }
      this.shown = { data, layout };
      const now = performance.now();
      this.painter.took('copy', now - t0);
      this.painted(l, now, { top: band?.top ?? 0, bottom: band?.bottom ?? 0, pixels });
    };
    const job: Promise<void> = run()
      .catch(() => {
        // The picture is painted whole again, by whichever way works.
        this.shown = null;
        this.painter.refuseCopy();
        if (gen !== this.paintGen) return;
        ctx.drawImage(frame, 0, 0, w, h);
        this.painted(l, performance.now());
      })
      .finally(() => {
        frame.close();
        if (this.painting !== job) return;
        this.painting = null;
        if (this.latest) this.paint();
      });
    this.painting = job;
  }

  private pixelsFor(w: number, h: number): ImageData {
    if (!this.pixels || this.pixels.width !== w || this.pixels.height !== h) this.pixels = new ImageData(w, h);
    return this.pixels;
  }

  /**
   * A picture of frame `fid` (the same frame recombined at full colour) to go over the base picture of
   * that frame: drawn once that frame is the one on the canvas, never over a later one. False when it
   * can never be shown.
   */
  overpaint(fid: number, source: CanvasImageSource, width: number, height: number): boolean {
    if (!this.ctx || width !== this.width || height !== this.height) return false;
    // A paint still in flight is of a later frame, which is to cover this one anyway.
    if (this.paintedFid === fid) {
      this.ctx.drawImage(source, 0, 0, width, height);
      this.canvas.dispatchEvent(new CustomEvent<Painted>(PAINTED_EVENT, { detail: { top: 0, bottom: height, pixels: null } }));
      return true;
    }
    this.over = { fid, source, width, height };
    return true;
  }

  /** `change` is what the paint changed; by default the whole picture, not from the page's RGB copy. */
  private painted(l: { meta: Pending; decodedAt: number }, now: number, change?: Painted): void {
    this.paintedFid = l.meta.fid;
    let changed: Painted = change ?? { top: 0, bottom: this.height, pixels: null };
    const over = this.over;
    if (over) {
      const ahead = (over.fid - l.meta.fid) >>> 0;
      // A picture of a frame still to be painted waits for it; one of this frame goes over it; an older one goes.
      if (ahead === 0 || ahead >= 0x8000_0000) this.over = null;
      if (ahead === 0 && over.width === this.width && over.height === this.height) {
        this.ctx?.drawImage(over.source, 0, 0, over.width, over.height);
        changed = { top: 0, bottom: this.height, pixels: null };
      }
    }
    this.lastPaintedTsUs = l.meta.tsUs;
    this.stats.painted(now, { decodeMs: l.decodedAt - l.meta.decodeStart, arrivalToPaintMs: now - l.meta.arrival });
    const marks = this.primary ? (globalThis as { __tavricPaintMarks?: PaintMark[] }).__tavricPaintMarks : undefined;
    if (Array.isArray(marks)) {
      const { fid, tsUs, arrival, decodeStart } = l.meta;
      marks.push({ fid, tsUs, arrival, decodeStart, decoded: l.decodedAt, painted: now });
    }
    this.canvas.dispatchEvent(new CustomEvent<Painted>(PAINTED_EVENT, { detail: changed }));
  }
}

const RGB_COPY: VideoFrameCopyToOptions = { format: 'RGBX', colorSpace: 'srgb' };

/**
 * Whether this browser copies frames out as RGB. One that does not know the
 * options ignores them and would copy the YUV planes into our RGB buffer, so
 * the size it asks for tells.
 */
function copiesAsRgb(frame: VideoFrame, w: number, h: number): boolean {
  try {
    return frame.allocationSize(RGB_COPY) === w * h * 4;
  } catch {
    return false;
  }
}
