import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  framePointAt,
  hitQuad,
  invert,
  multiply,
  perspective,
  poseRay,
  quadFor,
  transformPoint,
  viewRay,
  xrlog,
  XRLOG_DETAIL_CHARS,
  type Vec3,
} from '../src/xr/scene.js';

const IDENTITY = new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
const close = (a: readonly number[], b: readonly number[], eps = 1e-4) => a.every((x, i) => Math.abs(x - b[i]!) < eps);

describe('the XR scene', () => {
  const q = quadFor(640, 360);

  test('a ray meets the quad at the picture point it aims at; misses, rays pointing away and along it meet nothing', () => {
    const eye: Vec3 = [0, 0, 0];
    const toward = (u: number, v: number): Vec3 => [(u - 0.5) * q.width, (0.5 - v) * q.height, q.centre[2]];
    for (const [u, v] of [
      [0.5, 0.5],
      [0.25, 0.75],
      [0.999, 0.001],
    ] as const) {
      const hit = hitQuad(eye, toward(u, v), q);
      assert.ok(hit && close([hit.u, hit.v], [u, v]), `${u},${v}: ${JSON.stringify(hit)}`);
    }
    assert.equal(hitQuad(eye, [q.width, 0, q.centre[2]], q), null, 'beside the quad');
    assert.equal(hitQuad(eye, [0, 0, 1], q), null, 'behind the viewer');
    assert.equal(hitQuad(eye, [1, 0, 0], q), null, 'along it');
  });

  test("the quad's shape follows the picture; its points are the picture's pixels, kept inside it", () => {
    assert.ok(Math.abs(q.height / q.width - 360 / 640) < 1e-9);
    assert.ok(Math.abs(quadFor(0, 0).height / quadFor(0, 0).width - 9 / 16) < 1e-9, 'before the first picture');
    assert.deepEqual(framePointAt(0.5, 0.5, 640, 360), { x: 320, y: 180, w: 640, h: 360 });
    assert.deepEqual(framePointAt(1, 1, 640, 360), { x: 639, y: 359, w: 640, h: 360 });
    assert.deepEqual(framePointAt(0, 0, 640, 360), { x: 0, y: 0, w: 640, h: 360 });
  });

  test('the inline pointer: the ray through a drawn point of the quad meets the quad there again', () => {
    const proj = perspective(Math.PI / 3, 1.6, 0.1, 100);
    for (const [u, v] of [
      [0.5, 0.5],
      [0.1, 0.9],
      [0.8, 0.3],
    ] as const) {
      const world: Vec3 = [(u - 0.5) * q.width, (0.5 - v) * q.height, q.centre[2]];
      const ndc = transformPoint(proj, world);
      const ray = viewRay(proj, IDENTITY, ndc[0], ndc[1])!;
      const hit = hitQuad(ray.origin, ray.dir, q);
      assert.ok(hit && close([hit.u, hit.v], [u, v], 1e-3), `${u},${v}: ${JSON.stringify(hit)}`);
    }
  });

  test('matrices: an inverse undoes, a flat matrix has none; a pose points along its -z', () => {
    const proj = perspective(1, 1.5, 0.1, 50);
    const m = multiply(proj, new Float32Array([0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0.3, -1, 2, 1]));
    assert.ok(close(Array.from(multiply(m, invert(m)!)), Array.from(IDENTITY)));
    assert.equal(invert(new Float32Array(16)), null);
    // Turned 90° left (about y) and moved: it points along -x from where it is.
    const pose = new Float32Array([0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0.3, 1.5, -0.2, 1]);
    const r = poseRay(pose);
    assert.ok(close(r.origin, [0.3, 1.5, -0.2]) && close(r.dir, [-1, 0, 0]), JSON.stringify(r));
  });

  test('"xrlog": the kind, the details as JSON text, at most 500 characters (characters, not UTF-16 units)', () => {
    assert.deepEqual(xrlog('env', { name: 'ocean', ms: 12 }), { t: 'xrlog', k: 'env', d: '{"name":"ocean","ms":12}' });
    const cases: [string, unknown, number][] = [
      ['500 kept', 'x'.repeat(500), 500],
      ['501 cut', 'x'.repeat(501), 500],
      ['astral characters counted once', '😀'.repeat(501), 500],
      ['empty', '', 0],
    ];
    for (const [name, detail, chars] of cases) {
      const d = xrlog('probe', detail).d as string;
      assert.equal([...d].length, chars, name);
      assert.ok(String(detail).startsWith(d), name);
    }
    assert.equal(XRLOG_DETAIL_CHARS, 500);
  });
});
