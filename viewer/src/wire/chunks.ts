// The chunked wire of a WebRTC media lane ("video-N"). The host sends each
// unit as one or more data-channel messages, one chunk each:
//
//   [u32 sequence][u16 index][u16 count]            8-byte head, at most 16,376 bytes of the unit
//   [same 8][the unit's 28-byte "L4R2" header]      36-byte head, at most 16,348 bytes after that header
//                                                    (lanes with protocol "tavric-dc-chunks-v2")
//
// The lane is unordered and partially reliable: chunks come in any order, may
// repeat, and may never come. A unit is given out whole or not at all: one that
// is still missing chunks when the lane's packet lifetime has passed is dropped
// whole, and the caller asks for a key frame. A unit (once whole) is a lane
// frame [kind][u32 BE length][payload], behind the 14-byte multistream envelope
// FC 00 sid epoch sequence when the session latched multistream, and behind the
// 28-byte repair header when the host stamped it.
//
//   const r = new ChunkReassembler({ v2: channel.protocol === CHUNKS_V2_PROTOCOL, lifetimeMs });
//   for (const u of r.push(bytes, now)) handle(openUnit(u.bytes));
//   for (const gap of r.repairGaps(now, askAfterMs, holdMs)) askHost(gap);   // chunks-v2 lanes with repair
//   for (const a of r.absentUnits(now, askAfterMs, holdMs)) askHostWhole(a);  // lanes with whole-unit repair
//   for (const seq of r.expire(now)) lost(seq);
//
// A unit whose missing chunks were asked for again is held until `holdMs`
// after the ask, past its lifetime or short of it: the resent chunks can still
// complete it, and a unit they do not complete is given up while the host
// still keeps it (so the key request naming it is one the host can serve).
// A unit none of whose chunks came is seen once a later unit begins (the host
// numbers a lane's units one by one): it is absent, waited for as long as a
// unit with chunks missing, may be asked for whole, and is then given up the
// same way (`expire` answers it too).
//
// Nothing here throws on bad bytes: a bad chunk is counted and dropped, and what
// the reassembler holds is bounded however the host misbehaves.

import { KIND_PROBE, MAX_UNIT_BYTES, readUnit, type Err, type Ok, type Unit } from './lane.js';

export const CHUNKS_V2_PROTOCOL = 'tavric-dc-chunks-v2';
export const CHUNK_HEAD_BYTES = 8;
export const REPAIR_HEAD_BYTES = 28;
export const CHUNK_V2_HEAD_BYTES = CHUNK_HEAD_BYTES + REPAIR_HEAD_BYTES;
export const LARGEST_CHUNK = 16384;
export const CHUNK_PIECE = LARGEST_CHUNK - CHUNK_HEAD_BYTES;
export const CHUNK_V2_PIECE = LARGEST_CHUNK - CHUNK_V2_HEAD_BYTES;
export const MAGIC_L4R1 = 0x4c345231;
export const MAGIC_L4R2 = 0x4c345232;
export const ENVELOPE_TAG = 0xfc;
export const ENVELOPE_BYTES = 14;
/** The host's packet lifetime of a lane when nothing else is known. */
export const DEFAULT_LIFETIME_MS = 1000;

/** Incomplete units held at once; past this the oldest is given up. */
const MAX_OPEN_UNITS = 256;
/** Bytes held for incomplete units; a unit that would pass this is given up. */
const MAX_HELD_BYTES = MAX_UNIT_BYTES;
/** Finished sequence numbers remembered, so a late duplicate does not start a unit again. */
const MAX_FINISHED = 1024;
/**
 * Absent units tracked at once, and the longest jump in the lane's numbers whose skipped units are marked:
 * a longer one is no loss to repair unit by unit (a host sending far-off numbers must not grow the marks),
 * and the lane's gap timer gives it up.
 */
const MAX_ABSENT = 64;

function u32(b: Uint8Array, at: number): number {
  return ((b[at]! << 24) >>> 0) + (b[at + 1]! << 16) + (b[at + 2]! << 8) + b[at + 3]!;
}

function u16(b: Uint8Array, at: number): number {
  return (b[at]! << 8) | b[at + 1]!;
}

