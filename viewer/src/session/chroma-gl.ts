// "Sharp text": the primary stream's 4:4:4 chroma lane, decoded with
// WebCodecs and recombined with its base picture in WebGL2.
//
// Each chroma unit codes one monochrome plane: the picture's Cb rows over its
// Cr rows (the picture's height each, or half of it), full range, centred on
// 128, with the BT.709 weights (Kr 0.2126, Kb 0.0722). The base picture gives
// the luma at full resolution; the plane gives the colour differences at full
// width, and the two make the picture again:
//   R = Y + 1.5748·Cr,  G = Y − 0.18733·Cb − 0.46812·Cr,  B = Y + 1.8556·Cb
// (Cb and Cr as (sample − 128) / 255). A chroma picture is shown only over the
// base picture of its own frame id; anything that goes wrong leaves the base
// picture shown and the statistics say why.

import type { Outgoing } from '../control/codec.js';
import {
  ChromaState,
  chromaCapsVote,
  chromaKeyRequest,
  chromaSwitch,
  DEFAULT_CHROMA_CODEC,
  FidPairer,
  readChromaInit,
  type ChromaInit,
} from './chroma.js';
import { KIND_DELTA, KIND_KEY, KIND_RKEY, readMediaHead } from '../wire/lane.js';

/** One 8-bit plane in memory. */
export interface Plane8 {
  data: Uint8Array;
  stride: number;
  width: number;
  height: number;
}

/** The base picture of one frame: its luma as a plane where the frame is in memory, else the frame. */
export type BasePicture = { kind: 'luma'; plane: Plane8; fullRange: boolean } | { kind: 'frame'; frame: VideoFrame };

export interface ChromaHooks {
  send(m: Outgoing): void;
  /** A recombined picture of frame `fid`, `width` × `height`, to put over the base picture of that frame. */
  paint(fid: number, source: CanvasImageSource, width: number, height: number): boolean;
  /** Whether base pictures should come to `base()` (while this browser can show 4:4:4 at all). */
  tap(on: boolean): void;
  /** The switch was turned (after the host was told): the session may need another wire for it. */
  switched?(): void;
}

const VERTEX = `#version 300 es
in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }`;

const FRAGMENT = `#version 300 es
precision highp float;
precision highp int;
uniform highp sampler2D baseTex;
uniform highp sampler2D planeTex;
uniform int baseRgb;
uniform int fullRange;
uniform ivec2 size;
uniform int halfRows;
out vec4 color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  p.y = size.y - 1 - p.y;
  float y;
  if (baseRgb == 1) {
    y = dot(texelFetch(baseTex, p, 0).rgb, vec3(0.2126, 0.7152, 0.0722));
  } else {
    float v = texelFetch(baseTex, p, 0).r * 255.0;
    y = fullRange == 1 ? v / 255.0 : (v - 16.0) / 219.0;
  }
  int row = (p.y * halfRows) / size.y;
  float cb = (texelFetch(planeTex, ivec2(p.x, row), 0).r * 255.0 - 128.0) / 255.0;
  float cr = (texelFetch(planeTex, ivec2(p.x, row + halfRows), 0).r * 255.0 - 128.0) / 255.0;
  vec3 rgb = vec3(y + 1.5748 * cr, y - 0.18733 * cb - 0.46812 * cr, y + 1.8556 * cb);
  color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}`;

/** The WebGL2 half: one canvas of its own, drawn over the page's picture. */
export class ChromaRecombiner {
  private constructor(
    readonly canvas: HTMLCanvasElement | OffscreenCanvas,
    private readonly gl: WebGL2RenderingContext,
    private readonly program: WebGLProgram,
    private readonly baseTex: WebGLTexture,
    private readonly planeTex: WebGLTexture,
  ) {}

