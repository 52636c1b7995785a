// Files both ways on the bulk lane, kept free of browser objects so that
// Node tests them against the host's byte layouts (big-endian throughout).
//
//   for (const m of uploadMessages(id, file.name, bytes, drop)) lane.bulk(m);   // a drop: offer, chunks, done
//   for (const m of imageMessages(id, png)) lane.bulk(m);                       // a pasted image
//   const shares = new ShareIn((d) => saveAs(d.name, d.parts));                 // files the Mac shares
//   reader.push(bytes) -> shares.onMessage(m) for every whole message
//
// Uploads go as 0xF1 offer (id, name, size, then the drop point and the
// picture's size in source pixels), chunks of 48 KiB and done; images as
// 0xF2 begin, chunks and done. The host's share-outs come as 0xF1 offer,
// chunks and done on the same lane; a download completes only when its
// bytes add up to the offered size.

export const FILE_KIND = 0xf1;
export const IMAGE_KIND = 0xf2;
export const FILE_CHUNK = 49_152;
export const MAX_CLIP_IMAGE = 33_554_432;
export const MAX_UPLOAD = 8_589_934_592;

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

/** Whole messages out of the lane's bytes (4-byte big-endian length, then the message), however they were cut. */
export class BulkReader {
  private pending = new Uint8Array(0);
  constructor(private readonly onMessage: (m: Uint8Array) => void) {}

  push(bytes: Uint8Array): void {
    const all = new Uint8Array(this.pending.length + bytes.length);
    all.set(this.pending);
    all.set(bytes, this.pending.length);
    let at = 0;
    while (all.length - at >= 4) {
      const n = new DataView(all.buffer, at, 4).getUint32(0);
      if (all.length - at - 4 < n) break;
      this.onMessage(all.slice(at + 4, at + 4 + n));
      at += 4 + n;
    }
    this.pending = all.slice(at);
  }
}

/** A file the Mac shared, whole. */
export interface Download {
  id: number;
  name: string;
  size: number;
  parts: Uint8Array[];
}

/** The host's share-outs reassembled; one in progress at a time, as the host sends them. */
export class ShareIn {
  private current: Download | null = null;
  private received = 0;
  constructor(private readonly onDownload: (d: Download) => void) {}

  onMessage(m: Uint8Array): void {
    if (m.length < 6 || m[0] !== FILE_KIND) return;
    const view = new DataView(m.buffer, m.byteOffset, m.byteLength);
    const id = view.getUint32(2);
    if (m[1] === 1) {
      if (m.length < 18) return;
      const n = view.getUint32(6);
      if (m.length < 18 + n) return;
      const name = new TextDecoder().decode(m.subarray(10, 10 + n));
      this.current = { id, name: safeName(name), size: Number(view.getBigUint64(10 + n)), parts: [] };
      this.received = 0;
    } else if (m[1] === 2 && this.current?.id === id) {
      this.current.parts.push(m.slice(6));
      this.received += m.length - 6;
      if (this.received > this.current.size) this.current = null;
    } else if (m[1] === 3 && this.current?.id === id) {
      const done = this.current;
      this.current = null;
      if (this.received === done.size) this.onDownload(done);
    }
  }
}

/** A name the browser may save under: its last component, "file" when nothing is left. */
export function safeName(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? '';
  const trimmed = last.replace(/^\.+/, '').trim();
  return trimmed === '' || trimmed === '..' ? 'file' : trimmed;
}
