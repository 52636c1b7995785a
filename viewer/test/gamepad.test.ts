import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ControlReader, type Outgoing } from '../src/control/codec.js';
import { GamepadPoller, MAX_SLOTS, padState, RUMBLE_MAX_MS, type PadLike } from '../src/input/gamepad.js';

type Button = { pressed: boolean; value: number };
type Effect = { duration: number; strongMagnitude: number; weakMagnitude: number };

/** A pad in the standard mapping, at rest unless told otherwise. */
function pad(index: number, o: { id?: string; pressed?: number[]; axes?: number[]; lt?: number; rt?: number; mapping?: string; rumble?: Effect[] | null } = {}) {
  const buttons: Button[] = Array.from({ length: 17 }, (_, n) => ({ pressed: (o.pressed ?? []).includes(n), value: 0 }));
  buttons[6] = { pressed: (o.lt ?? 0) > 0.5, value: o.lt ?? 0 };
  buttons[7] = { pressed: (o.rt ?? 0) > 0.5, value: o.rt ?? 0 };
  const played = o.rumble;
  const p: PadLike & { resets: number } = {
    index,
    id: o.id ?? `pad ${index}`,
    connected: true,
    mapping: o.mapping ?? 'standard',
    buttons,
    axes: o.axes ?? [0, 0, 0, 0],
    resets: 0,
    vibrationActuator:
      played === null || played === undefined
        ? null
        : {
            playEffect: (_type, params) => {
              played.push(params);
              return Promise.resolve('complete');
            },
            reset: () => {
              p.resets++;
              return Promise.resolve('complete');
            },
          },
  };
  return p;
}

/** A poller over a stubbed navigator.getGamepads, with what it sent. */
function rig() {
  const sent: Outgoing[] = [];
  let pads: Array<PadLike | null> = [];
  const poller = new GamepadPoller({ send: (m) => sent.push(m), getGamepads: () => pads });
  return {
    sent,
    poller,
    set: (p: Array<PadLike | null>) => (pads = p),
    take: () => sent.splice(0),
  };
}

