// Chunk repair on a WebRTC media lane. The host announces each lane whose
// chunks it keeps for a while ("dc_repair_lane" on "control"): who owns the
// lane ("session", "clock", "lane_inc", "source_gen" as decimal texts the page
// copies unchanged), which channel it is ("dc_id", "label"), the stream
// ("sid", "epoch") and whether its chunks carry the repair header in every
// chunk ("chunk_version" 2). A unit of such a lane that is still missing
// chunks is then asked for again with "dc_repair", naming the unit by its
// wire generation and sequence number (both from the chunks that came) and
// listing the missing chunk indexes; the host resends those chunks, or
// answers "dc_repair_result" with why it did not. On a lane announced with
// "whole" a unit none of whose chunks came is asked for whole ("whole" 1, no
// "count" or "missing"): the host resends all its chunks.
//
//   const lane = readRepairLane(raw);                 // null for anything malformed
//   if (lane && gapOfLane(lane, gap)) send(repairAsk(lane, gap));
//   if (lane && absentOfLane(lane, absent)) send(wholeAsk(lane, absent));
//   const result = readRepairResult(raw);             // null unless it names a lane's unit

import type { Outgoing } from '../control/codec.js';
import type { JsonValue } from '../wire/json.js';
import type { AbsentUnit, RepairGap } from '../wire/chunks.js';

/** What the host said of one repairable lane. */
export interface RepairLane {
  session: string;
  clock: string;
  laneInc: string;
  sourceGen: string;
  dcId: number;
  label: string;
  sid: number;
  epoch: number;
  /** 2: every chunk carries the unit's repair header; 1 otherwise. */
  chunkVersion: 1 | 2;
  whole: boolean;
}

/** How the host answered one repair request. */
export interface RepairResult {
  laneInc: string;
  seq: number;
  /** The asked chunks were sent again. */
  accepted: boolean;
  /** The host's reason: "sent", or the refusal's name. */
  reason: string;
}

/** The host's own decimal texts: digits, no leading zero, within 64 bits. */
function decimal(v: JsonValue | undefined): v is string {
  return typeof v === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(v) && BigInt(v) <= 0xffffffffffffffffn;
}

function uint(v: JsonValue | undefined, max: number): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= max;
}

/** A "dc_repair_lane" notice; null when a member is missing or of the wrong kind. */
export function readRepairLane(o: { [k: string]: JsonValue }): RepairLane | null {
  if (o.t !== 'dc_repair_lane') return null;
  if (!decimal(o.session) || !decimal(o.clock) || !decimal(o.lane_inc) || !decimal(o.source_gen)) return null;
  if (!uint(o.dc_id, 0xffff) || typeof o.label !== 'string' || !uint(o.sid, 0xffffffff) || !uint(o.epoch, 0xffffffff)) return null;
  if (o.chunk_version !== undefined && o.chunk_version !== 2) return null;
  return {
    session: o.session,
    clock: o.clock,
    laneInc: o.lane_inc,
    sourceGen: o.source_gen,
    dcId: o.dc_id,
    label: o.label,
    sid: o.sid,
    epoch: o.epoch,
    chunkVersion: o.chunk_version === 2 ? 2 : 1,
    whole: o.whole === true,
  };
}

function u64(b: Uint8Array, at: number): bigint {
  let v = 0n;
  for (let i = 0; i < 8; i++) v = (v << 8n) | BigInt(b[at + i]!);
  return v;
}

/** The gap's unit belongs to `lane`: its repair header names the lane's incarnation. */
export function gapOfLane(lane: RepairLane, gap: RepairGap): boolean {
  return lane.chunkVersion === 2 && gap.repair.length >= 28 && gap.missing.length > 0 && u64(gap.repair, 4).toString() === lane.laneInc;
}

/** The "dc_repair" request for the missing chunks of `gap` on `lane`. */
export function repairAsk(lane: RepairLane, gap: RepairGap): Outgoing {
  return {
    t: 'dc_repair',
    chunk_version: lane.chunkVersion,
    session: lane.session,
    clock: lane.clock,
    lane_inc: lane.laneInc,
    sid: lane.sid,
    epoch: lane.epoch,
    source_gen: lane.sourceGen,
    wire_gen: u64(gap.repair, 12).toString(),
    seq: gap.seq,
    count: gap.count,
    missing: [...gap.missing],
    request: 1,
  };
}

/** The absent unit may be asked for whole on `lane`: the lane takes such asks and the header names it. */
export function absentOfLane(lane: RepairLane, absent: AbsentUnit): absent is AbsentUnit & { repair: Uint8Array } {
  return lane.chunkVersion === 2 && lane.whole && absent.repair !== null && absent.repair.length >= 28 && u64(absent.repair, 4).toString() === lane.laneInc;
}

