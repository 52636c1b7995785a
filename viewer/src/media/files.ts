// Files both ways on the bulk lane, kept free of browser objects so that
// Node tests them against the host's byte layouts (big-endian throughout).
//
//   for (const m of uploadMessages(id, file.name, bytes, drop)) lane.bulk(m);   // a drop: offer, chunks, done
//   for (const m of imageMessages(id, png)) lane.bulk(m);                       // a pasted image
//   const shares = new ShareIn((d) => saveAs(d.name, d.parts));                 // files the Mac shares
//   reader.push(bytes) -> shares.onMessage(m) for every whole message
//
// Uploads go as 0xF1 offer (id, name, size, then the drop point and the
// picture's size in source pixels), chunks of 48 KiB and done (or cancel,
// which drops the host's partial file); images as 0xF2 begin, chunks and
// done. The host's share-outs come as 0xF1 offer, chunks and done on the
// same lane; a download completes only when its bytes add up to the offered
// size. Anything else the host sends on the lane is reported in words and
// loses no other file.

export const FILE_KIND = 0xf1;
export const IMAGE_KIND = 0xf2;
export const FILE_CHUNK = 49_152;
export const MAX_CLIP_IMAGE = 33_554_432;
export const MAX_UPLOAD = 8_589_934_592;
/** The longest message either side puts on the lane. */
export const MAX_BULK_MESSAGE = 65_536;

/** Where a drop landed: the point and the picture's size, in source pixels. */
export interface DropPoint {
  x: number;
  y: number;
  width: number;
  height: number;
}

function head(kind: number, type: number, id: number, extra: number): { out: Uint8Array; view: DataView } {
  const out = new Uint8Array(6 + extra);
  const view = new DataView(out.buffer);
  out[0] = kind;
  out[1] = type;
  view.setUint32(2, id >>> 0);
  return { out, view };
}

export function uploadOffer(id: number, name: string, size: number, drop?: DropPoint): Uint8Array {
  const nameBytes = new TextEncoder().encode(name);
  const { out, view } = head(FILE_KIND, 1, id, 4 + nameBytes.length + 8 + (drop ? 16 : 0));
  view.setUint32(6, nameBytes.length);
  out.set(nameBytes, 10);
  view.setBigUint64(10 + nameBytes.length, BigInt(size));
  if (drop) {
    const at = 18 + nameBytes.length;
    view.setFloat32(at, drop.x);
    view.setFloat32(at + 4, drop.y);
    view.setFloat32(at + 8, drop.width);
    view.setFloat32(at + 12, drop.height);
  }
  return out;
}

export function chunkMessage(kind: number, id: number, data: Uint8Array): Uint8Array {
  const { out } = head(kind, 2, id, data.length);
  out.set(data, 6);
  return out;
}

export function doneMessage(kind: number, id: number): Uint8Array {
  return head(kind, 3, id, 0).out;
}

/** Ends the upload in progress; the host deletes what it wrote of it. */
export function cancelMessage(kind: number, id: number): Uint8Array {
  return head(kind, 4, id, 0).out;
}

export function imageBegin(id: number, size: number): Uint8Array {
  const { out, view } = head(IMAGE_KIND, 1, id, 8);
  view.setBigUint64(6, BigInt(size));
  return out;
}

/** Every message of one upload: the offer, 48 KiB chunks, done. */
export function* uploadMessages(id: number, name: string, bytes: Uint8Array, drop?: DropPoint): Generator<Uint8Array> {
  yield uploadOffer(id, name, bytes.length, drop);
  for (let at = 0; at < bytes.length; at += FILE_CHUNK) yield chunkMessage(FILE_KIND, id, bytes.subarray(at, at + FILE_CHUNK));
  yield doneMessage(FILE_KIND, id);
}

/** Every message of one pasted image; none for an empty or too large one. */
export function* imageMessages(id: number, bytes: Uint8Array): Generator<Uint8Array> {
  if (bytes.length === 0 || bytes.length > MAX_CLIP_IMAGE) return;
  yield imageBegin(id, bytes.length);
  for (let at = 0; at < bytes.length; at += FILE_CHUNK) yield chunkMessage(IMAGE_KIND, id, bytes.subarray(at, at + FILE_CHUNK));
  yield doneMessage(IMAGE_KIND, id);
}

/**
 * Whole messages out of the lane's bytes (4-byte big-endian length, then the
 * message), however they were cut. A length of 0 or above 64 KiB cannot be
 * framed past: the reader says so once and takes nothing more from the lane.
 *
 * A message that lies within one push is handed on as a view into it, with
 * no copy; one cut across pushes is kept as its pieces and put together once,
 * when its last byte comes. The reader takes the pushed bytes over: the
 * caller does not change them afterwards (the lanes hand a fresh buffer with
 * every read).
 */
export class BulkReader {
  /** The start of a message not yet whole, in the pieces it came in. */
  private pieces: Uint8Array[] = [];
  private pending = 0;
  private broken = false;
  constructor(
    private readonly onMessage: (m: Uint8Array) => void,
    private readonly onBroken: (length: number) => void = () => undefined,
  ) {}

  push(bytes: Uint8Array): void {
    if (this.broken || bytes.length === 0) return;
    let at = 0;
    if (this.pending > 0) {
      at = this.finishPending(bytes);
      if (at < 0) return;
    }
    while (!this.broken && bytes.length - at >= 4) {
      const n = new DataView(bytes.buffer, bytes.byteOffset + at, 4).getUint32(0);
      if (!this.lengthOk(n)) return;
      if (bytes.length - at - 4 < n) break;
      this.onMessage(bytes.subarray(at + 4, at + 4 + n));
      at += 4 + n;
    }
    if (!this.broken && at < bytes.length) {
      this.pieces = [bytes.subarray(at)];
      this.pending = bytes.length - at;
    }
  }

