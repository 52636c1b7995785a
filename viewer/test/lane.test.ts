// The lane parsers against the byte vectors the host's lane-wire tests use
// (host/media/wire/testdata/lane_vectors.json, read in place): one fixture, two readers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { isObject, parseJson, type JsonValue } from '../src/wire/json.js';
import {
  KIND_DELTA,
  KIND_INIT,
  KIND_KEY,
  LaneReader,
  MAX_UNIT_BYTES,
  maskTileChanged,
  parseInit,
  probeAccepted,
  readMask,
  readMediaHead,
  readProbe,
  readUnit,
  type Unit,
} from '../src/wire/lane.js';
import { readTombstone } from '../src/wire/framestream.js';
import { concat, fromHex, readRepoFile, toHex, unit } from './support.js';

type Obj = { [k: string]: JsonValue };

function loadVectors(): Obj[] {
  const doc = parseJson(readRepoFile('host/media/wire/testdata/lane_vectors.json'));
  assert.ok(doc.ok && isObject(doc.value));
  const vectors = doc.value.vectors;
  assert.ok(Array.isArray(vectors) && vectors.length > 0);
  return vectors as Obj[];
}

const big = (v: JsonValue | undefined) => BigInt(v as number | bigint);

function checkInit(v: Obj, u: Unit): void {
  const text = new TextDecoder().decode(u.payload);
  assert.equal(text, v.json);
  const r = parseInit(u.payload);
  assert.ok(r.ok, 'INIT parses');
  const init = r.init;
  if (v.type === 'init_audio') {
    assert.deepEqual(init, { audio: true, role: 'audio', codec: 'opus', sampleRate: 48000, channels: 2 });
    return;
  }
  assert.equal(init.audio, false);
  if (init.audio) return;
  const input = v.input as Obj;
  for (const key of ['role', 'codec', 'codedWidth', 'codedHeight', 'srcWidth', 'srcHeight', 'chroma444', 'sid', 'epoch'] as const) {
    const want = input[key];
    if (want === undefined) assert.equal(init[key], undefined, key);
    else if (typeof want === 'string' || typeof want === 'boolean') assert.equal(init[key], want, key);
    else assert.equal(BigInt(init[key] as number), big(want), key);
  }
  assert.equal(init.b3, input.b3 === true);
  const src = input.src as Obj | undefined;
  if (src) {
    assert.deepEqual(init.src, { kind: src.kind, id: big(src.id), label: src.label });
  } else {
    assert.equal(init.src, undefined);
  }
  const offer = v.offer as Obj | undefined;
  if (offer) assert.deepEqual(init.hevcOffer, { codec: offer.codec, token: big(offer.token) });
  else assert.equal(init.hevcOffer, undefined);
}

describe('lane vectors shared with the host', () => {
  const vectors = loadVectors();

  test('every vector reads back to the values it encodes', () => {
    const seen = new Set<string>();
    for (const v of vectors) {
      const name = String(v.name);
      const bytes = fromHex(String(v.hex));
      const input = (v.input ?? {}) as Obj;
      seen.add(String(v.type));
      if (v.type === 'tombstone') {
        const t = readTombstone(bytes);
        assert.ok(t && t.ok, name);
        assert.deepEqual(t.tombstone, {
          lane: Number(input.lane),
          sid: Number(input.sid),
          epoch: Number(input.epoch),
          seqs: (input.seqs as number[]).map(Number),
        }, name);
        continue;
      }
      const r = readUnit(bytes);
      assert.ok(r !== 'short' && r.ok, name);
      assert.equal(r.unit.size, bytes.length, name);
      const u = r.unit;
      switch (v.type) {
        case 'init':
        case 'init_audio':
          assert.equal(u.kind, KIND_INIT, name);
          checkInit(v, u);
          break;
        case 'mask': {
          const m = readMask(u.payload);
          assert.ok(m.ok, name);
          assert.equal(m.mask.fid, Number(input.fid));
          assert.equal(toHex(m.mask.bitmap), input.bitmap);
          const changed: number[][] = [];
          for (let row = 0; row < m.mask.rows; row++) {
            for (let col = 0; col < m.mask.cols; col++) if (maskTileChanged(m.mask, col, row)) changed.push([col, row]);
          }
          assert.deepEqual(changed, (input.changed as number[][]).map((p) => p.map(Number)), name);
          break;
        }
        case 'probe': {
          const p = readProbe(u.payload);
          assert.ok(p.ok, name);
          assert.deepEqual(
            { sid: p.probe.sid, epoch: p.probe.epoch, probeId: p.probe.probeId, seq: p.probe.seq, length: p.probe.length },
            { sid: Number(input.sid), epoch: Number(input.epoch), probeId: Number(input.probeId), seq: Number(input.seq), length: Number(input.length) },
            name,
          );
          break;
        }
        case 'media': {
          assert.equal(u.kind, Number(input.kind));
          const h = readMediaHead(u.payload);
          assert.ok(h.ok, name);
          assert.equal(h.head.fid, Number(input.fid));
          assert.equal(h.head.timestampUs, big(input.timestampUs), 'time stamp is exact beyond 2^53');
          assert.equal(toHex(h.head.data), input.accessUnit);
          break;
        }
        default:
          assert.fail(`unknown vector type ${String(v.type)} in ${name}`);
      }
    }
    for (const t of ['init', 'init_audio', 'mask', 'probe', 'media', 'tombstone']) assert.ok(seen.has(t), `fixture covers ${t}`);
  });

  test('a lane of all unit vectors reads the same at every chunk split', () => {
    const units = vectors.filter((v) => v.type !== 'tombstone').map((v) => fromHex(String(v.hex)));
    const lane = concat(...units);
    for (const step of [1, 2, 3, 5, 7, 64, lane.length]) {
      const reader = new LaneReader();
      const got: string[] = [];
      for (let at = 0; at < lane.length; at += step) {
        for (const u of reader.push(lane.subarray(at, at + step))) got.push(toHex(unit(u.kind, u.payload)));
      }
      assert.deepEqual(got, units.map(toHex), `chunks of ${step}`);
      assert.equal(reader.pending, 0);
    }
  });
});

