// Frame-stream lanes: in frame-stream mode every lane unit arrives on a
// unidirectional stream of its own, behind a short header, and units the host
// gave up on are announced in tombstone datagrams. A plain lane (one stream
// for the whole lane) has no header: its first byte is the INIT unit's kind.
//
//   header                 bytes  layout
//   single-stream unit       6    FA lane seq
//   multistream unit        14    FC lane sid epoch seq
//   capacity probe unit     14    FE 00 sid epoch probe-seq
//   tombstone (single)    3+4n    FB lane count(u8) seq...
//   tombstone (multi)    14+4n    FD lane sid epoch count(u32) seq...
//
// All integers are big-endian u32 unless noted. `UnitSequencer` puts a lane's
// units back in sequence order for the decoder.

export const HEAD_SINGLE = 0xfa;
export const TOMB_SINGLE = 0xfb;
export const HEAD_MULTI = 0xfc;
export const TOMB_MULTI = 0xfd;
export const HEAD_PROBE = 0xfe;

export type StreamHeader =
  | { type: 'plain' }
  | { type: 'unit'; lane: number; sid: number; epoch: number; seq: number; multistream: boolean }
  | { type: 'probe'; sid: number; epoch: number; probeSeq: number };

function u32(b: Uint8Array, at: number): number {
  return ((b[at]! << 24) >>> 0) + (b[at + 1]! << 16) + (b[at + 2]! << 8) + b[at + 3]!;
}

/**
 * Reads the header at the start of a unidirectional stream. 'short' asks for
 * more bytes; `size` is how many bytes the header took (0 for a plain lane).
 */
export function readStreamHeader(
  bytes: Uint8Array,
): { ok: true; header: StreamHeader; size: number } | { ok: false; error: string } | 'short' {
  if (bytes.length === 0) return 'short';
  const code = bytes[0]!;
  if (code === HEAD_SINGLE) {
    if (bytes.length < 6) return 'short';
    return {
      ok: true,
      header: { type: 'unit', lane: bytes[1]!, sid: 0, epoch: 0, seq: u32(bytes, 2), multistream: false },
      size: 6,
    };
  }
  if (code === HEAD_MULTI || code === HEAD_PROBE) {
    if (bytes.length < 14) return 'short';
    if (code === HEAD_PROBE) {
      if (bytes[1] !== 0) return { ok: false, error: 'probe stream header with a nonzero lane byte' };
      return { ok: true, header: { type: 'probe', sid: u32(bytes, 2), epoch: u32(bytes, 6), probeSeq: u32(bytes, 10) }, size: 14 };
    }
    return {
      ok: true,
      header: { type: 'unit', lane: bytes[1]!, sid: u32(bytes, 2), epoch: u32(bytes, 6), seq: u32(bytes, 10), multistream: true },
      size: 14,
    };
  }
  if (code <= 5) return { ok: true, header: { type: 'plain' }, size: 0 };
  return { ok: false, error: `unknown stream header 0x${code.toString(16)}` };
}

export interface Tombstone {
  lane: number;
  /** Present on multistream tombstones. */
  sid?: number;
  epoch?: number;
  seqs: number[];
}

/** Reads a datagram from the host: a tombstone, or null for anything else. */
export function readTombstone(d: Uint8Array): { ok: true; tombstone: Tombstone } | { ok: false; error: string } | null {
  if (d.length === 0) return null;
  if (d[0] === TOMB_SINGLE) {
    if (d.length < 3) return { ok: false, error: 'tombstone shorter than its head' };
    const count = d[2]!;
    if (d.length !== 3 + 4 * count) return { ok: false, error: `tombstone of ${d.length} bytes does not hold ${count} entries` };
    const seqs: number[] = [];
    for (let i = 0; i < count; i++) seqs.push(u32(d, 3 + 4 * i));
    return { ok: true, tombstone: { lane: d[1]!, seqs } };
  }
  if (d[0] === TOMB_MULTI) {
    if (d.length < 14) return { ok: false, error: 'tombstone shorter than its head' };
    const count = u32(d, 10);
    if ((d.length - 14) % 4 !== 0 || (d.length - 14) / 4 !== count) {
      return { ok: false, error: `tombstone of ${d.length} bytes does not hold ${count} entries` };
    }
    const seqs: number[] = [];
    for (let i = 0; i < count; i++) seqs.push(u32(d, 14 + 4 * i));
    return { ok: true, tombstone: { lane: d[1]!, sid: u32(d, 2), epoch: u32(d, 6), seqs } };
  }
  return null;
}

