// The XR page's scene without the browser: the picture's quad in front of
// the viewer, the matrices that draw it, a pointing ray's hit on it in the
// picture's pixels, and the "xrlog" diagnostics the page sends the host.
// Matrices are column-major 4×4 (WebGL's and WebXR's order).

import type { FramePoint, Outgoing } from '../control/codec.js';

export type Vec3 = [number, number, number];
export type Mat4 = Float32Array;

/** Where the picture hangs: its centre, in metres from the viewer's start (y up, -z ahead), and its width. */
export interface Quad {
  centre: Vec3;
  width: number;
  height: number;
}

export const QUAD_DISTANCE = 2.4;
export const QUAD_WIDTH = 3.2;

/** The quad for a picture `w`×`h` (a 16:9 shape before the first picture). */
export function quadFor(w: number, h: number): Quad {
  const aspect = w > 0 && h > 0 ? h / w : 9 / 16;
  return { centre: [0, 0, -QUAD_DISTANCE], width: QUAD_WIDTH, height: QUAD_WIDTH * aspect };
}

export function perspective(fovY: number, aspect: number, near: number, far: number): Mat4 {
  const f = 1 / Math.tan(fovY / 2);
  const m = new Float32Array(16);
  m[0] = f / aspect;
  m[5] = f;
  m[10] = (far + near) / (near - far);
  m[11] = -1;
  m[14] = (2 * far * near) / (near - far);
  return m;
}

export function multiply(a: Mat4, b: Mat4): Mat4 {
  const m = new Float32Array(16);
  for (let c = 0; c < 4; c++)
    for (let r = 0; r < 4; r++) {
      let s = 0;
      for (let k = 0; k < 4; k++) s += a[k * 4 + r]! * b[c * 4 + k]!;
      m[c * 4 + r] = s;
    }
  return m;
}

/** The inverse of `m`, or null when it has none. */
export function invert(m: Mat4): Mat4 | null {
  const a = Array.from(m);
  const inv = new Float32Array(16);
  const out = Array.from({ length: 16 }, (_, i) => (i % 5 === 0 ? 1 : 0));
  // Gauss-Jordan on the 4×4, column-major: element (r, c) at c * 4 + r.
  const at = (x: number[], r: number, c: number) => x[c * 4 + r]!;
  const set = (x: number[], r: number, c: number, v: number) => (x[c * 4 + r] = v);
  for (let c = 0; c < 4; c++) {
    let pivot = c;
    for (let r = c + 1; r < 4; r++) if (Math.abs(at(a, r, c)) > Math.abs(at(a, pivot, c))) pivot = r;
    if (Math.abs(at(a, pivot, c)) < 1e-12) return null;
    for (let k = 0; k < 4; k++) {
      const t = at(a, c, k);
      set(a, c, k, at(a, pivot, k));
      set(a, pivot, k, t);
      const u = at(out, c, k);
      set(out, c, k, at(out, pivot, k));
      set(out, pivot, k, u);
    }
    const p = at(a, c, c);
    for (let k = 0; k < 4; k++) {
      set(a, c, k, at(a, c, k) / p);
      set(out, c, k, at(out, c, k) / p);
    }
    for (let r = 0; r < 4; r++) {
      if (r === c) continue;
      const f = at(a, r, c);
      for (let k = 0; k < 4; k++) {
        set(a, r, k, at(a, r, k) - f * at(a, c, k));
        set(out, r, k, at(out, r, k) - f * at(out, c, k));
      }
    }
  }
  inv.set(out);
  return inv;
}

export function transformPoint(m: Mat4, p: Vec3): Vec3 {
  const x = m[0]! * p[0] + m[4]! * p[1] + m[8]! * p[2] + m[12]!;
  const y = m[1]! * p[0] + m[5]! * p[1] + m[9]! * p[2] + m[13]!;
  const z = m[2]! * p[0] + m[6]! * p[1] + m[10]! * p[2] + m[14]!;
  const w = m[3]! * p[0] + m[7]! * p[1] + m[11]! * p[2] + m[15]!;
  return w !== 0 && w !== 1 ? [x / w, y / w, z / w] : [x, y, z];
}

