// The page's uploads, one row each, kept free of browser objects so that
// Node tests them. The host writes one upload at a time (a new offer ends the
// one before), so the rows go out one after another: the first sends, the
// others wait. Each row has its own progress and its own cancel, and one that
// fails says why in words while the rows after it go on.
//
//   const ups = new Uploads(() => render(ups.rows));
//   ups.online(port);                 // a connection's bulk lane; offline() when it goes
//   ups.setController(true);          // only the viewer in control may send
//   const row = ups.add(file, drop);  // waiting, then sending (sent bytes), then sent
//   ups.cancel(row.key);              // waiting: dropped; sending: the host deletes its partial file
//
// A connection lost while a file is sending fails that file ("lost
// connection"); the rows still waiting go out on the next connection. A lane
// that refuses a message has gone, whatever the page has heard yet. The
// host takes at most 8 GiB a file and 1,024 files or 32 GiB a connection; a
// file past either is refused here, in the same words, before any byte goes.

import { cancelMessage, chunkMessage, type DropPoint, doneMessage, FILE_CHUNK, FILE_KIND, MAX_UPLOAD, uploadOffer } from './files.js';

export const CONNECTION_MAX_FILES = 1_024;
export const CONNECTION_MAX_BYTES = 34_359_738_368;
/** How much of a file one read takes: whole chunks, 768 KiB. */
export const READ_BLOCK = 16 * FILE_CHUNK;
/**
 * How many of a file's chunks may be handed to the lane and not yet taken. Waiting for each before the next
 * leaves the lane idle for a round trip through the page's carrier every chunk; the carriers keep the order.
 */
export const UPLOAD_WINDOW = 3;

/**
 * The lane the uploads go on: false once the message could not be handed over. Messages handed over before
 * earlier ones settled go out in the order they were handed over.
 */
export interface BulkPort {
  bulkFlow(message: Uint8Array): Promise<boolean>;
}

/** What is read of a dropped file (a File, in the page). */
export interface Sendable {
  readonly name: string;
  readonly size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

export type UploadState = 'waiting' | 'sending' | 'sent' | 'failed' | 'cancelled';

export interface UploadRow {
  readonly key: number;
  readonly name: string;
  readonly size: number;
  sent: number;
  state: UploadState;
  /** Why it failed, in words; empty otherwise. */
  reason: string;
}

/** The row's progress as a whole percentage; an empty file is 100 % once sent. */
export function percent(row: Pick<UploadRow, 'sent' | 'size' | 'state'>): number {
  if (row.state === 'sent') return 100;
  if (row.size <= 0) return 0;
  return Math.min(99, Math.floor((row.sent / row.size) * 100));
}

/** The row's state in words, as the page shows it. */
export function rowText(row: UploadRow): string {
  switch (row.state) {
    case 'waiting':
      return 'Waiting';
    case 'sending':
      return `${percent(row)} %`;
    case 'sent':
      return '100 %, sent to the Mac';
    case 'cancelled':
      return 'Cancelled';
    case 'failed':
      return `Not sent: ${row.reason}`;
  }
}

export const REASONS = {
  tooLarge: 'too large (the Mac takes at most 8 GiB a file)',
  allowance: 'refused by the host (at most 1,024 files and 32 GiB a connection)',
  notController: 'refused by the host (only the viewer in control can send files)',
  controlLost: 'refused by the host (control passed to another viewer)',
  lost: 'lost connection',
  unreadable: 'the browser could not read the file',
  changed: 'the file changed while it was being sent',
} as const;

interface Entry {
  row: UploadRow;
  file: Sendable;
  drop: DropPoint | undefined;
  cancelled: boolean;
}

export class Uploads {
  private readonly entries: Entry[] = [];
  private port: BulkPort | null = null;
  /** Changes with every connection, so a send knows its lane went. */
  private connection = 0;
  private controller = false;
  /** Whether this connection told the role yet: until then the rows wait. */
  private roleKnown = false;
  private laneFiles = 0;
  private laneBytes = 0;
  private nextKey = 1;
  private nextWireId = 1;
  private pumping = false;

  constructor(private readonly changed: () => void) {}

  get rows(): readonly UploadRow[] {
    return this.entries.map((e) => e.row);
  }

  add(file: Sendable, drop?: DropPoint): UploadRow {
    const row: UploadRow = { key: this.nextKey++, name: file.name, size: file.size, sent: 0, state: 'waiting', reason: '' };
    this.entries.push({ row, file, drop, cancelled: false });
    this.changed();
    void this.pump();
    return row;
  }

  /** A waiting row is dropped; a sending one ends and the host deletes its partial file. */
  cancel(key: number): void {
    const e = this.entries.find((x) => x.row.key === key);
    if (!e || (e.row.state !== 'waiting' && e.row.state !== 'sending')) return;
    e.cancelled = true;
    if (e.row.state === 'waiting') {
      e.row.state = 'cancelled';
      this.changed();
    }
  }

  /** Takes finished rows off the list. */
  dismiss(key: number): void {
    const at = this.entries.findIndex((x) => x.row.key === key);
    if (at < 0) return;
    const state = this.entries[at]?.row.state;
    if (state === 'waiting' || state === 'sending') return;
    this.entries.splice(at, 1);
    this.changed();
  }