/** Units a sequencer holds behind a gap before it gives up on the gap. */
export const MAX_HELD = 256;

/** Whether a unit kind lets the decoder start afresh (INIT or KEY): nothing before it is needed. */
function isResyncKind(kind: number): boolean {
  return kind === 0 || kind === 1;
}

/**
 * Puts one frame-stream lane's units back in sequence order. Units are held
 * until every earlier sequence number has arrived or been tombstoned; an INIT
 * or KEY unit releases at once, skipping whatever is still missing before it,
 * since the decoder needs nothing older. Late units behind the release point
 * are dropped, except the lane's newest INIT: each unit has a stream of its
 * own, so the INIT can arrive after the key that follows it, and without it
 * the lane cannot be decoded at all.
 */
export class UnitSequencer<T extends { kind: number }> {
  private next = 0;
  private held = new Map<number, T>();
  private dead = new Set<number>();
  private started = false;
  private newestInit = -1;
  /** Units dropped because they came after the lane moved past them. */
  late = 0;
  /** Sequence numbers skipped without their unit (lost tombstones, superseded units). */
  skipped = 0;

  /** Adds a unit; answers the units now ready, in order. */
  add(seq: number, unit: T): T[] {
    if (!this.started) {
      // The first unit seen fixes the start: a lane joined late has no seq 0.
      this.started = true;
      this.next = seq;
      for (const d of [...this.dead]) if (d < seq) this.dead.delete(d);
    }
    const isInit = unit.kind === 0;
    if (isInit && seq > this.newestInit) this.newestInit = seq;
    if (seq < this.next) {
      if (isInit && seq === this.newestInit) return [unit];
      this.late++;
      return [];
    }
    if (isResyncKind(unit.kind) && seq > this.next) {
      this.skipTo(seq);
    }
    this.held.set(seq, unit);
    // A gap that never fills must not hold memory without bound.
    if (this.held.size > MAX_HELD) return this.flush();
    return this.drain();
  }

  /** Marks sequence numbers that will never arrive; answers the units now ready. */
  tombstone(seqs: readonly number[]): T[] {
    for (const s of seqs) if (s >= this.next) this.dead.add(s);
    return this.drain();
  }

  /** Whether the lane has moved past `seq` (delivered, given up, or skipped by a later INIT or KEY). */
  passed(seq: number): boolean {
    return this.started && seq < this.next;
  }

  /** The sequence number the lane waits for next; null before the first unit. */
  get expected(): number | null {
    return this.started ? this.next : null;
  }

  /** Units waiting for an earlier sequence number. */
  get waiting(): number {
    return this.held.size;
  }

  /** Gives up on the gap (for example after asking for a key frame): answers what was held, in order. */
  flush(): T[] {
    const out: T[] = [];
    const seqs = [...this.held.keys()].sort((a, b) => a - b);
    for (const s of seqs) {
      out.push(this.held.get(s)!);
    }
    if (seqs.length > 0) {
      const last = seqs[seqs.length - 1]!;
      this.skipped += last + 1 - this.next - seqs.length;
      this.next = last + 1;
    }
    this.held.clear();
    this.dead.clear();
    return out;
  }

  // Walks what is held, not the gap: a jump of millions costs nothing.
  private skipTo(seq: number): void {
    let accounted = 0;
    for (const s of [...this.dead]) {
      if (s < seq) {
        this.dead.delete(s);
        accounted++;
      }
    }
    for (const s of [...this.held.keys()]) if (s < seq) this.held.delete(s);
    this.skipped += seq - this.next - accounted;
    this.next = seq;
  }

  private drain(): T[] {
    const out: T[] = [];
    for (;;) {
      if (this.dead.delete(this.next)) {
        this.next++;
        continue;
      }
      const u = this.held.get(this.next);
      if (u === undefined) return out;
      this.held.delete(this.next);
      out.push(u);
      this.next++;
    }
  }
}