export interface Chunk {
  seq: number;
  index: number;
  count: number;
  /** The unit's repair header, repeated in every chunk of a chunks-v2 lane. */
  repair: Uint8Array | null;
  piece: Uint8Array;
}

/** One chunk message. `v2`: the lane's protocol is chunks-v2. */
export function readChunk(msg: Uint8Array, v2: boolean): Ok<{ chunk: Chunk }> | Err {
  const head = v2 ? CHUNK_V2_HEAD_BYTES : CHUNK_HEAD_BYTES;
  const pieceMax = v2 ? CHUNK_V2_PIECE : CHUNK_PIECE;
  if (msg.length < head) return { ok: false, error: `chunk of ${msg.length} bytes is shorter than its ${head}-byte head` };
  if (msg.length > head + pieceMax) return { ok: false, error: `chunk of ${msg.length} bytes is larger than ${LARGEST_CHUNK}` };
  const seq = u32(msg, 0);
  const index = u16(msg, 4);
  const count = u16(msg, 6);
  if (count === 0) return { ok: false, error: 'chunk of a unit of 0 chunks' };
  if (index >= count) return { ok: false, error: `chunk ${index} of a unit of ${count} chunks` };
  // No unit the host sends is this large: refused before anything is held for it.
  if ((count - 1) * pieceMax > MAX_UNIT_BYTES) return { ok: false, error: `a unit of ${count} chunks is larger than any the host sends` };
  if (v2 && u32(msg, CHUNK_HEAD_BYTES) !== MAGIC_L4R2) return { ok: false, error: 'chunk without its "L4R2" repair header' };
  // Every chunk but the last carries a whole piece; the last one at least a byte, unless it is the only one.
  const piece = msg.length - head;
  if (index < count - 1 ? piece !== pieceMax : piece === 0 && count > 1) {
    return { ok: false, error: `chunk ${index} of ${count} carries ${piece} bytes` };
  }
  return {
    ok: true,
    chunk: {
      seq,
      index,
      count,
      repair: v2 ? msg.subarray(CHUNK_HEAD_BYTES, CHUNK_V2_HEAD_BYTES) : null,
      piece: msg.subarray(head),
    },
  };
}

export interface ChunkStats {
  /** Units given out whole. */
  units: number;
  /** Chunks taken (duplicates and refused chunks not counted). */
  chunks: number;
  /** Chunks that repeated one already held or belonged to a finished unit. */
  duplicates: number;
  /** Chunk messages refused as malformed (index ≥ count, count 0, short, too large…). */
  malformed: number;
  /** Units dropped whole: their lifetime passed with chunks missing. */
  expired: number;
  /** Units dropped whole: chunks disagreeing on count, repair header or piece sizes. */
  inconsistent: number;
  /** Units dropped whole to keep memory bounded. */
  overflow: number;
  /** Units whose missing chunks were asked for again (`repairGaps`). */
  repairAsked: number;
  /** Of those, units that then came whole. */
  repaired: number;
  /** Units none of whose chunks had come when a later unit began. */
  absent: number;
  /** Of those, units asked for whole (`absentUnits`). */
  wholeAsked: number;
}

export interface WholeUnit {
  seq: number;
  bytes: Uint8Array;
  /** Its missing chunks were asked for again before it came whole. */
  repaired: boolean;
}

/** The host asks for at most this many chunk indexes in one repair request. */
export const MAX_REPAIR_INDEXES = 16;

/** An incomplete unit of a chunks-v2 lane whose missing chunks may be asked for again. */
export interface RepairGap {
  seq: number;
  count: number;
  /** The first missing chunk indexes, ascending, at most MAX_REPAIR_INDEXES. */
  missing: number[];
  /** The unit's 28-byte repair header: magic, lane incarnation, wire generation, deadline. */
  repair: Uint8Array;
}

/** A unit of the lane none of whose chunks came, though a later unit began. */
export interface AbsentUnit {
  seq: number;
  /**
   * The repair header of the lane's newest unit (chunks-v2 lanes; null otherwise): its lane incarnation and
   * wire generation are the absent unit's too, unless the lane's generation changed between the two.
   */
  repair: Uint8Array | null;
}

