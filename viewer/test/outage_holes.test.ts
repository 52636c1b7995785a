// A scripted chunks-v2 lane: units none of whose chunks came (seen once a later
// unit begins), asked for whole as the host's repair takes it or given up with
// the lane's lifetime, and a streaming lane's silence reported once.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { dcCaps } from '../src/control/codec.js';
import { SILENCE_MIN_MS, SilenceWatch } from '../src/session/outage.js';
import { absentOfLane, readRepairLane, wholeAsk } from '../src/session/repair.js';
import { ChunkReassembler } from '../src/wire/chunks.js';
import type { JsonValue } from '../src/wire/json.js';
import { concat, unit } from './support.js';

const LANE_INC = 0x1111111111111111n;

function header(laneInc: bigint, wireGen: bigint): Uint8Array {
  const b = new Uint8Array(28);
  const v = new DataView(b.buffer);
  v.setUint32(0, 0x4c345232);
  v.setBigUint64(4, laneInc);
  v.setBigUint64(12, wireGen);
  v.setBigUint64(20, 1_500_000n);
  return b;
}

/** The chunk messages of a small DELTA unit `seq`, cut as the host cuts chunks-v2 units. */
function chunks(seq: number, count = 1, wireGen = 5n): Uint8Array[] {
  const head = header(LANE_INC, wireGen);
  const out: Uint8Array[] = [];
  for (let i = 0; i < count; i++) {
    const h = new Uint8Array(8);
    const v = new DataView(h.buffer);
    v.setUint32(0, seq);
    v.setUint16(4, i);
    v.setUint16(6, count);
    const piece = i < count - 1 ? new Uint8Array(16348) : unit(2, new Uint8Array([seq & 0xff]));
    out.push(concat(h, head, piece));
  }
  return out;
}

const announced: { [k: string]: JsonValue } = {
  t: 'dc_repair_lane',
  session: '7',
  clock: '7',
  lane_inc: LANE_INC.toString(),
  dc_id: 3,
  label: 'video-0',
  sid: 0,
  epoch: 1,
  source_gen: '42',
  chunk_version: 2,
  whole: true,
};