describe('gamepad poller', () => {
  test('a standard pad is read into the host scales: button bits without the triggers, triggers 0…255, sticks ±32767', () => {
    const cases: Array<[PadLike, object]> = [
      [pad(0), { b: 0, lt: 0, rt: 0, lx: 0, ly: 0, rx: 0, ry: 0 }],
      [pad(0, { pressed: [0, 3, 12, 16] }), { b: (1 << 0) | (1 << 3) | (1 << 12) | (1 << 16) }],
      // Triggers held: their bits stay clear, their travel goes in lt / rt.
      [pad(0, { lt: 1, rt: 0.5 }), { b: 0, lt: 255, rt: 128 }],
      [pad(0, { axes: [-1, 1, 0.5, -0.25] }), { lx: -32767, ly: 32767, rx: 16384, ry: -8192 }],
      // Out-of-range and broken values from a driver are clamped or read as rest.
      [pad(0, { axes: [-3, 2, Number.NaN] }), { lx: -32767, ly: 32767, rx: 0, ry: 0 }],
    ];
    for (const [p, want] of cases) {
      const got = padState(p) as unknown as Record<string, number>;
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${k} of ${JSON.stringify(p.axes)}`);
    }
  });

  test('arrival, changed states only, and departure, each in its slot', () => {
    const r = rig();
    r.set([pad(0, { rumble: [] }), null, pad(2, { pressed: [1] })]);
    r.poller.setController(true);
    assert.deepEqual(r.take(), [
      { t: 'gpad_arrive', i: 0, rumble: true },
      { t: 'gpad_arrive', i: 1, rumble: false },
      { t: 'gpad', i: 1, b: 2, lt: 0, rt: 0, lx: 0, ly: 0, rx: 0, ry: 0 },
    ]);
    r.poller.poll();
    assert.deepEqual(r.take(), [], 'nothing while nothing changes');
    r.set([pad(0, { axes: [0.5, 0, 0, 0] }), null, pad(2, { pressed: [1] })]);
    r.poller.poll();
    assert.deepEqual(r.take(), [{ t: 'gpad', i: 0, b: 0, lt: 0, rt: 0, lx: 16384, ly: 0, rx: 0, ry: 0 }]);
    // The first pad goes; another plugged in at the same index is a new pad in the freed slot.
    r.set([null, null, pad(2, { pressed: [1] })]);
    r.poller.poll();
    assert.deepEqual(r.take(), [{ t: 'gpad_depart', i: 0 }]);
    r.set([pad(0, { id: 'another' }), null, pad(2, { pressed: [1] })]);
    r.poller.poll();
    assert.deepEqual(r.take(), [{ t: 'gpad_arrive', i: 0, rumble: false }]);
    r.poller.dispose();
  });

  test('pads the host cannot read are not sent: a non-standard mapping, a fifth pad', () => {
    const r = rig();
    r.set([pad(0, { mapping: '' }), ...Array.from({ length: MAX_SLOTS + 1 }, (_, i) => pad(i + 1))]);
    r.poller.setController(true);
    const arrivals = r.take().filter((m) => m.t === 'gpad_arrive');
    assert.deepEqual(arrivals.map((m) => m.i), [0, 1, 2, 3]);
    r.poller.dispose();
  });

  test('only the controller sends; losing control reports a held pad at rest and forgets it', () => {
    const r = rig();
    r.set([pad(0, { pressed: [0], lt: 1 })]);
    r.poller.poll();
    assert.deepEqual(r.take(), [], 'a watcher sends nothing');
    r.poller.setController(true);
    assert.equal(r.take().length, 2);
    r.poller.setController(false);
    assert.deepEqual(r.take(), [{ t: 'gpad', i: 0, b: 0, lt: 0, rt: 0, lx: 0, ly: 0, rx: 0, ry: 0 }]);
    r.poller.poll();
    assert.deepEqual(r.take(), []);
    // Control again: the pad is announced afresh with what it holds.
    r.poller.setController(true);
    assert.deepEqual(r.take().map((m) => m.t), ['gpad_arrive', 'gpad']);
    r.poller.dispose();
  });

  test('rumble plays on the pad of its slot, low motor strong, and a request of zeros stops it', () => {
    const played: Effect[] = [];
    const r = rig();
    const p = pad(0, { rumble: played });
    r.set([p]);
    r.poller.setController(true);
    r.poller.rumble({ i: 0, lo: 65535, hi: 16384 });
    assert.equal(played.length, 1);
    assert.equal(played[0]!.duration, RUMBLE_MAX_MS);
    assert.equal(played[0]!.strongMagnitude, 1);
    assert.ok(Math.abs(played[0]!.weakMagnitude - 0.25) < 0.001);
    r.poller.rumble({ i: 0, lo: 0, hi: 0 });
    assert.equal(p.resets, 1);
    // A slot with no pad, or a pad without a motor, is ignored.
    r.poller.rumble({ i: 3, lo: 1, hi: 1 });
    assert.equal(played.length, 1);
    r.poller.dispose();
  });

  test('"rumble" frames read as the slot and both strengths; out-of-range members are an error', () => {
    const enc = new TextEncoder();
    const read = (json: string) => {
      const body = enc.encode(json);
      const f = new Uint8Array(4 + body.length);
      new DataView(f.buffer).setUint32(0, body.length);
      f.set(body, 4);
      return new ControlReader().push(f)[0]!;
    };
    assert.deepEqual(read('{"t":"rumble","i":3,"lo":65535,"hi":7}'), { ok: true, msg: { t: 'rumble', i: 3, lo: 65535, hi: 7 } });
    for (const bad of ['{"t":"rumble","i":256,"lo":0,"hi":0}', '{"t":"rumble","i":0,"lo":65536,"hi":0}', '{"t":"rumble","i":0,"lo":1.5,"hi":0}', '{"t":"rumble","i":0}']) {
      assert.equal(read(bad).ok, false, bad);
    }
  });
});