  /** A recombiner, or why this browser cannot have one. */
  static create(): ChromaRecombiner | string {
    let canvas: HTMLCanvasElement | OffscreenCanvas;
    if (typeof OffscreenCanvas !== 'undefined') canvas = new OffscreenCanvas(1, 1);
    else if (typeof document !== 'undefined') canvas = document.createElement('canvas');
    else return 'this browser has no canvas';
    let gl: WebGL2RenderingContext | null = null;
    try {
      gl = canvas.getContext('webgl2', { alpha: false, antialias: false, preserveDrawingBuffer: true }) as WebGL2RenderingContext | null;
    } catch {
      gl = null;
    }
    if (!gl) return 'this browser has no WebGL2';
    const program = link(gl);
    if (typeof program === 'string') return program;
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const at = gl.getAttribLocation(program, 'pos');
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
    const tex = () => {
      const t = gl.createTexture()!;
      gl.bindTexture(gl.TEXTURE_2D, t);
      for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.NEAREST);
      for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
      return t;
    };
    return new ChromaRecombiner(canvas, gl, program, tex(), tex());
  }

  /** Draws the recombined picture; false (nothing drawn) when the plane does not fit the picture. */
  draw(base: BasePicture, plane: Plane8, width: number, height: number): boolean {
    const gl = this.gl;
    if (plane.width !== width || plane.height < 2 || plane.height % 2 !== 0) return false;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    gl.viewport(0, 0, width, height);
    gl.useProgram(this.program);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.baseTex);
    if (base.kind === 'luma') {
      if (base.plane.width !== width || base.plane.height !== height) return false;
      upload8(gl, base.plane);
    } else {
      gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, base.frame);
    }
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.planeTex);
    upload8(gl, plane);
    const u = (n: string) => gl.getUniformLocation(this.program, n);
    gl.uniform1i(u('baseTex'), 0);
    gl.uniform1i(u('planeTex'), 1);
    gl.uniform1i(u('baseRgb'), base.kind === 'frame' ? 1 : 0);
    gl.uniform1i(u('fullRange'), base.kind === 'luma' && base.fullRange ? 1 : 0);
    gl.uniform2i(u('size'), width, height);
    gl.uniform1i(u('halfRows'), plane.height / 2);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    return gl.getError() === gl.NO_ERROR;
  }
}

function upload8(gl: WebGL2RenderingContext, p: Plane8): void {
  gl.pixelStorei(gl.UNPACK_ROW_LENGTH, p.stride);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, p.width, p.height, 0, gl.RED, gl.UNSIGNED_BYTE, p.data);
  gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
}

function link(gl: WebGL2RenderingContext): WebGLProgram | string {
  const shader = (type: number, src: string) => {
    const s = gl.createShader(type)!;
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
  };
  const vs = shader(gl.VERTEX_SHADER, VERTEX);
  const fs = shader(gl.FRAGMENT_SHADER, FRAGMENT);
  if (!vs || !fs) return 'WebGL2 could not build the 4:4:4 shader';
  const p = gl.createProgram()!;
  gl.attachShader(p, vs);
  gl.attachShader(p, fs);
  gl.linkProgram(p);
  return gl.getProgramParameter(p, gl.LINK_STATUS) ? p : 'WebGL2 could not link the 4:4:4 shader';
}

const PLANE_FORMATS = new Set(['I420', 'I420A', 'I422', 'I444', 'NV12']);

/** The first plane (luma) of a frame in memory; null when the frame is not in memory as YUV. */
export async function lumaOf(frame: VideoFrame): Promise<Plane8 | null> {
  if (!frame.format || !PLANE_FORMATS.has(frame.format) || !frame.visibleRect) return null;
  const rect = frame.visibleRect;
  const data = new Uint8Array(frame.allocationSize({ rect }));
  const layout = await frame.copyTo(data, { rect });
  const y = layout[0];
  if (!y) return null;
  return { data: data.subarray(y.offset), stride: y.stride, width: rect.width, height: rect.height };
}

