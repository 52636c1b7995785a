// The lane wire as the viewer reads it. A media lane carries framed units,
// [kind u8][payload length u32 BE][payload]: an INIT (JSON text describing the
// stream) first, then key, delta and recovery-key media units, damage masks
// and capacity probes. A media payload starts with the frame id (u32 BE) and
// the host's wall-clock time stamp in microseconds (u64 BE).
//
//   const reader = new LaneReader();
//   for (const unit of reader.push(chunk)) { ... }   // units split across chunks are joined
//
// Readers never throw on bad bytes: they answer an error value, so one bad
// unit costs that unit (or the lane), never the page.

import type { KeyHole } from '../control/codec.js';
import { isObject, isUint, parseJson, type JsonValue } from './json.js';

export const KIND_INIT = 0;
export const KIND_KEY = 1;
export const KIND_DELTA = 2;
export const KIND_MASK = 3;
export const KIND_RKEY = 4;
export const KIND_PROBE = 5;

/** KEY, DELTA and RKEY carry video; the others describe the lane or measure it. */
export function isMediaKind(kind: number): boolean {
  return kind === KIND_KEY || kind === KIND_DELTA || kind === KIND_RKEY;
}

export const UNIT_HEAD_BYTES = 5;
export const MEDIA_HEAD_BYTES = 12;
export const MASK_HEAD_BYTES = 8;
export const PROBE_HEAD_BYTES = 14;
export const PROBE_MAX_BYTES = 32768;
/** Above this a unit is taken as a broken lane rather than buffered (a 4K key frame is a few MB). */
export const MAX_UNIT_BYTES = 64 * 1024 * 1024;

export type Err = { ok: false; error: string };
export type Ok<T> = { ok: true } & T;

export interface Unit {
  kind: number;
  payload: Uint8Array;
  /** Bytes the unit took on the lane, head included. */
  size: number;
  /** The unit's name on a lane the host announced as repairable: what a key request names as lost. */
  wireName?: KeyHole;
  /** The stream epoch its envelope or stream header named, where it had one. */
  epoch?: number;
  /** When the whole unit had arrived (ms, monotonic), where it may be handed on later (held for order). */
  receivedAt?: number;
}

function u32(b: Uint8Array, at: number): number {
  return ((b[at]! << 24) >>> 0) + (b[at + 1]! << 16) + (b[at + 2]! << 8) + b[at + 3]!;
}

function u16(b: Uint8Array, at: number): number {
  return (b[at]! << 8) | b[at + 1]!;
}

function u64(b: Uint8Array, at: number): bigint {
  return (BigInt(u32(b, at)) << 32n) | BigInt(u32(b, at + 4));
}

/** One unit at the start of `bytes`; 'short' when more bytes are needed. */
export function readUnit(bytes: Uint8Array): Ok<{ unit: Unit }> | Err | 'short' {
  if (bytes.length < UNIT_HEAD_BYTES) return 'short';
  const kind = bytes[0]!;
  const len = u32(bytes, 1);
  if (len > MAX_UNIT_BYTES) return { ok: false, error: `unit of ${len} bytes is larger than any the host sends` };
  if (bytes.length - UNIT_HEAD_BYTES < len) return 'short';
  return {
    ok: true,
    unit: { kind, payload: bytes.subarray(UNIT_HEAD_BYTES, UNIT_HEAD_BYTES + len), size: UNIT_HEAD_BYTES + len },
  };
}

/** Joins a lane's byte chunks into units. After an error the lane is unusable. */
export class LaneReader {
  private buf = new Uint8Array(0);
  private failed: string | null = null;

  get error(): string | null {
    return this.failed;
  }

  /** Bytes held for a unit not yet complete. */
  get pending(): number {
    return this.buf.length;
  }

  push(chunk: Uint8Array): Unit[] {
    if (this.failed) return [];
    let data: Uint8Array;
    if (this.buf.length === 0) {
      data = chunk;
    } else {
      data = new Uint8Array(this.buf.length + chunk.length);
      data.set(this.buf);
      data.set(chunk, this.buf.length);
    }
    const out: Unit[] = [];
    let at = 0;
    for (;;) {
      const r = readUnit(data.subarray(at));
      if (r === 'short') break;
      if (!r.ok) {
        this.failed = r.error;
        this.buf = new Uint8Array(0);
        return out;
      }
      // Copy out so the units do not pin the whole chunk.
      out.push({ kind: r.unit.kind, payload: r.unit.payload.slice(), size: r.unit.size });
      at += r.unit.size;
    }
    this.buf = data.slice(at);
    return out;
  }
}

export interface MediaHead {
  fid: number;
  timestampUs: bigint;
  /** The encoded access unit after the head. */
  data: Uint8Array;
}

export function readMediaHead(payload: Uint8Array): Ok<{ head: MediaHead }> | Err {
  if (payload.length < MEDIA_HEAD_BYTES) {
    return { ok: false, error: `media unit of ${payload.length} bytes is shorter than its ${MEDIA_HEAD_BYTES}-byte head` };
  }
  return {
    ok: true,
    head: { fid: u32(payload, 0), timestampUs: u64(payload, 4), data: payload.subarray(MEDIA_HEAD_BYTES) },
  };
}

export interface Mask {
  fid: number;
  cols: number;
  rows: number;
  bitmap: Uint8Array;
}