/** The "dc_repair" request for every chunk of a unit none of whose chunks came. */
export function wholeAsk(lane: RepairLane, absent: AbsentUnit & { repair: Uint8Array }): Outgoing {
  return {
    t: 'dc_repair',
    chunk_version: 2,
    session: lane.session,
    clock: lane.clock,
    lane_inc: lane.laneInc,
    sid: lane.sid,
    epoch: lane.epoch,
    source_gen: lane.sourceGen,
    wire_gen: u64(absent.repair, 12).toString(),
    seq: absent.seq,
    whole: 1,
    request: 1,
  };
}

/** A "dc_repair_result" answer; null when it does not name a lane's unit. */
export function readRepairResult(o: { [k: string]: JsonValue }): RepairResult | null {
  if (o.t !== 'dc_repair_result' || !decimal(o.lane_inc) || !uint(o.seq, 0xffffffff)) return null;
  if (typeof o.accepted !== 'boolean' || typeof o.reason !== 'string') return null;
  return { laneInc: o.lane_inc, seq: o.seq, accepted: o.accepted, reason: o.reason };
}

/** The host's word on which lane a stream's picture comes from now, and whose source it carries. */
export interface MediaLane {
  session: string;
  dcId: number;
  label: string;
  epoch: number;
  fid: number;
  sourceGen: string;
  /** Absent when the host's unit had no owner. */
  sourceOwner?: string;
  mediaRevision: string;
  mediaIncarnation: string;
}

/** A "dc_media_lane" notice; null when a member is missing or of the wrong kind. */
export function readMediaLane(o: { [k: string]: JsonValue }): MediaLane | null {
  if (o.t !== 'dc_media_lane' || o.sid !== 0) return null;
  if (!decimal(o.session) || o.clock !== o.session || !decimal(o.source_gen)) return null;
  if (!decimal(o.media_revision) || !decimal(o.media_incarnation)) return null;
  if (o.source_owner !== undefined && !decimal(o.source_owner)) return null;
  if (!uint(o.dc_id, 0xffff) || typeof o.label !== 'string' || !uint(o.epoch, 0xffffffff) || !uint(o.fid, 0xffffffff)) {
    return null;
  }
  const lane: MediaLane = {
    session: o.session,
    dcId: o.dc_id,
    label: o.label,
    epoch: o.epoch,
    fid: o.fid,
    sourceGen: o.source_gen,
    mediaRevision: o.media_revision,
    mediaIncarnation: o.media_incarnation,
  };
  if (o.source_owner !== undefined) lane.sourceOwner = o.source_owner;
  return lane;
}

/**
 * Whether `next` is a newer word on its lane than `held` (the latest notice kept for the label): a later
 * physical lane (media incarnation), or a later unit of the same one (media revision). A notice that arrives
 * late, behind a newer one, changes nothing.
 */
export function supersedes(held: MediaLane | undefined, next: MediaLane): boolean {
  if (!held) return true;
  const heldInc = BigInt(held.mediaIncarnation);
  const nextInc = BigInt(next.mediaIncarnation);
  if (nextInc !== heldInc) return nextInc > heldInc;
  return BigInt(next.mediaRevision) >= BigInt(held.mediaRevision);
}

/**
 * A unit that came on data channel `channelId` under a label whose picture the host says another channel
 * carries now (`named`): the lane's previous owner, still draining. Its units are not the picture's; a
 * channel the page cannot name yet (id null) and a label without a notice are taken as they come.
 */
export function staleOwner(named: MediaLane | undefined, channelId: number | null): boolean {
  return named !== undefined && channelId !== null && named.dcId !== channelId;
}

/**
 * The host gave up on the picture of a lane of stream 0: its recovery was exhausted ("dc_recovery_exhausted";
 * the host closes the lane two seconds later) or a key frame will not arrive ("dc_key_undeliverable"). The
 * answer is the reason the page reconnects with; null for any other message.
 */
export const PICTURE_LOST = 'Picture lost, reconnecting.';

export function readLaneGivenUp(o: { [k: string]: JsonValue }): string | null {
  if (o.t !== 'dc_recovery_exhausted' && o.t !== 'dc_key_undeliverable') return null;
  if (o.sid !== 0 || !decimal(o.session) || o.clock !== o.session || !uint(o.fid, 0xffffffff)) return null;
  return o.t === 'dc_recovery_exhausted'
    ? PICTURE_LOST
    : 'Picture lost (a key frame could not be delivered), reconnecting.';
}