interface Absent {
  since: number;
  /** Asked for whole: waited for until this instant even past the lifetime. */
  heldUntil: number | null;
}

interface Open {
  count: number;
  repair: Uint8Array | null;
  pieces: (Uint8Array | undefined)[];
  have: number;
  bytes: number;
  since: number;
  /** The highest chunk index that came: the host sends a unit's chunks in index order. */
  top: number;
  /** Asked for again: held until this instant even past the lifetime. */
  heldUntil: number | null;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Joins one chunked lane's messages into whole units, in the order they complete. */
export class ChunkReassembler {
  readonly stats: ChunkStats = {
    units: 0,
    chunks: 0,
    duplicates: 0,
    malformed: 0,
    expired: 0,
    inconsistent: 0,
    overflow: 0,
    repairAsked: 0,
    repaired: 0,
    absent: 0,
    wholeAsked: 0,
  };
  /** The last refusal, for the statistics overlay and the tests. */
  lastError: string | null = null;
  private readonly v2: boolean;
  private readonly lifetimeMs: number;
  private open = new Map<number, Open>();
  private finished = new Map<number, number>();
  private held = 0;
  /** The highest unit sequence number a chunk named. */
  private newest: number | null = null;
  /** The repair header of the newest unit's chunks. */
  private newestRepair: Uint8Array | null = null;
  private absent = new Map<number, Absent>();

  constructor(o: { v2: boolean; lifetimeMs?: number }) {
    this.v2 = o.v2;
    this.lifetimeMs = o.lifetimeMs ?? DEFAULT_LIFETIME_MS;
  }

  /** Bytes held for units not yet whole. */
  get heldBytes(): number {
    return this.held;
  }

  /** The highest unit sequence number a chunk named; null before the first chunk. */
  get newestSeq(): number | null {
    return this.newest;
  }

  /** Units not yet whole. */
  get openUnits(): number {
    return this.open.size;
  }

  /** One message of the lane; answers the unit it completed, if any. */
  push(msg: Uint8Array, now: number): WholeUnit[] {
    const r = readChunk(msg, this.v2);
    if (!r.ok) {
      this.stats.malformed++;
      this.lastError = r.error;
      return [];
    }
    const c = r.chunk;
    this.noteNewest(c, now);
    if (this.finished.has(c.seq)) {
      this.stats.duplicates++;
      return [];
    }
    let u = this.open.get(c.seq);
    if (u && (u.count !== c.count || (u.repair && c.repair && !sameBytes(u.repair, c.repair)))) {
      this.give(c.seq, u, now);
      this.stats.inconsistent++;
      this.lastError = `chunks of unit ${c.seq} disagree`;
      return [];
    }
    if (!u) {
      // A unit that was absent came after all: one asked for whole is a repaired unit.
      const asked = this.absent.get(c.seq)?.heldUntil ?? null;
      this.absent.delete(c.seq);
      if (c.count === 1) {
        this.stats.chunks++;
        const out = this.whole(c.seq, c.repair, [c.piece], c.piece.length, now);
        if (asked !== null) {
          out.repaired = true;
          this.stats.repaired++;
        }
        return [out];
      }
      if (this.open.size >= MAX_OPEN_UNITS) this.giveOldest(now);
      u = { count: c.count, repair: c.repair ? c.repair.slice() : null, pieces: [], have: 0, bytes: 0, since: now, top: 0, heldUntil: asked };
      this.open.set(c.seq, u);
    }
    if (u.pieces[c.index] !== undefined) {
      this.stats.duplicates++;
      return [];
    }
    while (this.held + c.piece.length > MAX_HELD_BYTES && this.open.size > 0) {
      const oldest = this.giveOldest(now);
      if (oldest === c.seq) return [];
    }
    // Copied: a piece must not pin the message it came in.
    u.pieces[c.index] = c.piece.slice();
    u.top = Math.max(u.top, c.index);
    u.have++;
    u.bytes += c.piece.length;
    this.held += c.piece.length;
    this.stats.chunks++;
    if (u.have < u.count) return [];
    this.open.delete(c.seq);
    this.held -= u.bytes;
    const out = this.whole(c.seq, u.repair, u.pieces as Uint8Array[], u.bytes, now);
    if (u.heldUntil !== null) {
      out.repaired = true;
      this.stats.repaired++;
    }
    return [out];
  }

