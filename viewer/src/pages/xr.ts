// The XR viewer ("xr", "xr.html"): the same page and transports as "/", the
// Mac's picture drawn on a quad in front of the viewer with one of the
// asset configuration's environments ("nature", "ocean", "space") as the
// sky. A headset's browser that offers WebXR "immersive-vr" gets "Enter
// VR"; every other browser sees the scene inline, in the page. The
// controller's ray (in VR) or the pointer (inline) on the quad moves the
// Mac's pointer ("pmove") and its select presses the left button
// ("pbutton"); keys go through the page's keyboard as on "/". What happens
// is told to the host's log as "xrlog" events.
//
// Plain WebGL: a sky pass (the equirectangular image looked up by each
// pixel's view direction) and the quad, textured from the flat page's
// picture (its canvas, or the native path's <video>) once for each picture
// it paints; inline the scene draws as the picture is painted (xr/feed.ts).

import type { PageConfig } from '../config.js';
import { pointerButton, pointerMove, type Outgoing } from '../control/codec.js';
import type { SessionHooks, ViewerSession } from '../session/shared.js';
import { PAINTED_EVENT, type Painted } from '../session/video.js';
import { byId } from '../ui/dom.js';
import { ALL_ROWS, PictureFeed, type Rows } from '../xr/feed.js';
import {
  framePointAt,
  hitQuad,
  invert,
  multiply,
  perspective,
  poseRay,
  quadFor,
  quadModel,
  transformPoint,
  viewRay,
  xrlog,
  type Mat4,
  type Quad,
  type Vec3,
} from '../xr/scene.js';
import { registerPage } from './registry.js';
import { choosingTransport } from './transports.js';
import { ViewerPage, type Transport } from './viewer-page.js';

export const ENVIRONMENTS = ['nature', 'ocean', 'space'] as const;
export type EnvironmentName = (typeof ENVIRONMENTS)[number];
const DEFAULT_ENVIRONMENT: EnvironmentName = 'ocean';
const INLINE_FOV = Math.PI / 3;
const LEFT = 272;
/** Events kept while no control channel is open (the first ones count most). */
const LOG_HELD = 20;

declare global {
  interface Window {
    /** The XR view, for tests and the curious. */
    TavricXr?: {
      mode: 'inline' | 'immersive-vr';
      environment: EnvironmentName | null;
      /** Images fetched, by environment. */
      fetched: { [name: string]: number };
      frames: number;
      /** Pictures copied into the quad's texture. */
      uploads: number;
      /** The colour drawn where the quad's point (u, v) is, on the inline view, [r, g, b, a]. */
      probe(u: number, v: number): number[] | null;
      /** Where the quad's point (u, v) is on the inline view, in CSS pixels of the page. */
      at(u: number, v: number): { x: number; y: number } | null;
      log(kind: string, detail: unknown): void;
      show(name: EnvironmentName): Promise<void>;
    };
  }
}

interface XRSessionLike extends EventTarget {
  inputSources: Iterable<{ targetRaySpace: unknown; handedness?: string }>;
  renderState: { baseLayer?: { framebuffer: WebGLFramebuffer | null; framebufferWidth: number; framebufferHeight: number; getViewport(v: unknown): { x: number; y: number; width: number; height: number } } };
  updateRenderState(s: { baseLayer: unknown }): void;
  requestReferenceSpace(kind: string): Promise<unknown>;
  requestAnimationFrame(cb: (t: number, frame: XRFrameLike) => void): number;
  end(): Promise<void>;
}
interface XRFrameLike {
  getViewerPose(space: unknown): { views: { projectionMatrix: Float32Array; transform: { matrix: Float32Array; inverse: { matrix: Float32Array } } }[] } | null;
  getPose(space: unknown, base: unknown): { transform: { matrix: Float32Array } } | null;
}
interface XRSystemLike {
  isSessionSupported(mode: string): Promise<boolean>;
  requestSession(mode: string, init?: unknown): Promise<XRSessionLike>;
}

