// The data-channel chunk reassembler against the chunk messages the host's own
// code cuts (test/fixtures/dc_chunk_vectors.json, written from host/viewer_feedback/dc_repair and
// host/media/wire by tests/viewer/dc_chunk_vectors.cpp, which also checks the file against the host).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  CHUNK_PIECE,
  ChunkReassembler,
  MAGIC_L4R1,
  MAGIC_L4R2,
  openUnit,
  readChunk,
  type WholeUnit,
} from '../src/wire/chunks.js';
import { ControlReader, encodeFrame } from '../src/control/codec.js';
import { MAX_UNIT_BYTES } from '../src/wire/lane.js';
import { concat, fromHex, readRepoFile, toHex, unit } from './support.js';

interface VUnit {
  seq: number;
  kind: number;
  unit_bytes: number;
  frame_at: number;
  frame_head: string;
  envelope?: { sid: number; epoch: number; seq: number };
  chunks: string[];
}
interface Vector {
  name: string;
  v2: boolean;
  units: VUnit[];
}

const vectors: Vector[] = JSON.parse(readRepoFile('viewer/test/fixtures/dc_chunk_vectors.json')).vectors;
const vector = (name: string) => vectors.find((v) => v.name === name)!;
const chunksOf = (u: VUnit) => u.chunks.map(fromHex);

function chunkMsg(seq: number, index: number, count: number, piece: Uint8Array): Uint8Array {
  const head = new Uint8Array(8);
  const dv = new DataView(head.buffer);
  dv.setUint32(0, seq);
  dv.setUint16(4, index);
  dv.setUint16(6, count);
  return concat(head, piece);
}