  /** Units asked for again (in part or whole) and not yet whole or given up. */
  get repairing(): number {
    let n = 0;
    for (const u of this.open.values()) if (u.heldUntil !== null) n++;
    for (const a of this.absent.values()) if (a.heldUntil !== null) n++;
    return n;
  }

  /** Units none of whose chunks came though a later unit began, not yet given up. */
  get absentCount(): number {
    return this.absent.size;
  }

  /**
   * The absent units that have waited `askAfterMs` since a later unit began and were not asked for yet,
   * oldest first; each is marked asked and held until `holdMs` from now. Only on a chunks-v2 lane whose
   * newest unit carried a repair header (its chunks name the lane the ask goes to).
   */
  absentUnits(now: number, askAfterMs: number, holdMs: number): AbsentUnit[] {
    const out: AbsentUnit[] = [];
    if (!this.v2 || !this.newestRepair) return out;
    for (const [seq, a] of this.absent) {
      if (a.heldUntil !== null || now - a.since < askAfterMs) continue;
      a.heldUntil = now + holdMs;
      this.stats.wholeAsked++;
      out.push({ seq, repair: this.newestRepair });
    }
    return out;
  }

  /**
   * The incomplete units of a chunks-v2 lane that have waited `askAfterMs` since their first chunk and
   * were not asked for yet, oldest first; each is marked asked and held until `holdMs` from now. Only
   * chunks known to be lost are asked for: those before the unit's highest chunk that came, or every
   * missing one once a later unit has begun (the host sends units and their chunks in order, so a
   * chunk past that may merely not have been sent yet). A lane without repair headers has none (its
   * chunks do not name the unit's lane).
   */
  repairGaps(now: number, askAfterMs: number, holdMs: number): RepairGap[] {
    const out: RepairGap[] = [];
    if (!this.v2) return out;
    for (const [seq, u] of this.open) {
      if (u.heldUntil !== null || !u.repair || now - u.since < askAfterMs) continue;
      const sent = this.newest !== null && this.newest > seq ? u.count : u.top;
      const missing: number[] = [];
      for (let i = 0; i < sent && missing.length < MAX_REPAIR_INDEXES; i++) if (u.pieces[i] === undefined) missing.push(i);
      if (missing.length === 0) continue;
      u.heldUntil = now + holdMs;
      this.stats.repairAsked++;
      out.push({ seq, count: u.count, missing, repair: u.repair });
    }
    return out;
  }

  /** The host will not resend unit `seq`: it is given up now. Answers whether it was still incomplete. */
  giveUp(seq: number, now: number): boolean {
    if (this.absent.delete(seq)) {
      this.finish(seq, now);
      this.stats.expired++;
      return true;
    }
    const u = this.open.get(seq);
    if (!u) return false;
    this.give(seq, u, now);
    this.stats.expired++;
    return true;
  }

  /**
   * Gives up on units whose lifetime, or for a unit asked for again its repair hold, has passed; answers their
   * sequence numbers, oldest first.
   */
  expire(now: number): number[] {
    const out: number[] = [];
    for (const [seq, a] of this.absent) {
      if (a.heldUntil !== null ? now < a.heldUntil : now - a.since < this.lifetimeMs) continue;
      this.absent.delete(seq);
      this.finish(seq, now);
      this.stats.expired++;
      out.push(seq);
    }
    for (const [seq, u] of this.open) {
      if (u.heldUntil !== null ? now < u.heldUntil : now - u.since < this.lifetimeMs) continue;
      this.give(seq, u, now);
      this.stats.expired++;
      out.push(seq);
    }
    for (const [seq, at] of this.finished) {
      if (now - at > 2 * this.lifetimeMs) this.finished.delete(seq);
    }
    return out;
  }