const SKY_VS = `attribute vec2 p; varying vec2 ndc; void main(){ ndc = p; gl_Position = vec4(p, 0.9999, 1.0); }`;
const SKY_FS = `precision mediump float; varying vec2 ndc; uniform mat4 unproject; uniform sampler2D sky;
void main(){
  vec4 a = unproject * vec4(ndc, -1.0, 1.0); vec4 b = unproject * vec4(ndc, 1.0, 1.0);
  vec3 d = normalize(b.xyz / b.w - a.xyz / a.w);
  float u = atan(d.x, -d.z) / 6.2831853 + 0.5; float v = acos(clamp(d.y, -1.0, 1.0)) / 3.1415927;
  gl_FragColor = texture2D(sky, vec2(u, v));
}`;
const QUAD_VS = `attribute vec2 p; varying vec2 uv; uniform mat4 mvp; void main(){ uv = vec2(p.x + 0.5, 0.5 - p.y); gl_Position = mvp * vec4(p, 0.0, 1.0); }`;
const QUAD_FS = `precision mediump float; varying vec2 uv; uniform sampler2D pic; void main(){ gl_FragColor = vec4(texture2D(pic, uv).rgb, 1.0); }`;

function compile(gl: WebGLRenderingContext, vs: string, fs: string): WebGLProgram {
  const prog = gl.createProgram()!;
  for (const [kind, src] of [
    [gl.VERTEX_SHADER, vs],
    [gl.FRAGMENT_SHADER, fs],
  ] as const) {
    const sh = gl.createShader(kind)!;
    gl.shaderSource(sh, src);
    gl.compileShader(sh);
    if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) throw new Error(`shader: ${gl.getShaderInfoLog(sh)}`);
    gl.attachShader(prog, sh);
  }
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) throw new Error(`program: ${gl.getProgramInfoLog(prog)}`);
  return prog;
}

function texture(gl: WebGLRenderingContext): WebGLTexture {
  const t = gl.createTexture()!;
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([16, 16, 20, 255]));
  return t;
}

const IDENTITY: Mat4 = new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);

/** The scene: the WebGL canvas over the stage, its sky and its quad. */
class XrView {
  private session: ViewerSession | null = null;
  private live = false;
  private held: Outgoing[] = [];
  private controller = false;
  private picture = { w: 0, h: 0 };
  private gl: WebGLRenderingContext | null = null;
  private canvas: HTMLCanvasElement | null = null;
  private sky = { prog: null as WebGLProgram | null, tex: null as WebGLTexture | null, ready: false };
  private quad = { prog: null as WebGLProgram | null, tex: null as WebGLTexture | null };
  private buffer: WebGLBuffer | null = null;
  private images = new Map<EnvironmentName, Promise<ImageBitmap | null>>();
  private immersive: XRSessionLike | null = null;
  private readonly feed = new PictureFeed(
    { upload: (rows) => this.uploadPicture(rows), draw: (rows) => this.drawInline(rows) },
    (cb) => requestAnimationFrame(cb),
  );
  /** The quad as the last whole inline draw drew it (a picture of another shape redraws everything). */
  private drawnQuad: Quad | null = null;
  /** The size the quad's texture holds, so a picture of the same size replaces its pixels in place. */
  private texSize = { w: 0, h: 0 };
  /**
   * The page's RGB copy that the stage canvas holds exactly, from which the
   * changed rows are copied; none once a paint since the last copy was not
   * from it (the canvas is copied whole then).
   */
  private pixels: ImageData | null = null;
  private canvasOnly = true;
  /** The native path's <video> whose frames are being watched. */
  private watched: HTMLVideoElement | null = null;
  /** The last point sent and the button held, so a ray that rests sends nothing. */
  private lastPoint = '';
  private pressed = false;
  private readonly state: NonNullable<Window['TavricXr']>;

