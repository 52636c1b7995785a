// The control channel: the session's first bidirectional stream, carrying
// frames of [payload length u32 BE][one JSON object in UTF-8] both ways. The
// host accepts payloads of 1 to 65,536 bytes and ends the session on anything
// else, so the viewer refuses to send a frame outside that range.
//
//   const bytes = encodeFrame(hello({ capsPending: true }));
//   const reader = new ControlReader();
//   for (const msg of reader.push(chunk)) handle(msg);

import { buildLinkFeedback } from '../../shared/link_reports.js';
import { isObject, isUint, parseJson, type JsonValue } from '../wire/json.js';

export const MAX_CONTROL_PAYLOAD = 65536;

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: true });

export type Outgoing = { t: string } & Record<string, unknown>;

/** One control frame; throws RangeError for a payload the host would refuse. */
export function encodeFrame(msg: Outgoing): Uint8Array {
  const body = enc.encode(JSON.stringify(msg));
  if (body.length < 1 || body.length > MAX_CONTROL_PAYLOAD) {
    throw new RangeError(`control message of ${body.length} bytes is outside 1..${MAX_CONTROL_PAYLOAD}`);
  }
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

// --- What the viewer sends -------------------------------------------------

export function hello(o: { capsPending: boolean; fpsCap?: number }): Outgoing {
  const m: Outgoing = { t: 'hello', mode: 'b3', caps_pending: o.capsPending };
  if (o.fpsCap !== undefined) m.fps_cap = o.fpsCap;
  return m;
}

export interface DecodeCaps {
  av1: boolean;
  hevc: boolean;
}

/** Streams a viewer shows at once: the primary and up to three it opened beside it. */
export const MAX_STREAMS = 4;

/**
 * The wire the page asks for. The multistream wire (every unit names its stream and lane epoch) lets the
 * page show streams it opened beside the primary; the host sends the primary's 4:4:4 chroma lane only on
 * the single-stream wire, so a page that wants Sharp text asks for that one (`multistream` false).
 */
export interface WireWish {
  multistream: boolean;
}

/**
 * The caps of the WebTransport page. It answers every probe unit with a receipt, so it takes part in the
 * host's capacity probing on either wire: a unit inside its single-stream lane with "probe_receipt"
 * ("probe_units"), and a unit on a stream of its own with "wt_frame_probe_receipt", the video units
 * around it with their media receipts ("wt_frame_probe_units"). On the multistream wire the frame-stream
 * probe is the only one the host can run, so a page that left it out would never be probed there.
 */
export function caps(c: DecodeCaps, wire: WireWish = { multistream: true }): Outgoing {
  return {
    t: 'caps',
    av1: c.av1,
    hevc: c.hevc,
    max_streams: MAX_STREAMS,
    multistream: wire.multistream,
    probe_units: true,
    wt_frame_probe_units: true,
  };
}

/**
 * The caps of the data-channel page: the wire as over WebTransport (on the multistream wire every lane's
 * units come behind the stream envelope), version 2 of the chunk wire (the repair header in every chunk, so each chunk
 * names its unit's lane) with chunk repair (the host resends asked chunks of a lane it announces), and
 * probe units answered with "dc_probe_receipt". A unit none of whose chunks came is asked for whole
 * ("dc_chunk_repair_whole", on a lane the host announces with "whole"), and a unit lost past repair, or a
 * lane gone silent, is reported as an outage hole in the key-frame request that follows
 * ("dc_outage_holes": its `hole` names the lane and the unit).
 */
export function dcCaps(c: DecodeCaps, wire: WireWish = { multistream: true }): Outgoing {
  return {
    t: 'caps',
    av1: c.av1,
    hevc: c.hevc,
    max_streams: MAX_STREAMS,
    multistream: wire.multistream,
    probe_units: true,
    dc_chunk_repair_v2: true,
    dc_chunk_repair_whole: true,
    dc_outage_holes: true,
  };
}

export function controlReady(binding: string): Outgoing {
  return { t: 'control_ready', version: 1, binding };
}

export function controlPong(binding: string, id: string): Outgoing {
  return { t: 'control_pong', binding, id };
}

export function streamSub(op: string, sids: readonly number[]): Outgoing {
  return { t: 'stream_sub', op, sids: [...sids] };
}

/** A capture source of the Mac: one of its displays or one of its windows. */
export interface StreamSource {
  kind: 'display' | 'window';
  id: number;
}

export function streamAdd(op: string, source: StreamSource): Outgoing {
  return { t: 'stream_add', op, kind: source.kind, id: source.id };
}

export function streamRemove(op: string, sid: number): Outgoing {
  return { t: 'stream_remove', op, sid };
}

export function streamSwap(op: string, sid: number, source: StreamSource): Outgoing {
  return { t: 'stream_swap', op, sid, kind: source.kind, id: source.id };
}

export interface KeyframeRequest {
  sid?: number;
  epoch?: number;
  /** Decoder generation, raised at every decoder reset. */
  dgen?: number;
  /** The last frame decoded with the generation it belongs to. */
  reference?: { dfid: number; dgen: number };
  /** The unit given up, named as its repairable lane's host knows it (the host keys recovery on it). */
  hole?: KeyHole;
}

/** A lost unit of a repairable data-channel lane: the lane's owner as announced, and the unit's wire name. */
export interface KeyHole {
  session: string;
  clock: string;
  laneInc: string;
  sourceGen: string;
  wireGen: string;
  seq: number;
}

export function requestKeyframe(r: KeyframeRequest): Outgoing {
  const m: Outgoing = { t: 'request_keyframe' };
  if (r.sid) m.sid = r.sid; // stream 0 is left out
  if (r.epoch !== undefined) m.epoch = r.epoch;
  if (r.reference) m.reference = r.reference;
  if (r.dgen !== undefined) m.dgen = r.dgen;
  if (r.hole) {
    const h = r.hole;
    m.hole = { session: h.session, clock: h.clock, lane_inc: h.laneInc, source_gen: h.sourceGen, wire_gen: h.wireGen, seq: h.seq };
  }
  return m;
}

export interface LinkReport {
  /** Host time stamp (µs) of the frame painted last. */
  pts: number;
  /** Frame id and host time stamp of the last base unit received. */
  rfid: number;
  rcts: number;
  /** Frame id of the last frame decoded. */
  dfid?: number;
  dgen?: number;
}

/** The single-stream report of stream 0, made by the shared link-feedback module. */
export function linkFeedback(r: LinkReport): Outgoing {
  const state = { isPrimary: true, recvFid: r.rfid, recvTs: r.rcts, decodedFid: r.dfid, dgen: r.dgen };
  const [m] = buildLinkFeedback({ states: new Map([[0, state]]), epochOf: () => null, negotiated: false, paintTs: r.pts });
  if (m === undefined) throw new Error('the link-feedback module made no report for stream 0');
  return m;
}

// Input, in the source frame's pixels of stream `sid` (0, the primary stream, is left out).
export interface FramePoint {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function pointerMove(p: FramePoint): Outgoing {
  return { t: 'pmove', x: p.x, y: p.y, w: p.w, h: p.h };
}

/** Motion while the pointer is locked, in host screen points. */
export function pointerMoveRel(dx: number, dy: number): Outgoing {
  return { t: 'prel', dx, dy };
}

/** Linux button codes: 272 left, 273 right, 274 middle. */
export function pointerButton(b: number, down: boolean): Outgoing {
  return { t: 'pbutton', b, s: down ? 1 : 0 };
}

/** A scroll of `v` source-frame pixels along axis 0 (vertical) or 1 (horizontal), at a point. */
export function pointerAxis(axis: 0 | 1, v: number, at: FramePoint): Outgoing {
  return { t: 'paxis', axis, v, at: { x: at.x, y: at.y, w: at.w, h: at.h } };
}

export function key(c: number, down: boolean): Outgoing {
  return { t: 'key', c, s: down ? 1 : 0 };
}

/** The modifiers held, as XKB masks (1 Shift, 4 Control, 8 Alt, 64 Logo). */
export function mods(d: number): Outgoing {
  return { t: 'mods', d };
}

export function text(t: string): Outgoing {
  return { t: 'text', text: t };
}

export function clipboard(t: string): Outgoing {
  return { t: 'clipboard', text: t };
}

/** Whether the viewer wants the host's sound; the bit rate is the host's to choose. */
export function audio(on: boolean): Outgoing {
  return { t: 'audio', on };
}

/** Whether the page as a whole can be seen; the host passes control on from a hidden controller. */
export function visible(on: boolean): Outgoing {
  return { t: 'vis', on };
}

/** Asks the host for control of its input; the answer is the next "role" message. */
export function claim(): Outgoing {
  return { t: 'claim' };
}

/**
 * The receipt of one probe unit, for the host's capacity measurement: "probe_receipt" for a unit on the
 * single-stream lane, "wt_frame_probe_receipt" for one on its own stream, "dc_probe_receipt" for one on a
 * data-channel lane. `recvUs` is whole microseconds
 * on the page's monotonic clock (only differences count).
 */
export function probeReceipt(
  tag: 'probe_receipt' | 'wt_frame_probe_receipt' | 'dc_probe_receipt',
  p: { sid: number; epoch: number; id: number; seq: number },
  recvUs: number,
): Outgoing {
  return { t: tag, sid: p.sid, epoch: p.epoch, id: p.id, seq: p.seq, recv_us: Math.max(0, Math.floor(recvUs)) };
}

export type MediaReceiptTag =
  | 'dc_media_receipt'
  | 'dc_chroma_receipt'
  | 'wt_single_media_receipt'
  | 'wt_single_chroma_receipt'
  | 'wt_frame_media_receipt'
  | 'wt_frame_chroma_receipt';

/**
 * The receipt of one whole video unit, for the host's capacity measurement: the "media" kinds for a base
 * unit (lane 0), the "chroma" kinds for a 4:4:4 enhancement unit (lane 1), "dc_" on a data-channel lane,
 * "wt_single_" on a single-stream lane, "wt_frame_" on a unit's own stream. `fid` is the frame id at the
 * start of the unit's payload; `recvUs` is whole microseconds on the page's monotonic clock, never 0 (the
 * host takes no receipt stamped 0).
 */
export function mediaReceipt(tag: MediaReceiptTag, u: { sid: number; epoch: number; fid: number }, recvUs: number): Outgoing {
  return { t: tag, sid: u.sid, epoch: u.epoch, fid: u.fid, recv_us: Math.max(1, Math.floor(recvUs)) };
}

/** A read of the host's web data ("wd"), answered by a "wd_reply" with the same id. */
export function webData(id: number, target: string): Outgoing {
  return { t: 'wd', id, method: 'GET', target };
}

export const keepAlive: Outgoing = { t: 'ka' };
export const logout: Outgoing = { t: 'logout' };

// --- What the viewer reads --------------------------------------------------

export type Incoming =
  | { t: 'auth_ok' }
  | { t: 'logout_ok' }
  | { t: 'role'; role: 'controller' | 'rider'; gen: bigint }
  | {
      t: 'ladder';
      step: number;
      maxStep: number;
      rungKbps: number;
      topKbps: number;
      codec: 'h264' | 'h265' | 'av1';
      fpsCap: number;
      ecoDefault: boolean;
    }
  | { t: 'control_cap'; version: number; binding: string; leaseMs: number }
  | { t: 'control_challenge'; binding: string; id: string }
  | { t: 'stream_ack'; op: string; ok: boolean; sids: number[]; reason: string }
  | { t: 'workspace'; streams: WorkspaceRow[] }
  | { t: 'wd_reply'; id: number; status: number; body: string }
  | { t: 'cursor'; shape: number }
  | { t: 'clipboard'; text: string }
  | { t: 'typed_paste' }
  | { t: 'rumble'; i: number; lo: number; hi: number }
  | ({ t: 'textfocus' } & TextFocus)
  | { t: 'other'; tag: string; raw: { [k: string]: JsonValue } };

/** One stream of the host's workspace: the primary (sid 0) and the streams viewers opened beside it. */
export interface WorkspaceRow {
  sid: number;
  /** Raised by every swap to another source. */
  gen: number;
  state: 'starting' | 'active' | 'paused' | 'failed' | 'stopping';
  /** Why a paused stream pauses. */
  reason?: string;
  kind: 'display' | 'window';
  id: number;
  label: string;
}

const ROW_STATES = new Set(['starting', 'active', 'paused', 'failed', 'stopping']);

function workspaceRow(v: JsonValue): WorkspaceRow | null {
  if (!isObject(v)) return null;
  const { sid, gen, state, reason, kind, id, label } = v;
  if (!uintTo(sid, 0xffffffff) || !uintTo(gen, 0xffffffff) || !isUint(id, 64)) return null;
  if (typeof state !== 'string' || !ROW_STATES.has(state)) return null;
  if ((kind !== 'display' && kind !== 'window') || typeof label !== 'string') return null;
  const row: WorkspaceRow = { sid, gen, state: state as WorkspaceRow['state'], kind, id: Number(id), label };
  if (typeof reason === 'string') row.reason = reason;
  return row;
}

/** A rectangle (x, y, w, h) as fractions of the Mac's capture display, from its top-left corner. */
export type FocusRect = readonly [number, number, number, number];

/** Where the Mac waits for typed text: its text fields and scroll areas, as display fractions. */
export interface TextFocus {
  /** The focused element takes typed text. */
  active: boolean;
  /** The front window's text fields, then the focused field when its geometry is known. */
  rects: FocusRect[];
  /** The front window's scroll and web areas. */
  scroll: FocusRect[];
  /** The focused field. */
  focused?: FocusRect;
}

/**
 * One rectangle of a "textfocus" frame: four numbers, or null where the host had no number
 * for a coordinate. Answers the rectangle, null for one with a missing coordinate (it is
 * dropped: nothing can be placed there), or undefined for a member of the wrong shape.
 */
function focusRect(v: JsonValue | undefined): FocusRect | null | undefined {
  if (!Array.isArray(v) || v.length !== 4) return undefined;
  const out: number[] = [];
  for (const c of v) {
    if (c === null) return null;
    if (typeof c !== 'number' && typeof c !== 'bigint') return undefined;
    const x = Number(c);
    if (!Number.isFinite(x)) return null;
    out.push(x);
  }
  return out as unknown as FocusRect;
}

function focusRects(v: JsonValue | undefined): FocusRect[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: FocusRect[] = [];
  for (const item of v) {
    const r = focusRect(item);
    if (r === undefined) return undefined;
    if (r !== null) out.push(r);
  }
  return out;
}

function n(v: JsonValue | undefined): number | undefined {
  return isUint(v, 64) ? Number(v) : undefined;
}

function uintTo(v: JsonValue | undefined, max: number): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= max;
}

/** Classifies one decoded control object; a known tag with bad members is an error. */
export function readMessage(o: { [k: string]: JsonValue }): { ok: true; msg: Incoming } | { ok: false; error: string } {
  const t = o.t;
  if (typeof t !== 'string') return { ok: false, error: 'control message without a "t" tag' };
  const bad = (what: string) => ({ ok: false as const, error: `"${t}" message with ${what}` });
  switch (t) {
    case 'auth_ok':
    case 'logout_ok':
      return { ok: true, msg: { t } };
    case 'role': {
      if (o.role !== 'controller' && o.role !== 'rider') return bad('an unknown role');
      if (!isUint(o.gen, 64)) return bad('a bad generation');
      return { ok: true, msg: { t, role: o.role, gen: BigInt(o.gen) } };
    }
    case 'ladder': {
      const codec = o.codec;
      if (codec !== 'h264' && codec !== 'h265' && codec !== 'av1') return bad('an unknown codec');
      const step = n(o.step);
      const maxStep = n(o.maxStep);
      const rungKbps = n(o.rungKbps);
      const topKbps = n(o.topKbps);
      const fpsCap = n(o.fpsCap);
      if (step === undefined || maxStep === undefined || rungKbps === undefined || topKbps === undefined || fpsCap === undefined) {
        return bad('a missing number');
      }
      return { ok: true, msg: { t, step, maxStep, rungKbps, topKbps, codec, fpsCap, ecoDefault: o.ecoDefault === true } };
    }
    case 'control_cap': {
      const version = n(o.version);
      const leaseMs = n(o.lease_ms);
      if (typeof o.binding !== 'string' || version === undefined || leaseMs === undefined) return bad('missing members');
      return { ok: true, msg: { t, version, binding: o.binding, leaseMs } };
    }
    case 'control_challenge':
      if (typeof o.binding !== 'string' || typeof o.id !== 'string') return bad('missing members');
      return { ok: true, msg: { t, binding: o.binding, id: o.id } };
    case 'cursor': {
      const shape = n(o.shape);
      if (shape === undefined) return bad('a bad shape');
      return { ok: true, msg: { t, shape } };
    }
    case 'clipboard':
      if (typeof o.text !== 'string') return bad('no text');
      return { ok: true, msg: { t, text: o.text } };
    case 'typed_paste':
      return { ok: true, msg: { t } };
    case 'rumble': {
      // The pad slot and the two motors' strengths (0 still to 65535 full).
      if (!uintTo(o.i, 0xff) || !uintTo(o.lo, 0xffff) || !uintTo(o.hi, 0xffff)) return bad('a bad slot or strength');
      return { ok: true, msg: { t, i: Number(o.i), lo: Number(o.lo), hi: Number(o.hi) } };
    }
    case 'textfocus': {
      if (typeof o.active !== 'boolean') return bad('no "active" flag');
      const rects = focusRects(o.rects);
      const scroll = focusRects(o.scroll);
      if (!rects || !scroll) return bad('a rectangle list that is not lists of four numbers');
      const msg: { t: 'textfocus' } & TextFocus = { t, active: o.active, rects, scroll };
      if (o.focused !== undefined) {
        const focused = focusRect(o.focused);
        if (focused === undefined) return bad('a focused rectangle that is not four numbers');
        if (focused !== null) msg.focused = focused;
      }
      return { ok: true, msg };
    }
    case 'stream_ack': {
      if (typeof o.op !== 'string' || typeof o.ok !== 'boolean' || typeof o.reason !== 'string') return bad('missing members');
      if (!Array.isArray(o.sids) || !o.sids.every((x) => uintTo(x, 0xffffffff))) return bad('a bad stream list');
      return { ok: true, msg: { t, op: o.op, ok: o.ok, sids: o.sids.map(Number), reason: o.reason } };
    }
    case 'workspace': {
      if (!Array.isArray(o.streams)) return bad('no stream list');
      const streams: WorkspaceRow[] = [];
      for (const item of o.streams) {
        const row = workspaceRow(item);
        if (!row) return bad('a bad stream row');
        streams.push(row);
      }
      return { ok: true, msg: { t, streams } };
    }
    case 'wd_reply': {
      if (!uintTo(o.id, 0xffffffff) || !uintTo(o.status, 999) || typeof o.body !== 'string') return bad('missing members');
      return { ok: true, msg: { t, id: o.id, status: o.status, body: o.body } };
    }
    default:
      return { ok: true, msg: { t: 'other', tag: t, raw: o } };
  }
}

export type ReadItem = { ok: true; msg: Incoming } | { ok: false; error: string };

/**
 * Joins the control stream's chunks into messages. A bad length breaks the
 * framing and ends the stream (`fatal`); a frame that is not a JSON object is
 * reported and skipped, since the frames after it are still in step.
 */
export class ControlReader {
  private buf = new Uint8Array(0);
  fatal: string | null = null;

  push(chunk: Uint8Array): ReadItem[] {
    if (this.fatal) return [];
    let data = chunk;
    if (this.buf.length > 0) {
      data = new Uint8Array(this.buf.length + chunk.length);
      data.set(this.buf);
      data.set(chunk, this.buf.length);
    }
    const out: ReadItem[] = [];
    let at = 0;
    while (data.length - at >= 4) {
      const len = new DataView(data.buffer, data.byteOffset + at, 4).getUint32(0);
      if (len < 1 || len > MAX_CONTROL_PAYLOAD) {
        this.fatal = `control message length ${len} out of range`;
        this.buf = new Uint8Array(0);
        return out;
      }
      if (data.length - at - 4 < len) break;
      out.push(decodePayload(data.subarray(at + 4, at + 4 + len)));
      at += 4 + len;
    }
    this.buf = data.slice(at);
    return out;
  }
}

function decodePayload(payload: Uint8Array): ReadItem {
  let text: string;
  try {
    text = dec.decode(payload);
  } catch {
    return { ok: false, error: 'control message is not UTF-8' };
  }
  const p = parseJson(text);
  if (!p.ok) return { ok: false, error: `control message is not JSON: ${p.error}` };
  if (!isObject(p.value)) return { ok: false, error: 'control message is not a JSON object' };
  return readMessage(p.value);
}

/**
 * The viewer's side of the host's liveness lease: accept the offer of
 * protocol version 1, then echo every challenge of that binding. Answers the
 * message to send, or null.
 */
export class LeaseResponder {
  private binding: string | null = null;

  answer(msg: Incoming): Outgoing | null {
    if (msg.t === 'control_cap') {
      if (msg.version !== 1) return null;
      // The host repeats its offer until it sees the answer; each gets one.
      this.binding = msg.binding;
      return controlReady(msg.binding);
    }
    if (msg.t === 'control_challenge') {
      if (this.binding === null || msg.binding !== this.binding) return null;
      if (!/^(0|[1-9][0-9]{0,19})$/.test(msg.id)) return null;
      return controlPong(msg.binding, msg.id);
    }
    return null;
  }
}