  /** A chunk of a unit past the newest marks the numbers skipped between them absent. */
  private noteNewest(c: Chunk, now: number): void {
    if (this.newest !== null && c.seq <= this.newest) return;
    if (this.newest !== null && c.seq - this.newest <= MAX_ABSENT) {
      for (let s = this.newest + 1; s < c.seq; s++) {
        if (this.open.has(s) || this.finished.has(s) || this.absent.has(s)) continue;
        this.absent.set(s, { since: now, heldUntil: null });
        this.stats.absent++;
      }
      // Oldest first out, as the map keeps them in the order they were marked.
      while (this.absent.size > MAX_ABSENT) {
        const [seq] = this.absent.entries().next().value!;
        this.absent.delete(seq);
      }
    }
    this.newest = c.seq;
    this.newestRepair = c.repair ? c.repair.slice() : null;
  }

  private whole(seq: number, repair: Uint8Array | null, pieces: Uint8Array[], bytes: number, now: number): WholeUnit {
    const out = new Uint8Array((repair ? REPAIR_HEAD_BYTES : 0) + bytes);
    let at = 0;
    if (repair) {
      out.set(repair);
      at = REPAIR_HEAD_BYTES;
    }
    for (const p of pieces) {
      out.set(p, at);
      at += p.length;
    }
    this.finish(seq, now);
    this.stats.units++;
    return { seq, bytes: out, repaired: false };
  }

  private give(seq: number, u: Open, now: number): void {
    this.open.delete(seq);
    this.held -= u.bytes;
    this.finish(seq, now);
  }

  private giveOldest(now: number): number | undefined {
    const first = this.open.entries().next();
    if (first.done) return undefined;
    const [seq, u] = first.value;
    this.give(seq, u, now);
    this.stats.overflow++;
    this.lastError = `unit ${seq} given up to keep memory bounded`;
    return seq;
  }

  private finish(seq: number, now: number): void {
    this.finished.set(seq, now);
    if (this.finished.size > MAX_FINISHED) this.finished.delete(this.finished.keys().next().value!);
  }
}

export interface Envelope {
  sid: number;
  epoch: number;
  seq: number;
}

export interface RepairHeader {
  magic: number;
  laneInc: bigint;
  wireGeneration: bigint;
  deadlineUs: bigint;
}

export interface OpenedUnit {
  unit: Unit;
  envelope: Envelope | null;
  repair: RepairHeader | null;
}

function u64(b: Uint8Array, at: number): bigint {
  return (BigInt(u32(b, at)) << 32n) | BigInt(u32(b, at + 4));
}

/**
 * A whole unit's lane frame, out of its repair header and envelope. The frame
 * must fill the unit exactly and be of a kind the viewer knows.
 */
export function openUnit(bytes: Uint8Array): Ok<OpenedUnit> | Err {
  let at = 0;
  let repair: RepairHeader | null = null;
  if (bytes.length >= REPAIR_HEAD_BYTES) {
    const magic = u32(bytes, 0);
    if (magic === MAGIC_L4R1 || magic === MAGIC_L4R2) {
      repair = { magic, laneInc: u64(bytes, 4), wireGeneration: u64(bytes, 12), deadlineUs: u64(bytes, 20) };
      at = REPAIR_HEAD_BYTES;
    }
  }
  let envelope: Envelope | null = null;
  if (bytes[at] === ENVELOPE_TAG) {
    if (bytes.length - at < ENVELOPE_BYTES) return { ok: false, error: 'unit shorter than its envelope' };
    if (bytes[at + 1] !== 0) return { ok: false, error: `envelope of lane ${bytes[at + 1]}` };
    envelope = { sid: u32(bytes, at + 2), epoch: u32(bytes, at + 6), seq: u32(bytes, at + 10) };
    at += ENVELOPE_BYTES;
  }
  const rest = bytes.subarray(at);
  const r = readUnit(rest);
  if (r === 'short') return { ok: false, error: 'lane frame longer than its unit' };
  if (!r.ok) return r;
  if (r.unit.size !== rest.length) return { ok: false, error: `${rest.length - r.unit.size} bytes after the lane frame` };
  if (r.unit.kind > KIND_PROBE) return { ok: false, error: `lane frame of unknown kind ${r.unit.kind}` };
  return { ok: true, unit: { kind: r.unit.kind, payload: r.unit.payload, size: r.unit.size }, envelope, repair };
}