/** Whether this browser can decode the chroma codec at a 1080p plane's size. */
export async function chromaDecodable(codec = DEFAULT_CHROMA_CODEC): Promise<boolean> {
  if (typeof VideoDecoder === 'undefined') return false;
  try {
    const r = await VideoDecoder.isConfigSupported({ codec, codedWidth: 1920, codedHeight: 2160, optimizeForLatency: true });
    return r.supported === true;
  } catch {
    return false;
  }
}

/** One chroma unit as it came, for tests. */
export interface ChromaUnitMark {
  fid: number;
  kind: number;
  at: number;
}

interface Decoded {
  fid: number;
}

const SHARP_TEXT_KEY = 'tavric.sharpText';

/**
 * The person's Sharp text choice as this browser remembers it: off until they turn it on. It is read as a
 * session starts, since the wire a connection asks for follows it: the host sends the primary's chroma
 * lane only on the single-stream wire, and the Screens panel needs the multistream one.
 */
export function rememberedSharpText(): boolean {
  try {
    return globalThis.localStorage?.getItem(SHARP_TEXT_KEY) === 'on';
  } catch {
    return false;
  }
}

export function rememberSharpText(on: boolean): void {
  try {
    globalThis.localStorage?.setItem(SHARP_TEXT_KEY, on ? 'on' : 'off');
  } catch {
    // not stored (a private window): the choice holds for this page only
  }
}

/**
 * The primary stream's chroma lane: its INIT, its units, its decoder, the
 * pairing with the base pictures and the painting of each pair.
 */
export class ChromaLane {
  readonly state = new ChromaState();
  private recombiner: ChromaRecombiner | null = null;
  private init: ChromaInit | null = null;
  private decoder: VideoDecoder | null = null;
  private readonly pending = new Map<number, Decoded>();
  private clock = 0;
  private rev = 0;
  private paired = 0;
  private readonly pairer = new FidPairer<BasePicture, Plane8>(
    (b) => {
      if (b.kind === 'frame') b.frame.close();
    },
    () => {},
  );
  /** Resolves once the page knows whether it can show 4:4:4. */
  readonly ready: Promise<void>;
  /** The newest base picture while Sharp text is wanted (see `base`). */
  private newest: { fid: number; frame: VideoFrame } | null = null;

  constructor(
    private readonly hooks: ChromaHooks,
    support: () => Promise<string | null> = defaultSupport,
    switchedOn = true,
  ) {
    this.state.setSwitch(switchedOn);
    this.ready = support().then((why) => {
      this.state.setSupport(why);
      if (why === null) {
        const r = ChromaRecombiner.create();
        if (typeof r === 'string') this.state.setSupport(r);
        else this.recombiner = r;
      }
      // The base pictures are watched from the start, so the newest is at hand when the lane comes,
      // and while Sharp text is off too, for the key that follows a switch on.
      if (this.state.possible) this.hooks.tap(true);
    });
  }

  /** Whether the page asks the host for chroma: possible here and switched on. */
  get wanted(): boolean {
    return this.state.possible && this.state.switchedOn;
  }

  /** The "chroma" message for the switch as it is. */
  switchMessage(): Outgoing {
    return chromaSwitch(this.wanted);
  }

  /** The "Sharp text" switch: sends the host the new state. */
  setSwitch(on: boolean): void {
    this.state.setSwitch(on);
    if (!on) this.stopDecoding();
    else if (this.init && this.state.possible) this.configure(this.init);
    else if (this.wanted) this.hooks.tap(true);
    this.hooks.send(this.switchMessage());
    this.hooks.switched?.();
  }

  /** The statistics line. */
  text(): string {
    return this.state.text();
  }

  /** A chroma lane's INIT (the raw payload: it is read here, whatever the base lane's reader made of it). */
  onInit(payload: Uint8Array): void {
    const r = readChromaInit(payload);
    if (!r.ok) {
      this.refuse(r.error);
      return;
    }
    this.refuseNothing(r.init);
  }

