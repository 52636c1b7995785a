// The WebRTC page's side of chunk repair: the host's lane announcement read
// strictly, the request built from it and a gap's repair header, the answer read.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gapOfLane, readRepairLane, readRepairResult, repairAsk } from '../src/session/repair.js';
import type { JsonValue } from '../src/wire/json.js';
import type { RepairGap } from '../src/wire/chunks.js';

const announced: { [k: string]: JsonValue } = {
  t: 'dc_repair_lane',
  session: '7',
  clock: '7',
  lane_inc: '1229782938247303441',
  dc_id: 3,
  label: 'video-0',
  sid: 0,
  epoch: 1,
  source_gen: '42',
  chunk_version: 2,
};

/** A repair header: "L4R2", lane incarnation 0x1111111111111111, wire generation 5, a deadline. */
function header(laneInc: bigint, wireGen: bigint): Uint8Array {
  const b = new Uint8Array(28);
  const v = new DataView(b.buffer);
  v.setUint32(0, 0x4c345232);
  v.setBigUint64(4, laneInc);
  v.setBigUint64(12, wireGen);
  v.setBigUint64(20, 1_500_000n);
  return b;
}

describe('chunk repair requests', () => {
  test('an announced lane asks for a gap of its own with the announced texts and the chunks’ wire generation', () => {
    const lane = readRepairLane(announced);
    assert.ok(lane);
    const gap: RepairGap = { seq: 9, count: 3, missing: [1, 2], repair: header(0x1111111111111111n, 5n) };
    assert.ok(gapOfLane(lane, gap));
    assert.deepEqual(repairAsk(lane, gap), {
      t: 'dc_repair',
      chunk_version: 2,
      session: '7',
      clock: '7',
      lane_inc: '1229782938247303441',
      sid: 0,
      epoch: 1,
      source_gen: '42',
      wire_gen: '5',
      seq: 9,
      count: 3,
      missing: [1, 2],
      request: 1,
    });
    assert.equal(gapOfLane(lane, { ...gap, repair: header(0x1111111111111112n, 5n) }), false, 'another incarnation');
    assert.equal(gapOfLane(lane, { ...gap, missing: [] }), false, 'nothing missing');
    assert.equal(gapOfLane({ ...lane, chunkVersion: 1 }, gap), false, 'a lane without headers in every chunk');
  });

  test('announcements with a member missing or of the wrong kind are not taken', () => {
    const cases: [string, { [k: string]: JsonValue }][] = [
      ['a numeric session', { ...announced, session: 7 }],
      ['a padded lane incarnation', { ...announced, lane_inc: '01' }],
      ['a signed clock', { ...announced, clock: '+7' }],
      ['past 64 bits', { ...announced, source_gen: '18446744073709551616' }],
      ['no label', { ...announced, label: 5 }],
      ['a channel id past 16 bits', { ...announced, dc_id: 65536 }],
      ['chunk version 3', { ...announced, chunk_version: 3 }],
      ['another tag', { ...announced, t: 'dc_media_lane' }],
    ];
    for (const [name, raw] of cases) assert.equal(readRepairLane(raw), null, name);
    assert.equal(readRepairLane({ ...announced, source_gen: '18446744073709551615' })?.sourceGen, '18446744073709551615');
  });

  test('answers name the lane and unit and say whether the chunks went again', () => {
    const base = { t: 'dc_repair_result', lane_inc: '3', seq: 9, accepted: false, reason: 'Expired' };
    assert.deepEqual(readRepairResult(base), { laneInc: '3', seq: 9, accepted: false, reason: 'Expired' });
    assert.equal(readRepairResult({ ...base, accepted: true, reason: 'sent' })?.accepted, true);
    assert.equal(readRepairResult({ ...base, seq: -1 }), null);
    assert.equal(readRepairResult({ ...base, lane_inc: 3 }), null);
  });
});
