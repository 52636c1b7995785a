// The "Sharp text" lane's bookkeeping, without the browser: what a chroma
// INIT says (and why one is refused), which chroma picture goes with which
// base picture (by frame id), and the lane's state as the statistics tell it
// ("4:4:4", or why not). The decoding and the recombination in WebGL2 are
// chroma-gl.ts.
//
//   const r = readChromaInit(payload);
//   if (!r.ok) state.refused(r.error);
//   const pair = pairer.chroma(fid, picture);  // the base picture of that fid, once both came

import type { Outgoing } from '../control/codec.js';
import { isObject, isUint, parseJson, type JsonValue } from '../wire/json.js';

/** A codec-less chroma unit is H.264 High 4:4:4 level 5.1. */
export const DEFAULT_CHROMA_CODEC = 'avc1.640033';

/** The largest chroma plane the page takes: twice an 8K picture's height. */
const MAX_PLANE_SIDE = 16384;

export interface ChromaInit {
  codec: string;
  /** The plane's size: the picture's width, and its Cb rows over its Cr rows. */
  codedWidth: number;
  codedHeight: number;
  /** The picture the plane belongs to. */
  srcWidth: number;
  srcHeight: number;
  sid: number;
  epoch: number;
  /** The lane's recovery token, echoed in "request_chroma_keyframe"; null when the host gave none. */
  recovery: string | null;
  hevcOffer?: { codec: string; token: bigint };
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

/** Decimal text of an unsigned 64-bit number, 1 to 20 digits, no leading zero. */
export function isRecoveryToken(t: string): boolean {
  if (!/^(0|[1-9][0-9]{0,19})$/.test(t)) return false;
  return BigInt(t) <= 0xffff_ffff_ffff_ffffn;
}

function u32(o: { [k: string]: JsonValue }, key: string): number | undefined {
  const v = o[key];
  return isUint(v, 32) ? Number(v) : undefined;
}

/** Reads a chroma lane's INIT; a refusal says in words what is wrong with it. */
export function readChromaInit(payload: Uint8Array): { ok: true; init: ChromaInit } | { ok: false; error: string } {
  let text: string;
  try {
    text = utf8.decode(payload);
  } catch {
    return { ok: false, error: 'the chroma INIT is not UTF-8' };
  }
  const parsed = parseJson(text);
  if (!parsed.ok) return { ok: false, error: 'the chroma INIT is not JSON' };
  const o = parsed.value;
  if (!isObject(o)) return { ok: false, error: 'the chroma INIT is not a JSON object' };
  if (o.role !== 'chroma') return { ok: false, error: 'the INIT is not a chroma lane\'s' };
  if (typeof o.codec !== 'string') return { ok: false, error: 'the chroma INIT names no codec' };
  const codec = o.codec === '' ? DEFAULT_CHROMA_CODEC : o.codec;
  if (!/^(avc1|avc3)\.[0-9A-Fa-f]{6}$/.test(codec) && !/^(hvc1|hev1)\.[0-9A-Za-z.]+$/.test(codec)) {
    return { ok: false, error: `the chroma INIT names a codec this page does not know (${codec.slice(0, 40)})` };
  }
  const codedWidth = u32(o, 'codedWidth');
  const codedHeight = u32(o, 'codedHeight');
  const sid = u32(o, 'sid');
  const epoch = u32(o, 'epoch');
  if (codedWidth === undefined || codedHeight === undefined || sid === undefined || epoch === undefined) {
    return { ok: false, error: 'the chroma INIT lacks its coded size, sid or epoch' };
  }
  if (codedWidth === 0 || codedHeight < 2 || codedWidth > MAX_PLANE_SIDE || codedHeight > MAX_PLANE_SIDE) {
    return { ok: false, error: `the chroma INIT's plane of ${codedWidth}×${codedHeight} cannot be shown` };
  }
  const srcWidth = u32(o, 'srcWidth') ?? codedWidth;
  const srcHeight = u32(o, 'srcHeight') ?? codedHeight >> 1;
  // The plane holds the Cb rows over the Cr rows: the picture's height twice, or once at half height.
  if (srcWidth !== codedWidth || (codedHeight !== 2 * srcHeight && codedHeight !== 2 * (srcHeight >> 1))) {
    return {
      ok: false,
      error: `the chroma INIT's plane of ${codedWidth}×${codedHeight} does not fit a ${srcWidth}×${srcHeight} picture`,
    };
  }
  let recovery: string | null = null;
  if (o.chromaRecovery !== undefined) {
    if (typeof o.chromaRecovery !== 'string' || !isRecoveryToken(o.chromaRecovery)) {
      return { ok: false, error: 'the chroma INIT\'s recovery token is not a decimal number' };
    }
    recovery = o.chromaRecovery;
  }
  const init: ChromaInit = { codec, codedWidth, codedHeight, srcWidth, srcHeight, sid, epoch, recovery };
  const token = o.hevcOfferToken;
  if (typeof o.hevcOfferCodec === 'string' && /^(hvc1|hev1)\./.test(o.hevcOfferCodec) && isUint(token, 64)) {
    const t = BigInt(token);
    if (t > 0n) init.hevcOffer = { codec: o.hevcOfferCodec, token: t };
  }
  return { ok: true, init };
}

// --- Messages to the host -------------------------------------------------

/** The "Sharp text" switch: with it off the host stops the chroma lane. */
export function chromaSwitch(on: boolean): Outgoing {
  return { t: 'chroma', on };
}

/** A recovery request for the lane's next key; null when the lane gave no recovery token. */
export function chromaKeyRequest(init: ChromaInit, seq: number): Outgoing | null {
  if (init.recovery === null) return null;
  return { t: 'request_chroma_keyframe', sid: init.sid, epoch: init.epoch, token: init.recovery, seq: seq >>> 0 };
}

/**
 * The page's vote on the host's HEVC chroma offer: sent only where the page can show 4:4:4 (WebGL2)
 * and decode the offered codec. Null for a token beyond what JSON numbers carry exactly.
 */
export function chromaCapsVote(init: ChromaInit, rev: number, hevc: boolean): Outgoing | null {
  const offer = init.hevcOffer;
  if (!offer || offer.token > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  return {
    t: 'chroma_caps',
    sid: init.sid,
    epoch: init.epoch,
    w: init.codedWidth,
    h: init.codedHeight,
    offer: Number(offer.token),
    rev,
    hevc,
  };
}

// --- Pairing by frame id ----------------------------------------------------

/** A chroma picture and the base picture of its frame. */
export interface Pair<B, C> {
  fid: number;
  base: B;
  chroma: C;
}

/**
 * Keeps the newest few base and chroma pictures by frame id until their
 * partner comes (either may be decoded first). A picture older than the last
 * pair is never paired: it would paint the past over the present. Every
 * picture handed in is either returned in a pair or given to `release`.
 */
export class FidPairer<B, C> {
  private readonly bases = new Map<number, B>();
  private readonly chromas = new Map<number, C>();
  private lastFid: number | null = null;

  constructor(
    private readonly releaseBase: (b: B) => void,
    private readonly releaseChroma: (c: C) => void,
    private readonly keep = 4,
  ) {}

  base(fid: number, b: B): Pair<B, C> | null {
    if (this.stale(fid)) {
      this.releaseBase(b);
      return null;
    }
    const c = this.chromas.get(fid);
    if (c !== undefined) {
      this.chromas.delete(fid);
      return this.paired(fid, b, c);
    }
    this.hold(this.bases, fid, b, this.releaseBase);
    return null;
  }

  chroma(fid: number, c: C): Pair<B, C> | null {
    if (this.stale(fid)) {
      this.releaseChroma(c);
      return null;
    }
    const b = this.bases.get(fid);
    if (b !== undefined) {
      this.bases.delete(fid);
      return this.paired(fid, b, c);
    }
    this.hold(this.chromas, fid, c, this.releaseChroma);
    return null;
  }

  /** Everything held goes (a new lane, a new decoder, the switch off). */
  clear(): void {
    for (const b of this.bases.values()) this.releaseBase(b);
    for (const c of this.chromas.values()) this.releaseChroma(c);
    this.bases.clear();
    this.chromas.clear();
    this.lastFid = null;
  }

  get held(): number {
    return this.bases.size + this.chromas.size;
  }

  /** Frame ids wrap at 2^32: a fid up to 2^31 behind the last pair is older. */
  private stale(fid: number): boolean {
    if (this.lastFid === null) return false;
    const d = (fid - this.lastFid) >>> 0;
    return d === 0 || d >= 0x8000_0000;
  }

  private paired(fid: number, b: B, c: C): Pair<B, C> {
    this.lastFid = fid;
    // Whatever is older than this pair can no longer be shown.
    for (const [f, x] of this.bases) if (this.stale(f)) (this.bases.delete(f), this.releaseBase(x));
    for (const [f, x] of this.chromas) if (this.stale(f)) (this.chromas.delete(f), this.releaseChroma(x));
    return { fid, base: b, chroma: c };
  }

  private hold<T>(m: Map<number, T>, fid: number, x: T, release: (x: T) => void): void {
    const old = m.get(fid);
    if (old !== undefined) release(old);
    m.set(fid, x);
    while (m.size > this.keep) {
      const [first, v] = m.entries().next().value as [number, T];
      m.delete(first);
      release(v);
    }
  }
}

// --- The lane's state -------------------------------------------------------

export type ChromaPhase =
  | { kind: 'off' }
  | { kind: 'unsupported'; why: string }
  | { kind: 'waiting' }
  | { kind: 'refused'; why: string }
  | { kind: 'need-key' }
  | { kind: 'live' }
  | { kind: 'failed'; why: string };

/** What to do with a chroma unit. */
export type ChromaVerdict = 'decode' | 'drop' | 'drop-and-ask';

/** Units between two key requests, at least. */
export const CHROMA_KEY_GAP_MS = 500;

/**
 * A key owed after a lost unit is asked for again this long after the last request while none has
 * come: on a still screen no later unit shows that the key answering the loss was itself lost.
 */
export const CHROMA_KEY_RETRY_MS = 1000;

/**
 * The lane's state: switched off, not possible here, waiting for the lane,
 * its INIT refused, waiting for a key, showing 4:4:4, or its decoder failed.
 * A refused INIT or a failed decoder leaves the base picture shown; the next
 * good INIT starts again.
 */
export class ChromaState {
  private phase: ChromaPhase = { kind: 'waiting' };
  private on = true;
  private unsupported: string | null = null;
  private lastAsk = -Infinity;
  private seq = 0;
  /** A key went to the decoder since the last INIT or loss: the deltas that follow it can be decoded. */
  private synced = false;
  /** A unit of the lane was lost and no key has come since: the page asks the host for one. */
  private owed = false;

  /** Whether this browser can show 4:4:4 at all; `why` is said when not. */
  setSupport(why: string | null): void {
    this.unsupported = why;
    this.settle();
  }

  /** The "Sharp text" switch. */
  setSwitch(on: boolean): void {
    this.on = on;
    if (on && this.phase.kind === 'off') this.phase = { kind: 'waiting' };
    this.settle();
  }

  get switchedOn(): boolean {
    return this.on;
  }

  /** Whether the page offers the switch and asks for chroma. */
  get possible(): boolean {
    return this.unsupported === null;
  }

  /** A good INIT: the next unit must be a key. */
  inited(): void {
    this.phase = { kind: 'need-key' };
    this.synced = false;
    // The host's lane follows a new INIT with a key of its own, and asks its encoder until it is handed.
    this.owed = false;
    this.settle();
  }

  refused(why: string): void {
    this.phase = { kind: 'refused', why };
    this.settle();
  }

  failed(why: string): void {
    this.phase = { kind: 'failed', why };
    this.settle();
  }

  /** The decoder lost its place (an error it recovers from): the next unit must be a key. */
  lost(): void {
    this.synced = false;
    if (this.phase.kind === 'live') this.phase = { kind: 'need-key' };
  }

  /**
   * A unit of the lane will never come (its lifetime passed with chunks missing, or none of them came):
   * the deltas after it lack their references, so none is decoded until a key comes, and that key is
   * owed (see `retryDue`). The picture shown stays until then.
   */
  unitLost(): void {
    if (!this.active) return;
    this.lost();
    this.owed = true;
  }

  /**
   * Whether a key owed after a loss is to be asked for again at `now` (ms): none came within
   * CHROMA_KEY_RETRY_MS of the last request. Takes the request's time if so.
   */
  retryDue(now: number): boolean {
    if (!this.owed || !this.active || now - this.lastAsk < CHROMA_KEY_RETRY_MS) return false;
    this.lastAsk = now;
    return true;
  }

  /** A recombined picture was painted. */
  shown(): void {
    if (this.phase.kind === 'need-key') this.phase = { kind: 'live' };
  }

  /**
   * The verdict on a unit of the lane at `now` (ms). Deltas are decoded only after a key since the
   * last INIT or loss (a delta without its references would paint a wrong picture); until one comes a
   * key is asked for, at most every CHROMA_KEY_GAP_MS.
   */
  unit(isKey: boolean, now: number): ChromaVerdict {
    if (!this.active) return 'drop';
    if (isKey) {
      this.synced = true;
      this.owed = false;
    }
    if (this.synced) return 'decode';
    return this.ask(now) ? 'drop-and-ask' : 'drop';
  }

  /** Whether a key request may go now; takes the gap if so. */
  ask(now: number): boolean {
    if (now - this.lastAsk < CHROMA_KEY_GAP_MS) return false;
    this.lastAsk = now;
    return true;
  }

  /** The sequence number of the next key request. */
  nextSeq(): number {
    return ++this.seq;
  }

  get current(): ChromaPhase {
    return this.phase;
  }

  /** Whether units should be decoded at all. */
  get active(): boolean {
    return this.phase.kind === 'need-key' || this.phase.kind === 'live';
  }

  /** "4:4:4", or why not, for the statistics. */
  text(): string {
    const p = this.phase;
    switch (p.kind) {
      case 'live':
        return '4:4:4';
      case 'off':
        return '4:2:0 (Sharp text is off)';
      case 'unsupported':
        return `4:2:0 (${p.why})`;
      case 'waiting':
        return '4:2:0 (no chroma lane from the host yet)';
      case 'need-key':
        return '4:2:0 (waiting for a chroma key frame)';
      case 'refused':
        return `4:2:0 (${p.why})`;
      case 'failed':
        return `4:2:0 (${p.why})`;
    }
  }

  private settle(): void {
    if (this.unsupported !== null) this.phase = { kind: 'unsupported', why: this.unsupported };
    else if (!this.on) this.phase = { kind: 'off' };
    else if (this.phase.kind === 'unsupported' || this.phase.kind === 'off') this.phase = { kind: 'waiting' };
  }
}