describe('units missing whole on a chunks-v2 lane', () => {
  test('numbers skipped by a later unit are absent, asked for once after the wait, and repaired when their chunks come', () => {
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    assert.equal(r.push(chunks(10)[0]!, 0).length, 1);
    assert.equal(r.push(chunks(13)[0]!, 100).length, 1, '11 and 12 sent nothing that came');
    assert.deepEqual([r.absentCount, r.stats.absent], [2, 2]);
    assert.deepEqual(r.absentUnits(349, 250, 900), [], 'not yet waited long enough');
    const asked = r.absentUnits(350, 250, 900);
    assert.deepEqual(asked.map((a) => a.seq), [11, 12]);
    assert.deepEqual(r.absentUnits(400, 250, 900), [], 'asked once');
    assert.equal(r.repairing, 2);
    const lane = readRepairLane(announced)!;
    assert.ok(absentOfLane(lane, asked[0]!));
    assert.deepEqual(wholeAsk(lane, asked[0]! as { seq: number; repair: Uint8Array }), {
      t: 'dc_repair',
      chunk_version: 2,
      session: '7',
      clock: '7',
      lane_inc: LANE_INC.toString(),
      sid: 0,
      epoch: 1,
      source_gen: '42',
      wire_gen: '5',
      seq: 11,
      whole: 1,
      request: 1,
    });
    // The host resends all of 11 (two chunks) past the lifetime, within the hold.
    assert.deepEqual(r.expire(1100), [], 'held past the lifetime while asked');
    const [a, b] = chunks(11, 2);
    assert.deepEqual(r.push(b!, 1100), []);
    const whole = r.push(a!, 1101);
    assert.deepEqual(whole.map((u) => [u.seq, u.repaired]), [[11, true]]);
    // 12 never comes: given up at the end of its hold, once.
    assert.deepEqual(r.expire(1249), []);
    assert.deepEqual(r.expire(1250), [12]);
    assert.deepEqual(r.expire(3000), []);
    assert.deepEqual([r.stats.repaired, r.stats.wholeAsked, r.absentCount, r.repairing], [1, 2, 0, 0]);
    assert.deepEqual(r.push(chunks(12)[0]!, 1300), [], 'a unit given up does not come back');
  });

  test('without an ask an absent unit is given up with the lane’s lifetime; a late one that comes in time is no loss', () => {
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    r.push(chunks(1)[0]!, 0);
    r.push(chunks(4)[0]!, 50);
    assert.deepEqual(r.push(chunks(2)[0]!, 60).map((u) => [u.seq, u.repaired]), [[2, false]], 'merely late');
    assert.deepEqual(r.expire(1049), []);
    assert.deepEqual(r.expire(1050), [3]);
    assert.equal(r.stats.expired, 1);
  });

  test('an asked unit is given up when its hold ends, even short of its lifetime, while the host still keeps it', () => {
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    const [a, b] = chunks(7, 3);
    r.push(b!, 0); // chunk 0 is known lost: a later chunk of the unit came
    r.push(chunks(9)[0]!, 10); // 8 is absent
    assert.deepEqual(r.repairGaps(250, 250, 300).map((g) => [g.seq, g.missing]), [[7, [0, 2]]]);
    assert.deepEqual(r.absentUnits(260, 250, 300).map((u) => u.seq), [8]);
    assert.deepEqual(r.expire(549), []);
    assert.deepEqual(r.expire(550), [7], 'at 550 ms, not at its 1 s lifetime');
    assert.deepEqual(r.expire(560), [8]);
    assert.deepEqual(r.push(a!, 600), [], 'a chunk after the unit was given up brings nothing back');
  });

  test('the host declining a whole ask gives the unit up at once', () => {
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    r.push(chunks(1)[0]!, 0);
    r.push(chunks(3)[0]!, 0);
    r.absentUnits(300, 250, 750);
    assert.equal(r.giveUp(2, 320), true);
    assert.equal(r.giveUp(2, 330), false);
    assert.deepEqual(r.expire(5000), []);
    assert.equal(r.repairing, 0);
  });

  test('the first unit marks none absent, a jump of 64 marks 63, a longer jump none, and the marks stay bounded', () => {
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    r.push(chunks(500)[0]!, 0);
    assert.equal(r.absentCount, 0, 'a lane joined late has no earlier units');
    r.push(chunks(564)[0]!, 0);
    assert.equal(r.absentCount, 63);
    r.push(chunks(4_000_000)[0]!, 0);
    assert.equal(r.absentCount, 63, 'far-off numbers mark nothing');
    r.push(chunks(4_000_003)[0]!, 0);
    assert.equal(r.absentCount, 64, 'the oldest marks make room');
    assert.deepEqual(r.absentUnits(300, 250, 750).slice(-2).map((a) => a.seq), [4_000_001, 4_000_002]);
  });

  test('only lanes announced whole, of the lane incarnation the newest unit names, are asked; lanes without headers never', () => {
    const lane = readRepairLane(announced)!;
    const r = new ChunkReassembler({ v2: true, lifetimeMs: 1000 });
    r.push(chunks(1)[0]!, 0);
    r.push(chunks(3)[0]!, 0);
    const [absent] = r.absentUnits(300, 250, 750);
    assert.ok(absent);
    assert.equal(absentOfLane({ ...lane, whole: false }, absent), false, 'not announced whole');
    assert.equal(absentOfLane({ ...lane, laneInc: '5' }, absent), false, 'another incarnation');
    assert.equal(absentOfLane({ ...lane, chunkVersion: 1 }, absent), false);
    const { whole: _, ...unannounced } = announced;
    assert.equal(readRepairLane(unannounced)?.whole, false);
    const plain = new ChunkReassembler({ v2: false, lifetimeMs: 1000 });
    const plainChunk = (seq: number) => {
      const h = new Uint8Array(8);
      const v = new DataView(h.buffer);
      v.setUint32(0, seq);
      v.setUint16(6, 1);
      return concat(h, unit(2, new Uint8Array([1])));
    };
    plain.push(plainChunk(1), 0);
    plain.push(plainChunk(3), 0);
    assert.equal(plain.absentCount, 1);
    assert.deepEqual(plain.absentUnits(300, 250, 750), []);
    assert.deepEqual(plain.expire(1000), [2], 'still given up with the lifetime');
  });

  test('the data-channel page asks for whole-unit repair and reports outage holes', () => {
    const c = dcCaps({ av1: false, hevc: false });
    assert.deepEqual([c.dc_chunk_repair_v2, c.dc_chunk_repair_whole, c.dc_outage_holes], [true, true, true]);
  });
});

describe('silence on a streaming lane', () => {
  const streamed = (w: SilenceWatch, from: number, n: number, every: number) => {
    for (let i = 0; i < n; i++) w.note(from + i * every);
    return from + (n - 1) * every;
  };

  test('a lane that was streaming and stops is reported once per silence, after the longer of its lifetime and 500 ms', () => {
    const table: [number, number][] = [
      [1000, 1000],
      [100, SILENCE_MIN_MS],
      [0, SILENCE_MIN_MS],
    ];
    for (const [lifetime, silence] of table) {
      const w = new SilenceWatch(lifetime);
      const last = streamed(w, 0, 8, 33);
      assert.equal(w.due(last + silence - 1), false, `lifetime ${lifetime}: not yet`);
      assert.equal(w.due(last + silence), true, `lifetime ${lifetime}`);
      assert.equal(w.due(last + 5 * silence), false, 'once');
      // It streams again and stops again: a new silence.
      const again = streamed(w, last + 10_000, 8, 33);
      assert.equal(w.due(again + silence), true, `lifetime ${lifetime}: the next silence`);
    }
  });

  test('a lane that was not streaming (too few messages, or spread out) is not reported', () => {
    const few = new SilenceWatch(1000);
    streamed(few, 0, 7, 33);
    assert.equal(few.due(60_000), false);
    const slow = new SilenceWatch(1000);
    streamed(slow, 0, 8, 200);
    assert.equal(slow.due(60_000), false, 'eight messages over 1.4 s');
    const resumed = new SilenceWatch(1000);
    const last = streamed(resumed, 0, 8, 33);
    assert.equal(resumed.due(last + 1000), true);
    resumed.note(last + 2000);
    assert.equal(resumed.due(last + 9000), false, 'one message after a silence is not streaming');
  });
});