  /**
   * An INIT the lane reader refused. One that says it is a chroma lane's is refused in the chroma
   * reader's words; any other, while no chroma shows, is said as a lane's INIT that could not be read.
   */
  onBadInit(payload: Uint8Array, why: string): void {
    const r = readChromaInit(payload);
    if (r.ok) {
      this.refuseNothing(r.init);
      return;
    }
    if (!/not UTF-8|not JSON|not a JSON object|not a chroma lane/.test(r.error)) {
      this.refuse(r.error);
      return;
    }
    if (this.state.current.kind === 'live') return;
    this.refuse(`a lane's INIT could not be read (${why})`);
  }

  /**
   * A key, delta or recovery-key unit of the chroma lane. A test that defines `window.__tavricChromaUnits`
   * as an array before the page's scripts run gets each unit's fid, kind and arrival pushed.
   */
  onUnit(kind: number, payload: Uint8Array): void {
    if (kind !== KIND_KEY && kind !== KIND_DELTA && kind !== KIND_RKEY) return;
    const h = readMediaHead(payload);
    if (!h.ok) return;
    const seen = (globalThis as { __tavricChromaUnits?: ChromaUnitMark[] }).__tavricChromaUnits;
    if (Array.isArray(seen)) seen.push({ fid: h.head.fid, kind, at: performance.now() });
    const d = this.decoder;
    const isKey = kind === KIND_KEY;
    const verdict = this.state.unit(isKey, performance.now());
    if (verdict === 'drop-and-ask') this.askForKey();
    if (verdict !== 'decode' || !d || d.state !== 'configured') return;
    const ts = ++this.clock;
    this.pending.set(ts, { fid: h.head.fid });
    try {
      d.decode(new EncodedVideoChunk({ type: isKey ? 'key' : 'delta', timestamp: ts, data: h.head.data }));
    } catch {
      this.pending.delete(ts);
      this.state.lost();
      this.askForKey(true);
    }
  }

  /**
   * A unit of the lane was lost on its way (the session's reassembly gave it up): the decoder's next
   * deltas would be decoded against a picture it never had, so it waits for a key, which is asked for
   * now and, while none comes, again at each `tick` past CHROMA_KEY_RETRY_MS. Nothing happens while
   * the lane shows nothing (no INIT yet, refused, off).
   */
  unitLost(): void {
    if (!this.state.active) return;
    this.state.unitLost();
    this.askForKey(true);
  }

  /** The session's clock: a key owed after a loss is asked for again while none comes. */
  tick(now: number): void {
    if (this.state.retryDue(now)) this.askForKey();
  }

  /**
   * The base picture of frame `fid`, decoded (a clone the lane closes). The newest one is kept
   * wherever 4:4:4 can be shown, Sharp text on or off: on a still screen the base sends no other
   * picture, and the chroma lane's INIT and key may come well after it (after a switch on, or a
   * refused INIT), so a new decoder pairs its first picture with that one.
   */
  base(fid: number, frame: VideoFrame): void {
    if (!this.state.possible) {
      frame.close();
      return;
    }
    this.keepNewest(fid, frame);
    if (!this.state.active) {
      frame.close();
      return;
    }
    this.pairBase(fid, frame);
  }

  private keepNewest(fid: number, frame: VideoFrame): void {
    let copy: VideoFrame;
    try {
      copy = frame.clone();
    } catch {
      return;
    }
    this.newest?.frame.close();
    this.newest = { fid, frame: copy };
  }

  private dropNewest(): void {
    this.newest?.frame.close();
    this.newest = null;
  }

  private pairBase(fid: number, frame: VideoFrame): void {
    void lumaOf(frame).then(
      (plane) => {
        const picture: BasePicture = plane ? { kind: 'luma', plane, fullRange: frame.colorSpace?.fullRange === true } : { kind: 'frame', frame };
        if (plane) frame.close();
        this.show(this.pairer.base(fid, picture));
      },
      () => this.show(this.pairer.base(fid, { kind: 'frame', frame })),
    );
  }

