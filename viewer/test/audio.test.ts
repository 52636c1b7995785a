// The sound lane reader against the host's INIT vector (host/media/wire/testdata/lane_vectors.json, read in
// place, the fixture the host's lane writer is tested with) and packet units built by the wire's table.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { AudioLaneReader, MAX_AUDIO_UNIT, type AudioItem } from '../src/audio/lane.js';
import { isObject, parseJson } from '../src/wire/json.js';
import { concat, fromHex, readRepoFile, toHex, unit } from './support.js';

function hostInit(): Uint8Array {
  const doc = parseJson(readRepoFile('host/media/wire/testdata/lane_vectors.json'));
  assert.ok(doc.ok && isObject(doc.value) && Array.isArray(doc.value.vectors));
  const v = doc.value.vectors.find((x) => isObject(x) && x.type === 'init_audio');
  assert.ok(isObject(v) && typeof v.hex === 'string');
  return fromHex(v.hex);
}

/** kind 0x02: [u32 BE sequence][u64 BE µs][Opus packet], 17 + n bytes in all. */
function packet(seq: number, timeUs: bigint, opus: number[]): Uint8Array {
  const p = new Uint8Array(12 + opus.length);
  const d = new DataView(p.buffer);
  d.setUint32(0, seq);
  d.setBigUint64(4, timeUs);
  p.set(opus, 12);
  return unit(0x02, p);
}

const OPUS_A = [0xfc, 0xff, 0xfe];
const OPUS_B = Array.from({ length: 160 }, (_, i) => (i * 37) & 255);

describe('AudioLaneReader', () => {
  const init = hostInit();
  const lane = concat(init, packet(0, 1_700_000_000_000_000n, OPUS_A), packet(4294967295, 18446744073709551615n, OPUS_B));

  test('the INIT is 68 bytes and the packets 17 + n; every chunk split reads the same', () => {
    assert.equal(init.length, 68);
    assert.equal(packet(0, 0n, OPUS_A).length, 17 + OPUS_A.length);
    for (const step of [1, 4, 5, 16, 17, 67, 68, 69, lane.length]) {
      const r = new AudioLaneReader();
      const got: AudioItem[] = [];
      for (let at = 0; at < lane.length; at += step) got.push(...r.push(lane.subarray(at, at + step)));
      assert.equal(r.fatal, null);
      assert.equal(r.pending, 0);
      assert.deepEqual(
        got.map((i) => (i.kind === 'packet' ? [i.seq, i.timeUs, toHex(i.data)] : i)),
        [
          { kind: 'init', init: { audio: true, role: 'audio', codec: 'opus', sampleRate: 48000, channels: 2 } },
          [0, 1_700_000_000_000_000n, toHex(new Uint8Array(OPUS_A))],
          [4294967295, 18446744073709551615n, toHex(new Uint8Array(OPUS_B))],
        ],
        `chunks of ${step}`,
      );
    }
  });

  test('bad units inside the lane are reported and skipped; a packet with no bytes plays nothing', () => {
    const r = new AudioLaneReader();
    const items = r.push(concat(init, unit(0x01, new Uint8Array(20)), unit(0x02, new Uint8Array(11)), packet(1, 0n, []), packet(2, 0n, OPUS_A)));
    assert.deepEqual(items.map((i) => i.kind), ['init', 'error', 'error', 'packet']);
    assert.equal(r.fatal, null);
  });

  test('a lane that is not a playable sound lane is not read further', () => {
    const json = (o: unknown) => unit(0x00, new TextEncoder().encode(JSON.stringify(o)));
    const cases: Array<[string, Uint8Array]> = [
      ['packet before the INIT', packet(0, 0n, OPUS_A)],
      ['a video INIT', json({ role: 'base', codec: 'avc1.42E01F', codedWidth: 2, codedHeight: 2 })],
      ['another codec', json({ role: 'audio', codec: 'aac', sampleRate: 48000, channels: 2 })],
      ['another rate', json({ role: 'audio', codec: 'opus', sampleRate: 44100, channels: 2 })],
      ['six channels', json({ role: 'audio', codec: 'opus', sampleRate: 48000, channels: 6 })],
      ['not JSON', unit(0x00, new Uint8Array([0x7b]))],
    ];
    for (const [what, bytes] of cases) {
      const r = new AudioLaneReader();
      assert.deepEqual(r.push(concat(bytes, packet(0, 0n, OPUS_A))), [], what);
      assert.ok(r.fatal, what);
      assert.deepEqual(r.push(lane), [], `${what}: nothing after`);
    }
  });

  test('a unit announced larger than any packet ends the lane before its bytes are held', () => {
    const r = new AudioLaneReader();
    const head = new Uint8Array([0x02, 0, 0, 0, 0]);
    new DataView(head.buffer).setUint32(1, MAX_AUDIO_UNIT + 1);
    r.push(concat(init, head, new Uint8Array(1000)));
    assert.match(r.fatal ?? '', /larger than any Opus packet/);
    assert.equal(r.pending, 0);
    const ok = new AudioLaneReader();
    const big = new Uint8Array(MAX_AUDIO_UNIT);
    assert.equal(ok.push(concat(init, unit(0x02, big))).length, 2, 'the largest unit still reads');
  });

  test('random and mutated bytes never throw, and the reader never holds more than one unit', () => {
    let s = 61;
    const rand = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
    for (let round = 0; round < 3000; round++) {
      let bytes: Uint8Array;
      if (round % 2 === 0) {
        bytes = new Uint8Array(Math.floor(rand() * 200));
        for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(rand() * 256);
        if (round % 4 === 0) bytes = concat(init, bytes);
      } else {
        bytes = lane.slice();
        for (let flips = 1 + Math.floor(rand() * 4); flips > 0; flips--) bytes[Math.floor(rand() * bytes.length)] = Math.floor(rand() * 256);
      }
      const r = new AudioLaneReader();
      for (let at = 0; at < bytes.length; at += 7) {
        for (const item of r.push(bytes.subarray(at, at + 7))) {
          if (item.kind === 'packet') assert.ok(item.data.length > 0 && item.data.length <= MAX_AUDIO_UNIT);
        }
        assert.ok(r.pending <= MAX_AUDIO_UNIT + 5);
      }
    }
  });
});