describe('chunk reassembly over the host’s chunk messages', () => {
  test('every vector joins back into its unit, and its lane frame opens', () => {
    assert.ok(vectors.length >= 5);
    for (const v of vectors) {
      const r = new ChunkReassembler({ v2: v.v2 });
      for (const u of v.units) {
        const out: WholeUnit[] = [];
        for (const c of chunksOf(u)) out.push(...r.push(c, 0));
        assert.equal(out.length, 1, `${v.name} seq ${u.seq}: one unit`);
        const whole = out[0]!;
        assert.equal(whole.seq, u.seq);
        assert.equal(whole.bytes.length, u.unit_bytes, `${v.name}: unit length`);
        const o = openUnit(whole.bytes);
        assert.ok(o.ok, `${v.name}: ${!o.ok && o.error}`);
        assert.equal(o.unit.kind, u.kind);
        assert.equal(toHex(whole.bytes.subarray(u.frame_at, u.frame_at + 17)), u.frame_head);
        assert.equal(o.unit.size, u.unit_bytes - u.frame_at, `${v.name}: the frame fills the unit`);
        assert.deepEqual(o.envelope, u.envelope ?? null);
        if (v.v2) assert.equal(o.repair?.magic, MAGIC_L4R2);
        if (v.name === 'l4r1_stamped') assert.equal(o.repair?.magic, MAGIC_L4R1);
        if (v.name === 'v2_enveloped_init_key') {
          assert.equal(o.repair?.laneInc, 0x1112131415161718n);
          assert.equal(o.repair?.wireGeneration, 2n);
          assert.equal(o.repair?.deadlineUs, 5_000_000n);
        }
      }
      assert.equal(r.openUnits, 0);
      assert.equal(r.heldBytes, 0);
    }
  });

  test('chunks out of order and repeated give the unit once, after its last missing chunk', () => {
    const u = vector('plain_three_chunks').units[0]!;
    const [c0, c1, c2] = chunksOf(u);
    const r = new ChunkReassembler({ v2: false });
    const order = [c2!, c0!, c2!, c0!, c1!, c1!, c0!];
    const got = order.map((c) => r.push(c, 0).length);
    assert.deepEqual(got, [0, 0, 0, 0, 1, 0, 0]);
    assert.equal(r.stats.units, 1);
    assert.equal(r.stats.duplicates, 4, 'two repeats while open, two after it was whole');
    assert.equal(r.heldBytes, 0);
  });

  test('a unit missing a chunk is dropped whole when its lifetime passes, once', () => {
    const u = vector('plain_three_chunks').units[0]!;
    const [c0, c1, c2] = chunksOf(u);
    const r = new ChunkReassembler({ v2: false, lifetimeMs: 1000 });
    r.push(c0!, 100);
    r.push(c2!, 600);
    assert.deepEqual(r.expire(1099), [], 'still within the lifetime of its first chunk');
    assert.deepEqual(r.expire(1100), [u.seq]);
    assert.deepEqual(r.expire(1500), [], 'given up once');
    assert.deepEqual(r.push(c1!, 1200), [], 'the late chunk does not bring back a dropped unit');
    assert.equal(r.stats.expired, 1);
    assert.equal(r.heldBytes, 0);
  });

  test('a chunks-v2 unit still missing chunks is asked for once, held past its lifetime, and counted repaired when whole', () => {
    const key = vector('v2_enveloped_init_key').units[1]!;
    const [a, b] = chunksOf(key);
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    assert.deepEqual(r.push(b!, 100), []);
    assert.deepEqual(r.repairGaps(349, 250, 900), [], 'not yet waited long enough');
    const gaps = r.repairGaps(350, 250, 900);
    assert.equal(gaps.length, 1);
    assert.deepEqual({ seq: gaps[0]!.seq, count: gaps[0]!.count, missing: gaps[0]!.missing }, { seq: key.seq, count: 2, missing: [0] });
    assert.equal(toHex(gaps[0]!.repair), toHex(b!.subarray(8, 36)), 'the header the chunks carry');
    assert.deepEqual(r.repairGaps(400, 250, 900), [], 'asked once');
    assert.equal(r.repairing, 1);
    assert.deepEqual(r.expire(1200), [], 'held past the lifetime of its first chunk');
    const out = r.push(a!, 1200);
    assert.equal(out.length, 1);
    assert.equal(out[0]!.repaired, true);
    assert.equal(toHex(out[0]!.bytes.subarray(0, 28)), toHex(b!.subarray(8, 36)));
    assert.deepEqual([r.stats.repairAsked, r.stats.repaired, r.repairing, r.heldBytes], [1, 1, 0, 0]);
  });

  test('only chunks known lost are asked for: those before the last that came, or all once a later unit began', () => {
    const key = vector('v2_enveloped_init_key').units[1]!;
    const [a] = chunksOf(key);
    const later = chunksOf(vector('v2_plain').units[0]!)[0]!; // seq 22, after the key's 21
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    r.push(a!, 0);
    assert.deepEqual(r.repairGaps(500, 250, 750), [], 'chunk 1 may not have been sent yet');
    assert.equal(r.repairing, 0, 'not marked asked');
    assert.equal(r.push(later, 520).length, 1);
    const gaps = r.repairGaps(530, 250, 750);
    assert.deepEqual(gaps.map((g) => [g.seq, g.missing]), [[key.seq, [1]]]);
  });

  test('an asked unit is given up at the end of its hold, or at once when the host will not resend it', () => {
    const key = vector('v2_enveloped_init_key').units[1]!;
    const [, b] = chunksOf(key);
    const held = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    held.push(b!, 0);
    held.repairGaps(500, 250, 750);
    assert.deepEqual(held.expire(1249), [], 'within the hold');
    assert.deepEqual(held.expire(1250), [key.seq]);
    const declined = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    declined.push(b!, 0);
    declined.repairGaps(300, 250, 750);
    assert.equal(declined.giveUp(key.seq, 320), true);
    assert.equal(declined.giveUp(key.seq, 330), false, 'given up once');
    assert.deepEqual(declined.expire(5000), []);
    assert.deepEqual([declined.repairing, declined.heldBytes, declined.stats.expired], [0, 0, 1]);
  });

  test('chunks without the repair header are never asked for again', () => {
    const u = vector('plain_three_chunks').units[0]!;
    const [c0] = chunksOf(u);
    const r = new ChunkReassembler({ v2: false, lifetimeMs: 1000 });
    r.push(c0!, 0);
    assert.deepEqual(r.repairGaps(900, 250, 750), []);
    assert.deepEqual(r.expire(1000), [u.seq]);
  });

  test('chunks-v2 keeps the repair header of each chunk: a unit whose chunks disagree is dropped', () => {
    const key = vector('v2_enveloped_init_key').units[1]!;
    const [a, b] = chunksOf(key);
    const other = b!.slice();
    other[8 + 27]! ^= 1; // the deadline's last byte
    const r = new ChunkReassembler({ v2: true });
    assert.deepEqual(r.push(a!, 0), []);
    assert.deepEqual(r.push(other, 0), []);
    assert.equal(r.stats.inconsistent, 1);
    assert.deepEqual(r.push(b!, 0), [], 'nothing of the dropped unit comes later');
  });

  test('a count that changes between chunks drops the unit', () => {
    const piece = new Uint8Array(CHUNK_PIECE).fill(7);
    const r = new ChunkReassembler({ v2: false });
    r.push(chunkMsg(5, 0, 3, piece), 0);
    assert.deepEqual(r.push(chunkMsg(5, 1, 2, new Uint8Array(4)), 0), []);
    assert.equal(r.stats.inconsistent, 1);
    assert.deepEqual(r.push(chunkMsg(5, 2, 3, new Uint8Array(4)), 0), []);
    assert.equal(r.openUnits, 0);
  });

  test('hostile chunks are refused and counted; none is held', () => {
    const full = new Uint8Array(CHUNK_PIECE);
    const good = vector('v2_plain').units[0]!.chunks.map(fromHex)[0]!;
    const noMagic = good.slice();
    noMagic[8] = 0;
    const cases: Array<[string, Uint8Array, boolean]> = [
      ['index ≥ count', chunkMsg(1, 3, 3, new Uint8Array(4)), false],
      ['count 0', chunkMsg(1, 0, 0, new Uint8Array(4)), false],
      ['a unit claiming 65,535 chunks', chunkMsg(1, 0, 65535, full), false],
      ['shorter than its head', new Uint8Array(7), false],
      ['larger than a chunk', chunkMsg(1, 0, 2, new Uint8Array(CHUNK_PIECE + 1)), false],
      ['a short piece before the last chunk', chunkMsg(1, 0, 2, new Uint8Array(100)), false],
      ['an empty last piece of a unit of two', chunkMsg(1, 1, 2, new Uint8Array(0)), false],
      ['chunks-v2 without "L4R2"', noMagic, true],
      ['chunks-v2 shorter than its 36-byte head', good.subarray(0, 30), true],
    ];
    for (const [what, msg, v2] of cases) {
      const r = new ChunkReassembler({ v2 });
      assert.deepEqual(r.push(msg, 0), [], what);
      assert.equal(r.stats.malformed, 1, what);
      assert.equal(r.openUnits, 0, what);
      assert.ok(!readChunk(msg, v2).ok, what);
    }
  });

  test('what is held stays bounded: many open units, and one that would pass the byte bound', () => {
    const full = new Uint8Array(CHUNK_PIECE);
    const r = new ChunkReassembler({ v2: false });
    for (let seq = 0; seq < 5000; seq++) r.push(chunkMsg(seq, 0, 4, full), 0);
    assert.ok(r.openUnits <= 256, `${r.openUnits} open units`);
    assert.ok(r.heldBytes <= MAX_UNIT_BYTES);
    assert.ok(r.stats.overflow >= 5000 - 256);
    // Two large units whose chunks together pass the byte bound: the older is given up.
    const big = new ChunkReassembler({ v2: false });
    const count = Math.floor(MAX_UNIT_BYTES / CHUNK_PIECE) + 1;
    assert.ok(readChunk(chunkMsg(1, 0, count, full), false).ok, 'the largest count taken');
    assert.ok(!readChunk(chunkMsg(1, 0, count + 1, full), false).ok, 'one more refused');
    for (let i = 0; i < 3000; i++) big.push(chunkMsg(1, i, count, full), 0);
    for (let i = 0; i < 2000; i++) big.push(chunkMsg(2, i, count, full), 0);
    assert.equal(big.stats.overflow, 1);
    assert.ok(big.heldBytes <= MAX_UNIT_BYTES);
  });

  test('a whole unit that is not one lane frame is refused when opened', () => {
    const key = unit(1, new Uint8Array(20));
    const past = key.slice();
    new DataView(past.buffer).setUint32(1, 500); // length past the unit
    const cases: Array<[string, Uint8Array]> = [
      ['length past the unit', past],
      ['bytes after the frame', concat(key, new Uint8Array([9]))],
      ['an unknown kind', unit(0x33, new Uint8Array(4))],
      ['an envelope of another lane', concat(new Uint8Array([0xfc, 1, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 9]), key)],
      ['a cut envelope', new Uint8Array([0xfc, 0, 0, 0])],
      ['nothing', new Uint8Array(0)],
    ];
    for (const [what, bytes] of cases) assert.ok(!openUnit(bytes).ok, what);
    assert.ok(openUnit(key).ok);
  });
});

describe('the control stream over "control"', () => {
  test('frames spanning messages and messages holding several frames read back in order', () => {
    const big = { t: 'clipboard', text: 'x'.repeat(40_000) };
    const msgs = [{ t: 'role', role: 'controller', gen: 3 }, big, { t: 'cursor', shape: 2 }, { t: 'typed_paste' }];
    const stream = concat(...msgs.map((m) => encodeFrame(m)));
    // The host cuts what it writes into messages of at most 16,384 bytes; try other cuts too.
    for (const cut of [16384, 7, 1, 40_010]) {
      const reader = new ControlReader();
      const got: string[] = [];
      for (let at = 0; at < stream.length; at += cut) {
        for (const item of reader.push(stream.subarray(at, at + cut))) {
          assert.ok(item.ok);
          got.push(item.msg.t);
        }
      }
      assert.deepEqual(got, ['role', 'clipboard', 'cursor', 'typed_paste'], `cut ${cut}`);
      assert.equal(reader.fatal, null);
    }
  });
});