  /** A connection's lane: the host's allowance starts again with it. */
  online(port: BulkPort): void {
    this.connection++;
    this.port = port;
    this.laneFiles = 0;
    this.laneBytes = 0;
    void this.pump();
  }

  offline(): void {
    this.connection++;
    this.port = null;
    this.roleKnown = false;
  }

  /** The role this connection has; a file waits until the first one comes. */
  setController(on: boolean): void {
    this.controller = on;
    this.roleKnown = true;
    void this.pump();
  }

  private async pump(): Promise<void> {
    if (this.pumping) return;
    this.pumping = true;
    try {
      for (;;) {
        const port = this.port;
        const next = this.entries.find((e) => e.row.state === 'waiting');
        if (!port || !next || !this.roleKnown) return;
        await this.send(next, port, this.connection);
      }
    } finally {
      this.pumping = false;
    }
  }

  /**
   * The lane refused a message: it went (the page hears of the connection's end after its lane closed, and
   * its "not in control" comes before that). The rows still waiting are kept for the next connection rather
   * than tried on this one, or refused by a role the lost connection no longer has.
   */
  private gone(e: Entry, connection: number): void {
    if (this.connection === connection) this.offline();
    this.fail(e, REASONS.lost);
  }

  private fail(e: Entry, reason: string): void {
    e.row.state = 'failed';
    e.row.reason = reason;
    this.changed();
  }

  private async send(e: Entry, port: BulkPort, connection: number): Promise<void> {
    const { row, file } = e;
    if (row.size > MAX_UPLOAD) return this.fail(e, REASONS.tooLarge);
    if (!this.controller) return this.fail(e, REASONS.notController);
    if (this.laneFiles >= CONNECTION_MAX_FILES || this.laneBytes + row.size > CONNECTION_MAX_BYTES) {
      return this.fail(e, REASONS.allowance);
    }
    const id = this.nextWireId++;
    row.state = 'sending';
    row.sent = 0;
    this.changed();
    // Why the send stopped, or null while it may go on.
    const stopped = (): string | null => {
      if (this.connection !== connection) return REASONS.lost;
      if (e.cancelled) return 'cancelled';
      if (!this.controller) return REASONS.controlLost;
      return null;
    };
    const end = async (why: string): Promise<void> => {
      // A cancel the lane refuses finds the lane gone: the host drops the partial file with it.
      const told = why === REASONS.lost || (await port.bulkFlow(cancelMessage(FILE_KIND, id)));
      if (why === 'cancelled') {
        if (!told && this.connection === connection) this.offline();
        row.state = 'cancelled';
        this.changed();
      } else if (!told) {
        this.gone(e, connection);
      } else {
        this.fail(e, why);
      }
    };
    if (!(await port.bulkFlow(uploadOffer(id, row.name, row.size, e.drop)))) return this.gone(e, connection);
    // Read in blocks of whole chunks, one block ahead: each read of a File is a
    // round trip to the browser's blob store, so few large reads, made while
    // the block before goes out, keep the lane busy. Two blocks at most are held.
    const read = (from: number): Promise<Uint8Array | null> =>
      file
        .slice(from, Math.min(row.size, from + READ_BLOCK))
        .arrayBuffer()
        .then(
          (b) => new Uint8Array(b),
          () => null,
        );
    // Up to UPLOAD_WINDOW chunks are out at once; progress counts those the lane took.
    const flying: { taken: Promise<boolean>; upTo: number }[] = [];
    /** Waits until at most `room` chunks are out; false when the lane refused one. */
    const land = async (room: number): Promise<boolean> => {
      while (flying.length > room) {
        const f = flying.shift()!;
        if (!(await f.taken)) return false;
        row.sent = f.upTo;
        this.changed();
      }
      return true;
    };
    // Chunks already handed over go ahead of a cancel, which the lane keeps behind them.
    const endAfter = async (why: string): Promise<void> => {
      if (!(await land(0))) return this.gone(e, connection);
      return end(why);
    };
    let next = row.size > 0 ? read(0) : null;
    for (let block = 0; next; block += READ_BLOCK) {
      const before = stopped();
      if (before) return endAfter(before);
      const bytes = await next;
      if (!bytes) return endAfter(REASONS.unreadable);
      if (bytes.length !== Math.min(READ_BLOCK, row.size - block)) return endAfter(REASONS.changed);
      // The block before is all taken before the one after this is read: two blocks at most are held.
      if (!(await land(0))) return this.gone(e, connection);
      next = block + READ_BLOCK < row.size ? read(block + READ_BLOCK) : null;
      for (let at = 0; at < bytes.length; at += FILE_CHUNK) {
        const now = stopped();
        if (now) return endAfter(now);
        const taken = port.bulkFlow(chunkMessage(FILE_KIND, id, bytes.subarray(at, at + FILE_CHUNK)));
        flying.push({ taken, upTo: block + Math.min(bytes.length, at + FILE_CHUNK) });
        if (!(await land(UPLOAD_WINDOW - 1))) return this.gone(e, connection);
      }
    }
    if (!(await land(0))) return this.gone(e, connection);
    const last = stopped();
    if (last) return end(last);
    if (!(await port.bulkFlow(doneMessage(FILE_KIND, id)))) return this.gone(e, connection);
    this.laneFiles++;
    this.laneBytes += row.size;
    row.sent = row.size;
    row.state = 'sent';
    this.changed();
  }
}
