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
  const fixture = parseJson(readRepoFile('host/media/wire/testdata/lane_vectors.json'));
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

test('random JSON of every tag the page reads is answered, never thrown, and the session hooks get only what they name', () => {
  const rand = rng(61);
  const tags = ['auth_ok', 'logout_ok', 'role', 'ladder', 'control_cap', 'control_challenge', 'stream_ack', 'cursor', 'clipboard', 'typed_paste', 'textfocus', 'rumble', 'x'];
  const names = ['t', 'role', 'gen', 'shape', 'text', 'binding', 'id', 'version', 'lease_ms', 'codec', 'step', 'op'];
  const value = (depth: number): unknown => {
    const k = Math.floor(rand() * (depth > 2 ? 6 : 8));
    switch (k) {
      case 0: return null;
      case 1: return rand() < 0.5;
      case 2: return Math.floor(rand() * 2 ** 40) * (rand() < 0.3 ? -1 : 1);
      case 3: return rand() * 1e6;
      case 4: return ['', 'controller', 'rider', 'h264', '12', '\u0000\ud800'][Math.floor(rand() * 6)];
      case 5: return tags[Math.floor(rand() * tags.length)];
      case 6: return Array.from({ length: Math.floor(rand() * 4) }, () => value(depth + 1));
      default: return Object.fromEntries(Array.from({ length: Math.floor(rand() * 4) }, () => [names[Math.floor(rand() * names.length)], value(depth + 1)]));
    }
  };
  const enc = new TextEncoder();
  const reader = new ControlReader();
  let messages = 0;
  for (let round = 0; round < 4000; round++) {
    const obj: Record<string, unknown> = { t: tags[Math.floor(rand() * tags.length)] };
    for (let m = Math.floor(rand() * 5); m > 0; m--) obj[names[1 + Math.floor(rand() * (names.length - 1))]!] = value(0);
    let json = JSON.stringify(obj);
    if (rand() < 0.1) json = json.slice(0, 1 + Math.floor(rand() * (json.length - 1))); // cut short: not JSON
    const body = enc.encode(json);
    const framed = new Uint8Array(4 + body.length);
    new DataView(framed.buffer).setUint32(0, body.length);
    framed.set(body, 4);
    for (const item of reader.push(framed)) {
      messages++;
      if (!item.ok) continue;
      const m = item.msg;
      if (m.t === 'cursor') assert.ok(Number.isInteger(m.shape) && m.shape >= 0);
      if (m.t === 'clipboard') assert.equal(typeof m.text, 'string');
      if (m.t === 'role') assert.ok(m.role === 'controller' || m.role === 'rider');
    }
  }
  assert.equal(reader.fatal, null);
  assert.ok(messages > 3900, 'every frame answered a message or an error');
});

test('random and mutated chunk messages never throw, and the reassembler holds what its bounds allow', async () => {
  const { ChunkReassembler, openUnit } = await import('../src/wire/chunks.js');
  const rand = rng(69);
  const vectors = JSON.parse(readRepoFile('viewer/test/fixtures/dc_chunk_vectors.json')).vectors as Array<{ v2: boolean; units: Array<{ chunks: string[] }> }>;
  for (const v2 of [false, true]) {
    const seeds = vectors.filter((v) => v.v2 === v2).flatMap((v) => v.units.flatMap((u) => u.chunks.map(fromHex)));
    const r = new ChunkReassembler({ v2, lifetimeMs: 1000 });
    let now = 0;
    for (let round = 0; round < 4000; round++) {
      let msg = seeds[round % seeds.length]!.slice();
      // Sequence, index and count are where a hostile host does the most harm; the rest is payload.
      for (let flips = Math.floor(rand() * 4); flips > 0; flips--) msg[Math.floor(rand() * Math.min(msg.length, 48))] = Math.floor(rand() * 256);
      if (rand() < 0.2) msg = msg.subarray(0, Math.floor(rand() * msg.length));
      for (const whole of r.push(msg, now)) openUnit(whole.bytes);
      now += 5;
      r.expire(now);
      assert.ok(r.openUnits <= 256 && r.heldBytes <= 64 * 1024 * 1024);
    }
    assert.ok(r.stats.malformed > 0 && r.stats.units > 0, JSON.stringify(r.stats));
  }
});