  constructor(private readonly config: PageConfig | null) {
    this.state = {
      mode: 'inline',
      environment: null,
      fetched: {},
      frames: 0,
      uploads: 0,
      probe: (u, v) => this.probe(u, v),
      at: (u, v) => this.at(u, v),
      log: (k, d) => this.log(k, d),
      show: (name) => this.show(name),
    };
    window.TavricXr = this.state;
  }

  /** `inner` with the session's picture size, role and control channel seen here. */
  transport(inner: Transport): Transport {
    return {
      unsupported: () => inner.unsupported(),
      signedOut: () => inner.signedOut?.(),
      session: (config, caps, canvas, hooks) => {
        const seen: SessionHooks = {
          ...hooks,
          state: (s) => {
            this.live = s.kind === 'live';
            if (this.live) this.flush();
            hooks.state(s);
          },
          picture: (w, h) => {
            this.picture = { w, h };
            hooks.picture(w, h);
            this.start();
            this.watchVideo();
            this.feed.invalidate();
          },
          role: (role) => {
            this.controller = role === 'controller';
            hooks.role(role);
          },
          controlLost: () => {
            this.controller = false;
            this.live = false;
            this.release();
            hooks.controlLost?.();
          },
        };
        const session = inner.session(config, caps, canvas, seen);
        this.session = session;
        return session;
      },
    };
  }

  private send(m: Outgoing): void {
    if (this.live) this.session?.sendInput(m);
  }

  log(kind: string, detail: unknown): void {
    const m = xrlog(kind, detail);
    if (this.live && this.session) this.session.sendInput(m);
    else if (this.held.length < LOG_HELD) this.held.push(m);
  }

  private flush(): void {
    for (const m of this.held.splice(0)) this.session?.sendInput(m);
  }

  /** The scene over the stage, once the first picture is there. */
  private start(): void {
    if (this.canvas) return;
    const stage = byId('stage');
    const canvas = document.createElement('canvas');
    canvas.id = 'xr-view';
    canvas.setAttribute('aria-label', 'Remote screen in the environment');
    canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;z-index:1;touch-action:none;background:#101014';
    stage.append(canvas);
    // Inline the quad is square to the view, so its edges need no smoothing (a headset's layer has its own);
    // the drawing buffer is kept, so a new picture redraws only the quad.
    const gl = canvas.getContext('webgl', { antialias: false, preserveDrawingBuffer: true, desynchronized: true, xrCompatible: true } as WebGLContextAttributes);
    if (!gl) {
      canvas.remove();
      this.log('error', { what: 'no WebGL: the flat picture stays' });
      return;
    }
    this.canvas = canvas;
    this.gl = gl;
    this.sky.prog = compile(gl, SKY_VS, SKY_FS);
    this.quad.prog = compile(gl, QUAD_VS, QUAD_FS);
    this.sky.tex = texture(gl);
    this.quad.tex = texture(gl);
    this.buffer = gl.createBuffer();
    this.wireInline(canvas);
    this.controls();
    this.log('start', { mode: 'inline', picture: this.picture, environments: Object.keys(this.config?.assets?.environments ?? {}) });
    void this.show(DEFAULT_ENVIRONMENT);
    // Each picture the stage canvas shows is drawn as it is painted; the view itself changes only with its size.
    const screen = byId('screen');
    screen.addEventListener(PAINTED_EVENT, (e) => {
      const change = (e as CustomEvent<Painted | null>).detail;
      if (!change) return this.feed.painted();
      if (change.pixels) this.pixels = change.pixels;
      else if (change.bottom > change.top) this.canvasOnly = true;
      this.feed.painted(change);
    });
    // Under the scene the stage canvas is only the picture's source: not composited as well.
    screen.style.visibility = 'hidden';
    new ResizeObserver(() => this.feed.invalidate()).observe(canvas);
  }