export function readMask(payload: Uint8Array): Ok<{ mask: Mask }> | Err {
  if (payload.length < MASK_HEAD_BYTES) return { ok: false, error: 'mask shorter than its head' };
  const cols = u16(payload, 4);
  const rows = u16(payload, 6);
  const want = Math.ceil((cols * rows) / 8);
  if (payload.length - MASK_HEAD_BYTES !== want) {
    return { ok: false, error: `mask of ${cols}x${rows} tiles needs ${want} bitmap bytes` };
  }
  return { ok: true, mask: { fid: u32(payload, 0), cols, rows, bitmap: payload.subarray(MASK_HEAD_BYTES) } };
}

/** Whether tile (col, row) changed: bit 7 - i % 8 of byte i / 8, i = row * cols + col. */
export function maskTileChanged(mask: Mask, col: number, row: number): boolean {
  const i = row * mask.cols + col;
  return ((mask.bitmap[i >> 3] ?? 0) & (0x80 >> (i & 7))) !== 0;
}

export interface Probe {
  sid: number;
  epoch: number;
  probeId: number;
  seq: number;
  length: number;
}

export function readProbe(payload: Uint8Array): Ok<{ probe: Probe }> | Err {
  if (payload.length < PROBE_HEAD_BYTES || payload.length > PROBE_MAX_BYTES) {
    return { ok: false, error: `probe of ${payload.length} bytes is outside ${PROBE_HEAD_BYTES}..${PROBE_MAX_BYTES}` };
  }
  return {
    ok: true,
    probe: {
      sid: u32(payload, 0),
      epoch: u32(payload, 4),
      probeId: u32(payload, 8),
      seq: u16(payload, 12),
      length: payload.length,
    },
  };
}

/** A probe the viewer takes part in: its lane's sid, a nonzero epoch and id, a sequence below 128. */
export function probeAccepted(probe: Probe, laneSid: number): boolean {
  return probe.sid === laneSid && probe.epoch !== 0 && probe.probeId !== 0 && probe.seq < 128;
}

export interface SourceIdent {
  kind: 'display' | 'window';
  /** Exact: window ids may use all 64 bits. */
  id: bigint;
  label: string;
}

export interface VideoInit {
  role: 'base' | 'chroma' | string;
  codec: string;
  codedWidth: number;
  codedHeight: number;
  srcWidth?: number;
  srcHeight?: number;
  b3: boolean;
  chroma444?: boolean;
  sid: number;
  epoch: number;
  src?: SourceIdent;
  hevcOffer?: { codec: string; token: bigint };
}

export interface AudioInit {
  role: 'audio';
  codec: string;
  sampleRate: number;
  channels: number;
}

export type LaneInit = ({ audio: false } & VideoInit) | ({ audio: true } & AudioInit);

const utf8 = new TextDecoder('utf-8', { fatal: true });

function num32(o: { [k: string]: JsonValue }, key: string): number | undefined {
  const v = o[key];
  return isUint(v, 32) ? Number(v) : undefined;
}

/** Reads an INIT payload: the JSON text of a video lane or the audio lane. */
export function parseInit(payload: Uint8Array): Ok<{ init: LaneInit }> | Err {
  let text: string;
  try {
    text = utf8.decode(payload);
  } catch {
    return { ok: false, error: 'INIT is not UTF-8' };
  }
  const parsed = parseJson(text);
  if (!parsed.ok) return { ok: false, error: `INIT is not JSON: ${parsed.error}` };
  const o = parsed.value;
  if (!isObject(o)) return { ok: false, error: 'INIT is not a JSON object' };
  if (typeof o.role !== 'string' || typeof o.codec !== 'string') {
    return { ok: false, error: 'INIT lacks its role or codec' };
  }
  if (o.role === 'audio') {
    const sampleRate = num32(o, 'sampleRate');
    const channels = num32(o, 'channels');
    if (sampleRate === undefined || channels === undefined) {
      return { ok: false, error: 'audio INIT lacks its sample rate or channel count' };
    }
    return { ok: true, init: { audio: true, role: 'audio', codec: o.codec, sampleRate, channels } };
  }
  const codedWidth = num32(o, 'codedWidth');
  const codedHeight = num32(o, 'codedHeight');
  const sid = num32(o, 'sid');
  const epoch = num32(o, 'epoch');
  if (codedWidth === undefined || codedHeight === undefined || sid === undefined || epoch === undefined) {
    return { ok: false, error: 'video INIT lacks its coded size, sid or epoch' };
  }
  const init: VideoInit = { role: o.role, codec: o.codec, codedWidth, codedHeight, b3: o.b3 === true, sid, epoch };
  const srcWidth = num32(o, 'srcWidth');
  const srcHeight = num32(o, 'srcHeight');
  if (srcWidth !== undefined) init.srcWidth = srcWidth;
  if (srcHeight !== undefined) init.srcHeight = srcHeight;
  if (typeof o.chroma444 === 'boolean') init.chroma444 = o.chroma444;
  const src = o.src;
  if (isObject(src) && (src.kind === 'display' || src.kind === 'window') && isUint(src.id, 64)) {
    init.src = { kind: src.kind, id: BigInt(src.id), label: typeof src.label === 'string' ? src.label : '' };
  }
  // An offer counts only with a positive token and an HEVC codec string.
  const offerToken = o.hevcOfferToken;
  if (typeof o.hevcOfferCodec === 'string' && o.hevcOfferCodec.startsWith('hvc1.') && isUint(offerToken, 64)) {
    const token = BigInt(offerToken);
    if (token > 0n) init.hevcOffer = { codec: o.hevcOfferCodec, token };
  }
  return { ok: true, init: { audio: false, ...init } };
}
