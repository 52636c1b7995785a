import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  audio,
  caps,
  clipboard,
  dcCaps,
  key,
  mods,
  pointerAxis,
  pointerButton,
  pointerMove,
  pointerMoveRel,
  text,
  ControlReader,
  encodeFrame,
  hello,
  LeaseResponder,
  linkFeedback,
  MAX_CONTROL_PAYLOAD,
  readMessage,
  requestKeyframe,
  streamSub,
  type Incoming,
} from '../src/control/codec.js';
import { concat } from './support.js';

const enc = new TextEncoder();
const dec = new TextDecoder();

function frame(json: string): Uint8Array {
  const body = enc.encode(json);
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

function payloadOf(bytes: Uint8Array): unknown {
  const len = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0);
  assert.equal(len, bytes.length - 4);
  return JSON.parse(dec.decode(bytes.subarray(4)));
}

describe('control frames the viewer sends', () => {
  test('the messages carry the members the host reads', () => {
    const cases: Array<[unknown, unknown]> = [
      [hello({ capsPending: true }), { t: 'hello', mode: 'b3', caps_pending: true }],
      [hello({ capsPending: false, fpsCap: 30 }), { t: 'hello', mode: 'b3', caps_pending: false, fps_cap: 30 }],
      [
        caps({ av1: true, hevc: false }),
        { t: 'caps', av1: true, hevc: false, max_streams: 4, multistream: true, probe_units: true, wt_frame_probe_units: true },
      ],
      // Sharp text wanted: the single-stream wire, the only one the host sends the primary's chroma lane on.
      [
        caps({ av1: false, hevc: true }, { multistream: false }),
        { t: 'caps', av1: false, hevc: true, max_streams: 4, multistream: false, probe_units: true, wt_frame_probe_units: true },
      ],
      [
        dcCaps({ av1: false, hevc: false }, { multistream: false }),
        {
          t: 'caps',
          av1: false,
          hevc: false,
          max_streams: 4,
          multistream: false,
          probe_units: true,
          dc_chunk_repair_v2: true,
          dc_chunk_repair_whole: true,
          dc_outage_holes: true,
        },
      ],
      [streamSub('workspace-1', [0]), { t: 'stream_sub', op: 'workspace-1', sids: [0] }],
      [requestKeyframe({ sid: 0, epoch: 3, dgen: 2 }), { t: 'request_keyframe', epoch: 3, dgen: 2 }],
      [
        requestKeyframe({ sid: 2, dgen: 1, reference: { dfid: 40, dgen: 1 } }),
        { t: 'request_keyframe', sid: 2, reference: { dfid: 40, dgen: 1 }, dgen: 1 },
      ],
      [linkFeedback({ pts: 5, rfid: 6, rcts: 7 }), { t: 'link_fb', pts: 5, rfid: 6, rcts: 7 }],
      [pointerMove({ x: 1.5, y: 2, w: 1280, h: 720 }), { t: 'pmove', x: 1.5, y: 2, w: 1280, h: 720 }],
      [pointerMoveRel(-3, 4), { t: 'prel', dx: -3, dy: 4 }],
      [pointerButton(273, true), { t: 'pbutton', b: 273, s: 1 }],
      [pointerAxis(1, -24, { x: 1, y: 2, w: 3, h: 4 }), { t: 'paxis', axis: 1, v: -24, at: { x: 1, y: 2, w: 3, h: 4 } }],
      [key(30, false), { t: 'key', c: 30, s: 0 }],
      [mods(65), { t: 'mods', d: 65 }],
      [text('日本'), { t: 'text', text: '日本' }],
      [clipboard(''), { t: 'clipboard', text: '' }],
      [audio(true), { t: 'audio', on: true }],
    ];
    for (const [msg, want] of cases) assert.deepEqual(payloadOf(encodeFrame(msg as never)), want);
  });

  test('payloads of 1 to 65,536 bytes are framed; larger ones are refused before they reach the host', () => {
    const overhead = JSON.stringify({ t: 'x', p: '' }).length;
    const exact = encodeFrame({ t: 'x', p: 'a'.repeat(MAX_CONTROL_PAYLOAD - overhead) });
    assert.equal(exact.length, 4 + MAX_CONTROL_PAYLOAD);
    assert.throws(() => encodeFrame({ t: 'x', p: 'a'.repeat(MAX_CONTROL_PAYLOAD - overhead + 1) }), RangeError);
    // Multi-byte characters count as bytes, not characters.
    assert.throws(() => encodeFrame({ t: 'x', p: 'é'.repeat(MAX_CONTROL_PAYLOAD / 2) }), RangeError);
  });
});