describe('lane refusals', () => {
  const head = (kind: number, len: number) => {
    const b = new Uint8Array(5);
    b[0] = kind;
    new DataView(b.buffer).setUint32(1, len);
    return b;
  };

  test('a unit longer than any the host sends breaks the lane, and nothing after it is read', () => {
    const reader = new LaneReader();
    const good = unit(KIND_DELTA, new Uint8Array(12));
    const units = reader.push(concat(good, head(KIND_KEY, MAX_UNIT_BYTES + 1), good));
    assert.equal(units.length, 1);
    assert.match(reader.error ?? '', /larger than any/);
    assert.deepEqual(reader.push(good), []);
  });

  test('short or malformed payloads are errors, not exceptions', () => {
    const cases: Array<[string, { ok: boolean }]> = [
      ['media head of 11 bytes', readMediaHead(new Uint8Array(11))],
      ['mask shorter than its head', readMask(new Uint8Array(7))],
      ['mask 3x3 with two bitmap bytes missing', readMask(fromHex('0000000100030003'))],
      ['mask 3x3 with one byte too many', readMask(fromHex('0000000100030003000000'))],
      ['probe of 13 bytes', readProbe(new Uint8Array(13))],
      ['probe of 32769 bytes', readProbe(new Uint8Array(32769))],
      ['INIT that is not UTF-8', parseInit(fromHex('c3'))],
      ['INIT that is an array', parseInit(new TextEncoder().encode('[1]'))],
      ['INIT without codec', parseInit(new TextEncoder().encode('{"role":"base","codedWidth":1,"codedHeight":1,"sid":0,"epoch":1}'))],
      ['INIT with a member twice', parseInit(new TextEncoder().encode('{"role":"base","role":"chroma","codec":"avc1.640028"}'))],
      ['INIT with a negative width', parseInit(new TextEncoder().encode('{"role":"base","codec":"x","codedWidth":-1,"codedHeight":1,"sid":0,"epoch":1}'))],
    ];
    for (const [name, r] of cases) assert.equal(r.ok, false, name);
    assert.equal(readUnit(new Uint8Array(4)), 'short');
    assert.equal(readUnit(concat(head(KIND_KEY, 3), new Uint8Array(2))), 'short');
  });

  test('a chroma HEVC offer counts only with an hvc1 codec and a positive token', () => {
    const base = '{"role":"chroma","codec":"avc1.640033","codedWidth":2,"codedHeight":2,"sid":0,"epoch":1';
    const cases: Array<[string, boolean]> = [
      [',"hevcOfferCodec":"hvc1.1.6.L153.B0","hevcOfferToken":5}', true],
      [',"hevcOfferCodec":"hvc1.1.6.L153.B0","hevcOfferToken":0}', false],
      [',"hevcOfferCodec":"hev1.1.6.L153.B0","hevcOfferToken":5}', false],
      [',"hevcOfferCodec":"hvc1.1.6.L153.B0","hevcOfferToken":"5"}', false],
      [',"hevcOfferCodec":"hvc1.1.6.L153.B0","hevcOfferToken":18446744073709551615}', true],
    ];
    for (const [tail, offered] of cases) {
      const r = parseInit(new TextEncoder().encode(base + tail));
      assert.ok(r.ok && !r.init.audio, tail);
      assert.equal(r.init.hevcOffer !== undefined, offered, tail);
    }
  });

  test('probes outside their lane, with a zero epoch or id, or a sequence of 128 are not taken part in', () => {
    const p = { sid: 7, epoch: 2, probeId: 5, seq: 3, length: 20 };
    assert.equal(probeAccepted(p, 7), true);
    assert.equal(probeAccepted(p, 8), false);
    assert.equal(probeAccepted({ ...p, epoch: 0 }, 7), false);
    assert.equal(probeAccepted({ ...p, probeId: 0 }, 7), false);
    assert.equal(probeAccepted({ ...p, seq: 127 }, 7), true);
    assert.equal(probeAccepted({ ...p, seq: 128 }, 7), false);
  });
});