  /** The native path's <video>: each frame it presents is a new picture. */
  private watchVideo(): void {
    const video = document.getElementById('native-video') as HTMLVideoElement | null;
    if (!this.canvas || !video || video === this.watched) return;
    this.watched = video;
    const rvfc = (video as { requestVideoFrameCallback?: (cb: () => void) => number }).requestVideoFrameCallback?.bind(video);
    if (!rvfc) {
      // Without frame callbacks the frames are not told: the video's time moving on stands for them.
      video.addEventListener('timeupdate', () => this.feed.painted());
      return;
    }
    const frame = () => {
      if (this.watched !== video) return;
      this.feed.painted();
      rvfc(frame);
    };
    rvfc(frame);
  }

  private controls(): void {
    const toolbar = byId('toolbar');
    const pick = document.createElement('select');
    pick.id = 'xr-environment';
    pick.className = 'tv-button';
    pick.setAttribute('aria-label', 'Environment');
    for (const name of ENVIRONMENTS) {
      const o = document.createElement('option');
      o.value = name;
      o.textContent = name[0]!.toUpperCase() + name.slice(1);
      o.selected = name === DEFAULT_ENVIRONMENT;
      pick.append(o);
    }
    pick.addEventListener('change', () => void this.show(pick.value as EnvironmentName));
    const vr = document.createElement('button');
    vr.id = 'btn-vr';
    vr.className = 'tv-button';
    vr.textContent = 'Enter VR';
    vr.hidden = true;
    vr.addEventListener('click', () => void (this.immersive ? this.immersive.end() : this.enterVr()));
    toolbar.prepend(pick, vr);
    const xr = (navigator as { xr?: XRSystemLike }).xr;
    void xr
      ?.isSessionSupported('immersive-vr')
      .then((yes) => {
        vr.hidden = !yes;
        this.log('session', { immersive: yes });
      })
      .catch(() => this.log('session', { immersive: false }));
  }