describe('ControlReader', () => {
  const stream = concat(
    frame('{"t":"auth_ok"}'),
    frame('{"t":"role","role":"controller","gen":18446744073709551615}'),
    frame('{"binding":"ab","lease_ms":10000,"t":"control_cap","version":1}'),
    frame('{"t":"ladder","step":2,"maxStep":5,"rungKbps":8000,"topKbps":20000,"codec":"av1","chroma":false,"ceiling":5,"sharp":false,"floorW":0,"floorH":0,"ecoDefault":true,"fpsCap":60}'),
  );

  test('reads the same messages at every chunk split', () => {
    for (const step of [1, 3, 4, 5, 17, stream.length]) {
      const r = new ControlReader();
      const got: Incoming[] = [];
      for (let at = 0; at < stream.length; at += step) {
        for (const item of r.push(stream.subarray(at, at + step))) {
          assert.ok(item.ok);
          got.push(item.msg);
        }
      }
      assert.deepEqual(
        got.map((m) => m.t),
        ['auth_ok', 'role', 'control_cap', 'ladder'],
        `chunks of ${step}`,
      );
      const role = got[1];
      assert.ok(role?.t === 'role');
      assert.equal(role.gen, 18446744073709551615n);
      const ladder = got[3];
      assert.ok(ladder?.t === 'ladder');
      assert.deepEqual([ladder.codec, ladder.step, ladder.fpsCap, ladder.ecoDefault], ['av1', 2, 60, true]);
    }
  });

  test('a length of 0 or above 65,536 breaks the framing for good', () => {
    for (const len of [0, MAX_CONTROL_PAYLOAD + 1, 0xffffffff]) {
      const r = new ControlReader();
      const head = new Uint8Array(4);
      new DataView(head.buffer).setUint32(0, len);
      assert.deepEqual(r.push(concat(frame('{"t":"auth_ok"}'), head)).length, 1);
      assert.match(r.fatal ?? '', /out of range/, String(len));
      assert.deepEqual(r.push(frame('{"t":"auth_ok"}')), []);
    }
  });

  test('a frame that is not a JSON object is skipped and the next one still reads', () => {
    const r = new ControlReader();
    const items = r.push(concat(frame('not json'), frame('[1,2]'), frame('{"t":"a","t":"b"}'), frame('{"t":"logout_ok"}')));
    assert.deepEqual(items.map((i) => i.ok), [false, false, false, true]);
    assert.equal(r.fatal, null);
  });

  test('a known tag with bad members is an error; an unknown tag is kept', () => {
    assert.equal(readMessage({ t: 'role', role: 'boss', gen: 1 }).ok, false);
    assert.equal(readMessage({ t: 'ladder', codec: 'vp8' }).ok, false);
    assert.equal(readMessage({ t: 'control_challenge', binding: 'b', id: 7 }).ok, false);
    assert.equal(readMessage({ t: 'cursor', x: 1 }).ok, false);
    assert.equal(readMessage({ t: 'cursor', shape: -1 }).ok, false);
    assert.equal(readMessage({ t: 'clipboard', text: 5 }).ok, false);
    assert.deepEqual(readMessage({ t: 'gizmo', x: 1 }), { ok: true, msg: { t: 'other', tag: 'gizmo', raw: { t: 'gizmo', x: 1 } } });
  });

  test("the host's pointer shape, clipboard and typed paste", () => {
    const r = new ControlReader();
    const items = r.push(concat(frame('{"t":"cursor","shape":9}'), frame('{"t":"clipboard","text":"a\\nb"}'), frame('{"t":"typed_paste"}')));
    assert.deepEqual(items, [
      { ok: true, msg: { t: 'cursor', shape: 9 } },
      { ok: true, msg: { t: 'clipboard', text: 'a\nb' } },
      { ok: true, msg: { t: 'typed_paste' } },
    ]);
  });
});

describe('LeaseResponder', () => {
  const cap = (version: number, binding: string): Incoming => ({ t: 'control_cap', version, binding, leaseMs: 10000 });
  const challenge = (binding: string, id: string): Incoming => ({ t: 'control_challenge', binding, id });

  test('accepts version 1 and echoes challenges of its binding only', () => {
    const l = new LeaseResponder();
    assert.equal(l.answer(challenge('b1', '1')), null, 'no challenge is answered before the offer');
    assert.equal(l.answer(cap(2, 'b1')), null, 'another protocol version is not accepted');
    assert.deepEqual(l.answer(cap(1, 'b1')), { t: 'control_ready', version: 1, binding: 'b1' });
    assert.deepEqual(l.answer(challenge('b1', '1')), { t: 'control_pong', binding: 'b1', id: '1' });
    assert.deepEqual(l.answer(challenge('b1', '18446744073709551615')), { t: 'control_pong', binding: 'b1', id: '18446744073709551615' });
    for (const [binding, id] of [['b2', '2'], ['b1', '01'], ['b1', '-1'], ['b1', ''], ['b1', '123456789012345678901']]) {
      assert.equal(l.answer(challenge(binding!, id!)), null, `${binding} ${id}`);
    }
  });
});
