// A WebRTC session's data-channel lanes: what the session keeps of each, how
// long its units are waited for and asked again, the repair header's wire
// generation, and the counters summed over the session's lanes.
import type { ChunkReassembler } from '../wire/chunks.js';
import type { UnitSequencer } from '../wire/framestream.js';
import type { LaneReader, Unit } from '../wire/lane.js';
import type { SilenceWatch } from './outage.js';
import type { LaneContext } from './shared.js';

/** The least time a lane's incomplete unit is waited for, whatever the channel's packet lifetime. */
export const MIN_LIFETIME_MS = 100;
/** How far past the lane's highest whole unit a lost unit's sequence number is still marked lost. */
export const MAX_SEQ_AHEAD = 1024;
/**
 * A unit of a repairable lane still missing chunks this long after its first chunk came (a quarter of the
 * lane's lifetime, within these bounds) is asked for again: by then the lost chunks are not merely late.
 */
export const REPAIR_ASK_MIN_MS = 60;
export const REPAIR_ASK_MAX_MS = 250;
/**
 * An asked unit is waited for until this share of the lane's lifetime after its first chunk came, and at
 * least REPAIR_HOLD_MIN_MS after the ask: the host keeps a unit for about a second after it wrote it, so a
 * unit given up by then is one the host still knows, and the key request naming it is served.
 */
export const REPAIR_GIVE_UP_SHARE = 0.5;
export const REPAIR_HOLD_MIN_MS = 300;

/** The wire generation in a chunks-v2 chunk's repair header (after the magic and the lane incarnation). */
export function wireGenOf(chunk: Uint8Array): string {
  const v = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  return ((BigInt(v.getUint32(20)) << 32n) | BigInt(v.getUint32(24))).toString();
}

/** What the data channels refused or lost, summed over the session's lanes. */
export interface RtcCounters {
  /** Units given to the lane's reader whole. */
  units: number;
  /** Units dropped whole: their lifetime passed with chunks missing, or none of them came. */
  lost: number;
  /** Chunk messages refused as malformed, and units whose chunks disagreed. */
  refused: number;
  /** Whole units that were not a lane frame of a known kind. */
  badUnits: number;
  /** Chunks that came twice. */
  duplicates: number;
  /** Key frames asked for because a unit was lost. */
  keyRequests: number;
  /** Units whose missing chunks were asked for again. */
  repairAsks: number;
  /** Of those, units that then came whole. */
  repaired: number;
  /** Repair requests the host answered without resending. */
  repairRefused: number;
  /** Units none of whose chunks came that were asked for whole. */
  wholeAsks: number;
  /** Silences of a streaming base lane reported as an outage hole. */
  silences: number;
  /** Connections ended because the host gave up on a lane's picture (once each, however many notices came). */
  lanesGivenUp: number;
  /** Chunks dropped because they came on a channel the host no longer names its lane's owner. */
  staleOwner: number;
  /** Control messages of the host the page could not read and passed over. */
  passedOver: number;
}

/** One data-channel lane of the connection, as the session reads it. */
export interface RtcLane {
  channel: RTCDataChannel;
  /** Chunked (partially reliable) lanes; null on a byte pipe. */
  chunks: ChunkReassembler | null;
  pipe: LaneReader | null;
  seq: UnitSequencer<Unit>;
  lifetimeMs: number;
  /** How long an incomplete unit waits before its missing chunks are asked for. */
  repairAfterMs: number;
  /** How long an asked unit is waited for after the ask. */
  repairHoldMs: number;
  gapSince: number | null;
  /** The highest sequence number of a whole unit; -1 before the first. */
  highest: number;
  ctx: LaneContext;
  /** A broken byte pipe is read no further. */
  dead: boolean;
  /** The wire generation of the lane's latest chunk (its repair header), as the host's decimal text. */
  wireGen: string | null;
  /** Chunked lanes: watches for the lane going silent while it was streaming. */
  silence: SilenceWatch;
}
