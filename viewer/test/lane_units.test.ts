// What a lane's units reach once its INIT says what the lane is: probes are
// answered on each stream's own base lane, and only for that stream.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { newLaneContext, onLaneUnit, type LaneSink } from '../src/session/shared.js';
import type { ChromaLane } from '../src/session/chroma-gl.js';
import { KIND_DELTA, KIND_INIT, KIND_KEY, KIND_PROBE, LaneReader, type Unit } from '../src/wire/lane.js';
import { unit } from './support.js';

const enc = new TextEncoder();

function one(kind: number, payload: Uint8Array): Unit {
  const [u] = new LaneReader().push(unit(kind, payload));
  assert.ok(u);
  return u;
}

function initOf(sid: number, role = 'base'): Unit {
  return one(KIND_INIT, enc.encode(JSON.stringify({ role, codec: 'avc1.640028', codedWidth: 320, codedHeight: 192, sid, epoch: 2 })));
}

function probeOf(sid: number): Unit {
  const p = new Uint8Array(20);
  const v = new DataView(p.buffer);
  v.setUint32(0, sid);
  v.setUint32(4, 2); // epoch
  v.setUint32(8, 5); // probe id
  v.setUint16(12, 3); // seq
  return one(KIND_PROBE, p);
}

describe('lane units', () => {
  test('a probe is answered on the base lane of its own stream, whichever stream that is', () => {
    const cases = [
      { lane: 0, role: 'base', probe: 0, answered: true },
      { lane: 7, role: 'base', probe: 7, answered: true }, // a stream opened beside the primary
      { lane: 7, role: 'base', probe: 0, answered: false },
      { lane: 0, role: 'base', probe: 7, answered: false },
      { lane: 7, role: 'chroma', probe: 7, answered: false },
    ];
    for (const c of cases) {
      const answered: number[] = [];
      const sink: LaneSink = { video: () => null, probe: (p) => answered.push(p.sid) };
      const ctx = newLaneContext(true);
      // The probe overtakes the INIT: it waits for it.
      onLaneUnit(probeOf(c.probe), 1, ctx, sink);
      assert.deepEqual(answered, [], JSON.stringify(c));
      onLaneUnit(initOf(c.lane, c.role), 2, ctx, sink);
      assert.deepEqual(answered, c.answered ? [c.probe] : [], JSON.stringify(c));
    }
  });

  test('the primary\'s chroma lane gets its INIT and units, a broken INIT is said, the base lane none of them', () => {
    const media = (kind: number, fid: number) => {
      const p = new Uint8Array(14);
      new DataView(p.buffer).setUint32(0, fid);
      return one(kind, p);
    };
    const raw = (text: string) => one(KIND_INIT, enc.encode(text));
    const cases: Array<{ name: string; units: Unit[]; seen: string[] }> = [
      { name: 'chroma lane', units: [initOf(0, 'chroma'), media(KIND_KEY, 1), media(KIND_DELTA, 2)], seen: ['init', 'unit 1:1', 'unit 2:2'] },
      // Units that overtook the INIT wait for it.
      { name: 'units first', units: [media(KIND_KEY, 1), initOf(0, 'chroma')], seen: ['init', 'unit 1:1'] },
      { name: 'base lane', units: [initOf(0, 'base'), media(KIND_KEY, 1)], seen: [] },
      { name: 'another stream\'s chroma', units: [initOf(3, 'chroma'), media(KIND_KEY, 1)], seen: [] },
      { name: 'not JSON', units: [raw('{"role":"chroma",'), media(KIND_KEY, 1)], seen: ['bad'] },
      { name: 'a chroma INIT the lane reader refuses', units: [raw('{"role":"chroma","codec":"avc1.640033"}')], seen: ['bad'] },
    ];
    for (const c of cases) {
      const seen: string[] = [];
      const lane = {
        onInit: () => seen.push('init'),
        onBadInit: () => seen.push('bad'),
        onUnit: (kind: number, payload: Uint8Array) => seen.push(`unit ${kind}:${new DataView(payload.buffer, payload.byteOffset).getUint32(0)}`),
      } as unknown as ChromaLane;
      const sink: LaneSink = { video: () => null, probe: () => undefined, chroma: (sid) => (sid === 0 ? lane : null) };
      const ctx = newLaneContext(true);
      for (const u of c.units) onLaneUnit(u, 1, ctx, sink);
      assert.deepEqual(seen, c.seen, c.name);
    }
  });
});