/**
 * The quad's model matrix: the unit square [-0.5, 0.5]² at z = 0 scaled to
 * the quad and moved to its centre.
 */
export function quadModel(q: Quad): Mat4 {
  const m = new Float32Array(16);
  m[0] = q.width;
  m[5] = q.height;
  m[10] = 1;
  m[12] = q.centre[0];
  m[13] = q.centre[1];
  m[14] = q.centre[2];
  m[15] = 1;
  return m;
}

/**
 * Where a ray from `origin` along `dir` meets the quad (which faces +z), as
 * the picture's u (0 left … 1 right) and v (0 top … 1 bottom); null when it
 * misses, points away, or runs along the quad.
 */
export function hitQuad(origin: Vec3, dir: Vec3, q: Quad): { u: number; v: number } | null {
  if (Math.abs(dir[2]) < 1e-9) return null;
  const t = (q.centre[2] - origin[2]) / dir[2];
  if (!(t > 0)) return null;
  const x = origin[0] + t * dir[0] - q.centre[0];
  const y = origin[1] + t * dir[1] - q.centre[1];
  const u = x / q.width + 0.5;
  const v = 0.5 - y / q.height;
  if (u < 0 || u > 1 || v < 0 || v > 1) return null;
  return { u, v };
}

/** The picture's pixel at (u, v) of a `w`×`h` picture, kept inside it. */
export function framePointAt(u: number, v: number, w: number, h: number): FramePoint {
  const x = Math.min(w - 1, Math.max(0, Math.floor(u * w)));
  const y = Math.min(h - 1, Math.max(0, Math.floor(v * h)));
  return { x, y, w, h };
}

/**
 * The ray through a point of the view (x, y in -1 … 1, y up) for a
 * projection `proj` and the view's pose `pose` (its transform in the
 * world): origin and unit direction in the world.
 */
export function viewRay(proj: Mat4, pose: Mat4, x: number, y: number): { origin: Vec3; dir: Vec3 } | null {
  const inv = invert(proj);
  if (!inv) return null;
  const near = transformPoint(inv, [x, y, -1]);
  const far = transformPoint(inv, [x, y, 1]);
  const a = transformPoint(pose, near);
  const b = transformPoint(pose, far);
  const d: Vec3 = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
  const n = Math.hypot(d[0], d[1], d[2]);
  if (!(n > 0)) return null;
  return { origin: transformPoint(pose, [0, 0, 0]), dir: [d[0] / n, d[1] / n, d[2] / n] };
}

/** A pose's pointing ray: from its position along its -z axis. */
export function poseRay(pose: ArrayLike<number>): { origin: Vec3; dir: Vec3 } {
  const d: Vec3 = [-pose[8]!, -pose[9]!, -pose[10]!];
  const n = Math.hypot(d[0], d[1], d[2]) || 1;
  return { origin: [pose[12]!, pose[13]!, pose[14]!], dir: [d[0] / n, d[1] / n, d[2] / n] };
}

/** What the host keeps of an "xrlog" detail: at most this many characters. */
export const XRLOG_DETAIL_CHARS = 500;

/** The first `n` characters (code points) of `s`. */
export function firstChars(s: string, n: number): string {
  let out = '';
  let count = 0;
  for (const ch of s) {
    if (count++ === n) break;
    out += ch;
  }
  return out;
}

/** One "xrlog" event: its kind and its details as JSON text (a string is taken as it is), cut to 500 characters. */
export function xrlog(kind: string, detail: unknown): Outgoing {
  const text = typeof detail === 'string' ? detail : (JSON.stringify(detail) ?? '');
  return { t: 'xrlog', k: kind, d: firstChars(text, XRLOG_DETAIL_CHARS) };
}