  /** Pairs shown since the page opened. */
  get pairsShown(): number {
    return this.paired;
  }

  close(): void {
    this.stopDecoding();
    this.dropNewest();
    this.hooks.tap(false);
  }

  private refuse(why: string): void {
    this.stopDecoding();
    this.state.refused(why);
  }

  private refuseNothing(init: ChromaInit): void {
    this.init = init;
    if (!this.state.possible || !this.state.switchedOn) return;
    if (init.hevcOffer) this.vote(init);
    this.configure(init);
  }

  private vote(init: ChromaInit): void {
    const offer = init.hevcOffer!;
    void chromaDecodable(offer.codec).then((ok) => {
      if (!ok || this.init !== init) return;
      const m = chromaCapsVote(init, ++this.rev, true);
      if (m) this.hooks.send(m);
    });
  }

  private configure(init: ChromaInit): void {
    this.stopDecoder();
    this.pairer.clear();
    const decoder = new VideoDecoder({
      output: (frame) => this.onFrame(frame),
      error: (e) => this.onError(e),
    });
    this.decoder = decoder;
    try {
      decoder.configure({ codec: init.codec, codedWidth: init.codedWidth, codedHeight: init.codedHeight, optimizeForLatency: true });
    } catch (e) {
      this.stopDecoder();
      this.state.failed(`this browser cannot decode the chroma lane (${init.codec}): ${(e as Error).message}`);
      return;
    }
    this.state.inited();
    this.hooks.tap(true);
    const newest = this.newest;
    if (newest) {
      try {
        this.pairBase(newest.fid, newest.frame.clone());
      } catch {
        // a closed picture: the next base picture pairs instead
      }
    }
  }

  private onFrame(frame: VideoFrame): void {
    const meta = this.pending.get(frame.timestamp);
    this.pending.delete(frame.timestamp);
    if (!meta || !this.state.active) {
      frame.close();
      return;
    }
    void lumaOf(frame)
      .then(
        (plane) => {
          if (!plane) {
            this.state.failed('the chroma decoder gives pictures this page cannot read');
            this.stopDecoding();
            return;
          }
          this.show(this.pairer.chroma(meta.fid, plane));
        },
        (e: Error) => {
          this.state.lost();
          this.askForKey(true);
          void e;
        },
      )
      .finally(() => frame.close());
  }

  private show(pair: { fid: number; base: BasePicture; chroma: Plane8 } | null): void {
    if (!pair) return;
    const r = this.recombiner;
    const base = pair.base;
    const w = base.kind === 'luma' ? base.plane.width : base.frame.displayWidth;
    const h = base.kind === 'luma' ? base.plane.height : base.frame.displayHeight;
    try {
      if (r && this.state.active && r.draw(base, pair.chroma, w, h) && this.hooks.paint(pair.fid, r.canvas, w, h)) {
        this.paired++;
        this.state.shown();
      }
    } finally {
      if (base.kind === 'frame') base.frame.close();
    }
  }

  private onError(e: DOMException): void {
    // The decoder is closed now: configured again, it waits for a key.
    const init = this.init;
    this.decoder = null;
    this.pending.clear();
    if (!init || !this.state.active) return;
    this.configure(init);
    this.state.lost();
    this.askForKey(true);
    void e;
  }

  private askForKey(force = false): void {
    if (!this.init) return;
    if (force && !this.state.ask(performance.now())) return;
    const m = chromaKeyRequest(this.init, this.state.nextSeq());
    if (m) this.hooks.send(m);
  }

  /** No more chroma is decoded or paired; the base pictures are still watched (see `base`). */
  private stopDecoding(): void {
    this.stopDecoder();
    this.pairer.clear();
  }

  private stopDecoder(): void {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.pending.clear();
  }
}

async function defaultSupport(): Promise<string | null> {
  if (!(await chromaDecodable())) return `this browser cannot decode the chroma lane (${DEFAULT_CHROMA_CODEC})`;
  return null;
}
