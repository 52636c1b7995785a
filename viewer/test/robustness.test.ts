// Every reader of host bytes answers a value for any input: random and
// mutated bytes never throw, and never make a reader hold more than it should.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ControlReader } from '../src/control/codec.js';
import { readStreamHeader, readTombstone, UnitSequencer } from '../src/wire/framestream.js';
import { parseJson } from '../src/wire/json.js';
import { LaneReader, parseInit, readMask, readMediaHead, readProbe } from '../src/wire/lane.js';
import { fromHex, readRepoFile } from './support.js';

/** A small seeded generator, so a failure replays. */
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test('random and mutated bytes never throw from any reader', () => {
  const rand = rng(35);
  const fixture = parseJson(readRepoFile('host/wire/testdata/lane_vectors.json'));
  assert.ok(fixture.ok);
  const seeds = ((fixture.value as { vectors: Array<{ hex: string }> }).vectors).map((v) => fromHex(v.hex));
  for (let round = 0; round < 3000; round++) {
    let bytes: Uint8Array;
    if (round % 2 === 0) {
      bytes = new Uint8Array(Math.floor(rand() * 64));
      for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(rand() * 256);
    } else {
      bytes = seeds[round % seeds.length]!.slice();
      for (let flips = 1 + Math.floor(rand() * 4); flips > 0 && bytes.length; flips--) {
        bytes[Math.floor(rand() * bytes.length)] = Math.floor(rand() * 256);
      }
      if (rand() < 0.3) bytes = bytes.subarray(0, Math.floor(rand() * bytes.length));
    }
    const lane = new LaneReader();
    for (const u of lane.push(bytes)) {
      parseInit(u.payload);
      readMask(u.payload);
      readProbe(u.payload);
      readMediaHead(u.payload);
    }
    assert.ok(lane.pending <= bytes.length);
    readStreamHeader(bytes);
    readTombstone(bytes);
    new ControlReader().push(bytes);
    parseInit(bytes);
    const seq = new UnitSequencer<{ kind: number }>();
    for (let i = 0; i + 4 <= bytes.length; i += 4) seq.add(new DataView(bytes.buffer, bytes.byteOffset + i).getUint32(0), { kind: bytes[i]! % 6 });
    assert.ok(seq.waiting <= 256);
  }
});