  /** The environment as the sky; each image is fetched once for the page's life. */
  async show(name: EnvironmentName): Promise<void> {
    const url = this.config?.assets?.environments[name];
    if (!url || !this.gl) return;
    let image = this.images.get(name);
    if (!image) {
      const began = performance.now();
      this.state.fetched[name] = (this.state.fetched[name] ?? 0) + 1;
      image = fetch(url)
        .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(`HTTP ${r.status}`))))
        .then((b) => createImageBitmap(b))
        .then(
          (bitmap) => {
            this.log('env', { name, ms: Math.round(performance.now() - began), w: bitmap.width, h: bitmap.height });
            return bitmap;
          },
          (e: Error) => {
            this.log('error', { what: 'environment', name, error: e.message });
            return null;
          },
        );
      this.images.set(name, image);
    }
    const bitmap = await image;
    const gl = this.gl;
    if (!bitmap || !gl) return;
    gl.bindTexture(gl.TEXTURE_2D, this.sky.tex);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    this.sky.ready = true;
    this.state.environment = name;
    this.feed.invalidate();
    const pick = document.getElementById('xr-environment') as HTMLSelectElement | null;
    if (pick) pick.value = name;
  }

  /** The flat page's picture: the native path's playing <video>, else the stage's canvas. */
  private source(): TexImageSource | null {
    const video = document.getElementById('native-video') as HTMLVideoElement | null;
    if (video && video.videoWidth > 0 && video.readyState >= 2) return video;
    const screen = document.getElementById('screen') as HTMLCanvasElement | null;
    return screen && screen.width > 1 ? screen : null;
  }

  private quadShape(): Quad {
    return quadFor(this.picture.w, this.picture.h);
  }

  /** The page's current picture (at least `rows` of it) into the quad's texture; false when there was none yet. */
  private uploadPicture(rows: Rows): boolean {
    const gl = this.gl!;
    const src = this.source();
    if (!src) return false;
    gl.bindTexture(gl.TEXTURE_2D, this.quad.tex);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    const video = src instanceof HTMLVideoElement;
    const w = video ? src.videoWidth : (src as HTMLCanvasElement).width;
    const h = video ? src.videoHeight : (src as HTMLCanvasElement).height;
    const px = this.pixels;
    const canvasOnly = this.canvasOnly;
    this.canvasOnly = false;
    try {
      if (w === this.texSize.w && h === this.texSize.h && !video && !canvasOnly && px && px.width === w && px.height === h) {
        // Only the changed rows, from the copy the canvas holds.
        const top = Math.max(0, rows.top);
        const bottom = Math.min(h, rows.bottom);
        if (bottom > top) {
          const band = new Uint8Array(px.data.buffer, px.data.byteOffset + top * w * 4, (bottom - top) * w * 4);
          gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, top, w, bottom - top, gl.RGBA, gl.UNSIGNED_BYTE, band);
        }
      } else if (w === this.texSize.w && h === this.texSize.h) {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, gl.RGBA, gl.UNSIGNED_BYTE, src);
      } else {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, src);
        this.texSize = { w, h };
      }
      this.state.uploads += 1;
      return true;
    } catch {
      // a frame not ready yet: the last one stays, and the next copy is whole
      this.canvasOnly = true;
      return false;
    }
  }

  /** One view: the sky, then the quad. `view` is the world-to-eye matrix. */
  private drawView(proj: Mat4, view: Mat4): void {
    const gl = this.gl!;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    if (this.sky.ready) {
      // The sky turns with the head but never moves: the view without its translation.
      const rot = new Float32Array(view);
      rot[12] = rot[13] = rot[14] = 0;
      const unproject = invertOr(multiply(proj, rot));
      gl.useProgram(this.sky.prog);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STREAM_DRAW);
      this.attribute(this.sky.prog!);
      gl.uniformMatrix4fv(gl.getUniformLocation(this.sky.prog!, 'unproject'), false, unproject);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.sky.tex);
      gl.uniform1i(gl.getUniformLocation(this.sky.prog!, 'sky'), 0);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    this.drawQuad(proj, view);
  }

  private drawQuad(proj: Mat4, view: Mat4): void {
    const gl = this.gl!;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.useProgram(this.quad.prog);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-0.5, -0.5, 0.5, -0.5, -0.5, 0.5, 0.5, 0.5]), gl.STREAM_DRAW);
    this.attribute(this.quad.prog!);
    gl.uniformMatrix4fv(gl.getUniformLocation(this.quad.prog!, 'mvp'), false, multiply(multiply(proj, view), quadModel(this.quadShape())));
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.quad.tex);
    gl.uniform1i(gl.getUniformLocation(this.quad.prog!, 'pic'), 0);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  private attribute(prog: WebGLProgram): void {
    const gl = this.gl!;
    const loc = gl.getAttribLocation(prog, 'p');
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
  }

  private inlineProjection(): Mat4 {
    const c = this.canvas!;
    return perspective(INLINE_FOV, c.width / Math.max(1, c.height), 0.1, 100);
  }

  /** The inline view: all of it (`rows` null), or, when nothing else changed, only those rows of the quad over the last draw. */
  private drawInline(rows: Rows | null): void {
    let whole = rows === null;
    const gl = this.gl!;
    const c = this.canvas!;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr));
    const h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) {
      // A new size clears the drawing buffer.
      c.width = w;
      c.height = h;
      whole = true;
    }
    const shape = this.quadShape();
    if (shape.height !== this.drawnQuad?.height) whole = true;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    const proj = this.inlineProjection();
    if (whole) {
      gl.clearColor(0.06, 0.06, 0.08, 1);
      gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
      this.drawView(proj, IDENTITY);
      this.drawnQuad = shape;
    } else {
      // The sky is what it was: the quad alone, within the changed rows' rectangle on the canvas.
      const r = quadRect(proj, bandOf(shape, rows ?? ALL_ROWS, this.texSize.h), w, h);
      gl.enable(gl.SCISSOR_TEST);
      gl.scissor(r.x, r.y, r.w, r.h);
      this.drawQuad(proj, IDENTITY);
      gl.disable(gl.SCISSOR_TEST);
    }
    this.state.frames += 1;
  }

  /** Inline, the pointer is the ray: from the eye through the pixel under it. */
  private wireInline(canvas: HTMLCanvasElement): void {
    const ray = (e: PointerEvent) => {
      const r = canvas.getBoundingClientRect();
      const x = ((e.clientX - r.left) / r.width) * 2 - 1;
      const y = 1 - ((e.clientY - r.top) / r.height) * 2;
      return viewRay(this.inlineProjection(), IDENTITY, x, y);
    };
    canvas.addEventListener('pointermove', (e) => {
      const r = ray(e);
      if (r) this.point(r.origin, r.dir);
    });
    canvas.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const r = ray(e);
      if (r && this.point(r.origin, r.dir)) this.select(true);
    });
    canvas.addEventListener('pointerup', (e) => {
      if (e.button === 0) this.select(false);
      // The keys keep going to the Mac: a click on the scene leaves the page's key field focused.
      document.getElementById('keys')?.focus({ preventScroll: true });
    });
    canvas.addEventListener('pointerleave', () => this.select(false));
  }

  /** The ray's point on the quad sent as "pmove" when it changed; whether it hit. */
  private point(origin: Vec3, dir: Vec3): boolean {
    const hit = hitQuad(origin, dir, this.quadShape());
    if (!hit || this.picture.w === 0 || !this.controller) return !!hit;
    const p = framePointAt(hit.u, hit.v, this.picture.w, this.picture.h);
    const key = `${p.x},${p.y}`;
    if (key !== this.lastPoint) {
      this.lastPoint = key;
      this.send(pointerMove(p));
    }
    return true;
  }

  private select(down: boolean): void {
    if (down === this.pressed || !this.controller) return;
    this.pressed = down;
    this.send(pointerButton(LEFT, down));
  }

  /** A held button let go (the control went, the session ended). */
  private release(): void {
    this.pressed = false;
  }

  private async enterVr(): Promise<void> {
    const xr = (navigator as { xr?: XRSystemLike }).xr;
    const gl = this.gl;
    if (!xr || !gl) return;
    try {
      await (gl as unknown as { makeXRCompatible?(): Promise<void> }).makeXRCompatible?.();
      const session = await xr.requestSession('immersive-vr', { optionalFeatures: ['local-floor'] });
      const Layer = (window as unknown as { XRWebGLLayer: new (s: unknown, g: unknown) => unknown }).XRWebGLLayer;
      session.updateRenderState({ baseLayer: new Layer(session, gl) });
      const space = await session.requestReferenceSpace('local');
      this.immersive = session;
      this.feed.setImmersive(true);
      this.state.mode = 'immersive-vr';
      byId('btn-vr').textContent = 'Exit VR';
      this.log('session', { mode: 'immersive-vr' });
      session.addEventListener('selectstart', () => this.select(true));
      session.addEventListener('selectend', () => this.select(false));
      session.addEventListener('end', () => {
        this.select(false);
        this.immersive = null;
        this.feed.setImmersive(false);
        this.state.mode = 'inline';
        byId('btn-vr').textContent = 'Enter VR';
        this.log('session', { mode: 'inline', reason: 'immersive session ended' });
      });
      const frame = (_t: number, f: XRFrameLike) => {
        if (this.immersive !== session) return;
        session.requestAnimationFrame(frame);
        this.drawImmersive(session, f, space);
      };
      session.requestAnimationFrame(frame);
    } catch (e) {
      this.log('error', { what: 'immersive-vr', error: (e as Error).message });
      window.TavricUI?.toast(`VR could not start (${(e as Error).message}).`, 'error');
    }
  }

  private drawImmersive(session: XRSessionLike, f: XRFrameLike, space: unknown): void {
    const gl = this.gl!;
    const layer = session.renderState.baseLayer;
    const pose = f.getViewerPose(space);
    if (!layer || !pose) return;
    gl.bindFramebuffer(gl.FRAMEBUFFER, layer.framebuffer);
    gl.clearColor(0.06, 0.06, 0.08, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    this.feed.xrFrame();
    for (const view of pose.views) {
      const vp = layer.getViewport(view);
      gl.viewport(vp.x, vp.y, vp.width, vp.height);
      this.drawView(view.projectionMatrix, view.transform.inverse.matrix);
    }
    // The first controller whose ray meets the quad points.
    for (const source of session.inputSources) {
      const p = f.getPose(source.targetRaySpace, space);
      if (!p) continue;
      const r = poseRay(p.transform.matrix);
      if (this.point(r.origin, r.dir)) break;
    }
    this.state.frames += 1;
  }

  /** Where the quad's (u, v) is on the inline view, in CSS pixels. */
  private at(u: number, v: number): { x: number; y: number } | null {
    const c = this.canvas;
    if (!c) return null;
    const q = this.quadShape();
    const world: Vec3 = [q.centre[0] + (u - 0.5) * q.width, q.centre[1] + (0.5 - v) * q.height, q.centre[2]];
    const ndc = transformPoint(this.inlineProjection(), world);
    const r = c.getBoundingClientRect();
    return { x: r.left + ((ndc[0] + 1) / 2) * r.width, y: r.top + ((1 - ndc[1]) / 2) * r.height };
  }

  private probe(u: number, v: number): number[] | null {
    const gl = this.gl;
    const c = this.canvas;
    const p = this.at(u, v);
    if (!gl || !c || !p) return null;
    const r = c.getBoundingClientRect();
    const x = Math.round(((p.x - r.left) / r.width) * c.width);
    const y = Math.round(c.height - ((p.y - r.top) / r.height) * c.height);
    const px = new Uint8Array(4);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return Array.from(px);
  }
}