  /**
   * Adds `bytes` to the message in pieces; answers how many of them it took
   * once the message was handed on, or -1 when they all went into it (or the
   * lane broke).
   */
  private finishPending(bytes: Uint8Array): number {
    if (this.pending + bytes.length < 4) {
      this.pieces.push(bytes);
      this.pending += bytes.length;
      return -1;
    }
    const n = ((this.byteAt(bytes, 0) << 24) | (this.byteAt(bytes, 1) << 16) | (this.byteAt(bytes, 2) << 8) | this.byteAt(bytes, 3)) >>> 0;
    if (!this.lengthOk(n)) return -1;
    const whole = 4 + n;
    if (this.pending + bytes.length < whole) {
      this.pieces.push(bytes);
      this.pending += bytes.length;
      return -1;
    }
    const message = new Uint8Array(n);
    let skip = 4;
    let filled = 0;
    for (const piece of this.pieces) {
      const from = Math.min(skip, piece.length);
      skip -= from;
      message.set(piece.subarray(from), filled);
      filled += piece.length - from;
    }
    const take = whole - this.pending;
    message.set(bytes.subarray(skip, take), filled);
    this.pieces = [];
    this.pending = 0;
    this.onMessage(message);
    return take;
  }

  /** Byte `i` of the pieces kept and then `bytes`. */
  private byteAt(bytes: Uint8Array, i: number): number {
    for (const piece of this.pieces) {
      if (i < piece.length) return piece[i] ?? 0;
      i -= piece.length;
    }
    return bytes[i] ?? 0;
  }

  private lengthOk(n: number): boolean {
    if (n !== 0 && n <= MAX_BULK_MESSAGE) return true;
    this.broken = true;
    this.pieces = [];
    this.pending = 0;
    this.onBroken(n);
    return false;
  }
}

/** A file the Mac shared, whole. */
export interface Download {
  id: number;
  name: string;
  size: number;
  parts: Uint8Array[];
}

/** What a share-out in progress tells the page, besides the whole file. */
export interface ShareEvents {
  /** A file began: its name and size. */
  offered?(d: Download): void;
  /** More of it came: the bytes so far. */
  progress?(d: Download, received: number): void;
  /** It will not complete, and why, in words. */
  failed?(d: Download, reason: string): void;
  /** A message that belongs to no file, in words; nothing else is lost. */
  problem?(text: string): void;
}

/** The host's share-outs reassembled; one in progress at a time, as the host sends them. */
export class ShareIn {
  private current: Download | null = null;
  private received = 0;
  constructor(
    private readonly onDownload: (d: Download) => void,
    private readonly events: ShareEvents = {},
  ) {}

  onMessage(m: Uint8Array): void {
    if (m.length < 6 || (m[0] !== FILE_KIND && m[0] !== IMAGE_KIND)) {
      const kind = m.length > 0 ? `0x${(m[0] ?? 0).toString(16).padStart(2, '0')}` : 'empty';
      this.events.problem?.(`The host sent a message the page does not know (${kind}, ${m.length} bytes) with the files; it was ignored.`);
      return;
    }
    if (m[0] === IMAGE_KIND) {
      this.events.problem?.('The host sent a pasted image the page does not take; it was ignored.');
      return;
    }
    const view = new DataView(m.buffer, m.byteOffset, m.byteLength);
    const id = view.getUint32(2);
    if (m[1] === 1) {
      const n = m.length >= 10 ? view.getUint32(6) : 0;
      if (m.length < 18 || m.length < 18 + n) {
        this.events.problem?.(`The host offered a file whose name and size could not be read (transfer ${id}); it was ignored.`);
        return;
      }
      const name = new TextDecoder().decode(m.subarray(10, 10 + n));
      this.cut(`a new file from the Mac began before it ended`);
      this.current = { id, name: safeName(name), size: Number(view.getBigUint64(10 + n)), parts: [] };
      this.received = 0;
      this.events.offered?.(this.current);
    } else if ((m[1] === 2 || m[1] === 3) && this.current?.id !== id) {
      const what = m[1] === 2 ? 'part of a file' : 'the end of a file';
      this.events.problem?.(`The host sent ${what} it never offered (transfer ${id}); it was ignored.`);
    } else if (m[1] === 2 && this.current) {
      const d = this.current;
      this.received += m.length - 6;
      if (this.received > d.size) {
        this.current = null;
        this.events.failed?.(d, `it was longer than the ${d.size} bytes offered, so it was not saved`);
        return;
      }
      d.parts.push(m.slice(6));
      this.events.progress?.(d, this.received);
    } else if (m[1] === 3 && this.current) {
      const done = this.current;
      this.current = null;
      if (this.received === done.size) this.onDownload(done);
      else this.events.failed?.(done, `only ${this.received} of its ${done.size} bytes came, so it was not saved`);
    } else {
      this.events.problem?.(`The host sent a file message of an unknown type (${m[1]}, transfer ${id}); it was ignored.`);
    }
  }

  /** The lane ended: a file still arriving is lost with it. */
  end(reason = 'the connection was lost before it all came'): void {
    this.cut(reason);
  }

  private cut(reason: string): void {
    const d = this.current;
    if (!d) return;
    this.current = null;
    this.events.failed?.(d, reason);
  }
}

/** A name the browser may save under: its last component, "file" when nothing is left. */
export function safeName(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? '';
  const trimmed = last.replace(/^\.+/, '').trim();
  return trimmed === '' || trimmed === '..' ? 'file' : trimmed;
}