/** The quad's rectangle on an inline view `w`×`h` (GL's pixels, y up), a pixel wider each side for the filtering. */
function quadRect(proj: Mat4, q: Quad, w: number, h: number): { x: number; y: number; w: number; h: number } {
  const a = transformPoint(proj, [q.centre[0] - q.width / 2, q.centre[1] - q.height / 2, q.centre[2]]);
  const b = transformPoint(proj, [q.centre[0] + q.width / 2, q.centre[1] + q.height / 2, q.centre[2]]);
  const x0 = Math.max(0, Math.floor(((a[0] + 1) / 2) * w) - 1);
  const y0 = Math.max(0, Math.floor(((a[1] + 1) / 2) * h) - 1);
  const x1 = Math.min(w, Math.ceil(((b[0] + 1) / 2) * w) + 1);
  const y1 = Math.min(h, Math.ceil(((b[1] + 1) / 2) * h) + 1);
  return { x: x0, y: y0, w: Math.max(0, x1 - x0), h: Math.max(0, y1 - y0) };
}

/**
 * The part of quad `q` that shows rows `rows` of a picture `h` rows high, a
 * row more each side (the filtering blends a row with its neighbours).
 */
function bandOf(q: Quad, rows: Rows, h: number): Quad {
  if (!(h > 0)) return q;
  const top = Math.max(0, rows.top - 1) / h;
  const bottom = Math.min(h, rows.bottom + 1) / h;
  if (!(bottom > top)) return q;
  return {
    centre: [q.centre[0], q.centre[1] + q.height * (0.5 - (top + bottom) / 2), q.centre[2]],
    width: q.width,
    height: q.height * (bottom - top),
  };
}

function invertOr(m: Mat4): Mat4 {
  // A projection times a rotation always has an inverse; the identity keeps the sky drawable if not.
  return invert(m) ?? IDENTITY;
}

registerPage({
  name: 'xr',
  start(config) {
    const xr = new XrView(config);
    return new ViewerPage(config, xr.transport(choosingTransport('root'))).start();
  },
});
