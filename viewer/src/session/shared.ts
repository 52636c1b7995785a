// What the WebTransport and the WebRTC sessions share: the states and hooks the
// page sees, the backoff, what the host's control messages do, and how a
// lane's units (in order) reach the picture, the sound and the receipts.

import { audioInitProblem, KIND_AUDIO_PACKET, readAudioPacket } from '../audio/lane.js';
import type { Incoming, LeaseResponder, Outgoing, TextFocus, WorkspaceRow } from '../control/codec.js';
import type { ViewerStats } from '../stats/stats.js';
import {
  isMediaKind,
  KIND_INIT,
  KIND_MASK,
  KIND_PROBE,
  parseInit,
  probeAccepted,
  readMediaHead,
  readProbe,
  type Probe,
  type Unit,
} from '../wire/lane.js';
import { dictationFrame, type DictationFrame } from '../media/dictation.js';
import type { ReceiptLane, ReceivedUnit } from './receipts.js';
import type { StreamHooks, StreamSet } from './streams.js';
import type { VideoPipeline } from './video.js';
import type { ChromaLane } from './chroma-gl.js';

export type SessionState =
  | { kind: 'connecting'; attempt: number }
  | { kind: 'live' }
  /**
   * `held`: the host answered but holds the session back (paused, busy): no fault of the transport's.
   * `unreachable`: the host itself could not be reached (its web server refused or never answered), so no
   * transport could have done better.
   */
  | { kind: 'reconnecting'; attempt: number; reason: string; retryInMs: number; held?: boolean; unreachable?: boolean }
  | { kind: 'signed-out'; reason: string }
  /**
   * Another viewer took the session over (the host's "session_end", reason "superseded"): the page connects
   * again only when the person asks (`retryNow`), once.
   */
  | { kind: 'taken-over'; reason: string };

export interface SessionHooks {
  state(s: SessionState): void;
  /** The host's bytes on the bulk lane (files it shares), as they come. */
  bulkIn?(bytes: Uint8Array): void;
  role(role: 'controller' | 'rider'): void;
  ladder(text: string): void;
  problem(text: string): void;
  picture(width: number, height: number): void;
  /** The Mac's pointer shape number. */
  cursor?(shape: number): void;
  /** The Mac's clipboard text. */
  clipboard?(text: string): void;
  /** Where the Mac waits for typed text, whenever that changes. */
  textFocus?(focus: TextFocus): void;
  /** The host cannot paste for this session: pasting is to type the text. */
  typedPaste?(): void;
  /** A game on the Mac shakes the pad in slot `i` (motor strengths 0 to 65535). */
  rumble?(r: { i: number; lo: number; hi: number }): void;
  /** Something the person should know that is no fault (the session moving to a new connection on purpose). */
  notice?(text: string): void;
  /** The control channel closed: nothing sent now reaches the host. */
  controlLost?(): void;
  /** One Opus packet of the host's sound. */
  sound?(opus: Uint8Array): void;
  /** A canvas for stream `sid`, opened beside the primary; null when the page shows no more. */
  streamCanvas?(sid: number): HTMLCanvasElement | null;
  /** Stream `sid` is no longer shown: its canvas can go. */
  streamClosed?(sid: number): void;
  /** The host's streams, whenever they change. */
  workspace?(rows: WorkspaceRow[]): void;
  /** Whether streams can be opened beside the primary now. */
  streamsOffered?(on: boolean): void;
  /** A stream request the host refused, with the host's reason code. */
  streamRefused?(what: 'add' | 'remove' | 'swap' | 'subscribe', reason: string): void;
  /** The host's answer to a web-data read (the Screens panel's source list). */
  webData?(reply: { id: number; status: number; body: string }): void;
  /** The host's "camcaps": the camera codecs it decodes, best first, and whether it takes a microphone. */
  camcaps?(caps: HostCamcaps): void;
  /** A "dictation" frame: the host's helper listening, its results, its end. */
  dictation?(frame: DictationFrame): void;
}

/** The stream set's view of the page's hooks. */
export function streamHooks(hooks: SessionHooks): StreamHooks {
  return {
    canvas: (sid) => hooks.streamCanvas?.(sid) ?? null,
    closed: (sid) => hooks.streamClosed?.(sid),
    workspace: (rows) => hooks.workspace?.(rows),
    wire: (on) => hooks.streamsOffered?.(on),
    refused: (what, reason) => hooks.streamRefused?.(what, reason),
    webData: (reply) => hooks.webData?.(reply),
    problem: (text) => hooks.problem(text),
  };
}

/** What the viewer page drives, whichever transport carries the session. */
export interface ViewerSession {
  readonly stats: ViewerStats;
  /** The transport's name for the statistics overlay. */
  readonly transport: string;
  run(): Promise<void>;
  retryNow(): void;
  logout(): Promise<void>;
  /** Ends the session's connection without signing out (the page moves to another transport); run() returns. */
  stop?(): void;
  setSound(on: boolean): void;
  sendInput(msg: Outgoing): void;
  /** Extra lines for the statistics overlay (counts of what the transport refused or lost). */
  statsLines?(): string[];
  /** The streams it shows, and the requests that open and close them. */
  readonly streams?: StreamSet;
  /** Where the viewer's microphone and camera go; none before the session is open. */
  readonly uplink?: UplinkPort;
  /** The primary stream's 4:4:4 chroma lane ("Sharp text"). */
  readonly sharpText?: ChromaLane;
}

/** The session's ways to the host for the viewer's microphone and camera. */
export interface UplinkPort {
  /** One unreliable message (a microphone datagram); dropped while none can be sent. */
  datagram(bytes: Uint8Array): void;
  /** One bulk-lane message (camera configuration or frame), framed on the session's second stream. */
  bulk(message: Uint8Array): void;
  /** The same, settled once the lane took it (a file's chunks wait for room); false when it is gone. */
  bulkFlow(message: Uint8Array): Promise<boolean>;
  /** Opens the bulk lane ahead of any message, so files the host shares can come. */
  openBulk(): void;
}

/** What a host's "camcaps" says it takes from this viewer. */
export interface HostCamcaps {
  /** The camera codec tags, in the host's order; non-text entries are dropped. */
  codecs: string[];
  /** False only when the host says it has no virtual microphone ("mic": false). */
  mic: boolean;
}

/** A "camcaps" message read, or null when it is not one. */
export function readCamcaps(msg: Incoming): HostCamcaps | null {
  if (msg.t !== 'other' || msg.tag !== 'camcaps') return null;
  const codecs = msg.raw['codecs'];
  return {
    codecs: Array.isArray(codecs) ? codecs.filter((c): c is string => typeof c === 'string') : [],
    mic: msg.raw['mic'] !== false,
  };
}

/** What the page says when another viewer took its session over. */
export const TAKEN_OVER_TEXT = 'Another viewer took this session over.';

/** Why the host ended a session, as the page says it. */
export interface SessionEnd {
  takenOver: boolean;
  text: string;
}

/**
 * The host's "session_end" notice, read: `takenOver` when another viewer took the session over ("superseded"),
 * with the words the page says; null when the message is not one (or names no reason).
 */
export function readSessionEnd(msg: Incoming): SessionEnd | null {
  if (msg.t !== 'other' || msg.tag !== 'session_end') return null;
  const reason = msg.raw['reason'];
  if (typeof reason !== 'string' || reason === '') return null;
  if (reason === 'superseded') return { takenOver: true, text: TAKEN_OVER_TEXT };
  return { takenOver: false, text: `The host ended the session (${sentencePart(reason)}).` };
}

/** A browser's error text set inside one of our sentences: no closing full stop of its own. */
export function sentencePart(text: string | undefined): string {
  return (text ?? '').trim().replace(/\.+$/, '');
}

/**
 * The host's control messages one connection could not read (not JSON, no tag, a known tag with a
 * field out of range): each is passed over and the next ones read on, as the frames stay in step.
 * The first of a connection is said in words; the rest are counted, so a flood says it once.
 */
export class PassedOver {
  /** Passed over on this connection. */
  count = 0;

  /** One message passed over: the words for the first of the connection, else null. */
  note(error: string): string | null {
    this.count++;
    if (this.count > 1) return null;
    return `The host sent a message this page cannot read (${sentencePart(error)}); it was passed over and the session goes on.`;
  }
}

/** Backoff between attempts: 0.5 s doubling to 8 s. */
export function retryDelayMs(attempt: number): number {
  return Math.min(8000, 500 * 2 ** Math.max(0, attempt - 1));
}

/** What the page says when the host's web server does not answer at all. */
export const UNREACHABLE_REASON = 'The host cannot be reached.';

/**
 * The wait before trying a host that could not be reached: the backoff, but never over 2 s. Such a try is one
 * HTTP request that a stopped host's machine refuses at once (one that never answers waits out its own
 * timeout), and a host started again is then found within 2 s rather than a full backoff step later.
 */
export const UNREACHABLE_WAIT_MAX_MS = 2000;
export function unreachableDelayMs(attempt: number): number {
  return Math.min(UNREACHABLE_WAIT_MAX_MS, retryDelayMs(attempt));
}

/** The status line while the page waits to connect again: "Picture lost, reconnecting in 2 s…". */
export function reconnectingText(reason: string, retryInMs: number): string {
  const seconds = Math.ceil(retryInMs / 1000);
  // A reason that already says the page reconnects is not said twice.
  if (reason.endsWith(', reconnecting.')) return `${reason.slice(0, -1)} in ${seconds} s…`;
  return `${reason} Reconnecting in ${seconds} s…`;
}

/** A connection that stays up this long starts the waits between attempts afresh. */
export const STEADY_MS = 10_000;

/**
 * The waits between a session's attempts. A connection counts as a success only once it stayed up STEADY_MS:
 * a host that ends every connection soon after it opens (a flood of notices that it gave up a lane, say) is
 * tried again ever more slowly, not twice a second.
 */
export class Backoff {
  private count = 0;
  private liveAt: number | null = null;

  /** A new attempt begins; answers its number since the last steady connection. */
  begin(): number {
    return ++this.count;
  }

  /** The attempt's connection is up. */
  live(now: number): void {
    this.liveAt = now;
  }

  /** The attempt ended: the wait before the next one. */
  ended(now: number): number {
    if (this.liveAt !== null && now - this.liveAt >= STEADY_MS) this.count = 1;
    this.liveAt = null;
    return retryDelayMs(Math.max(1, this.count));
  }

  /**
   * The attempt's connection was ended by the page itself, for another wire: no failure, so the next
   * attempt has the number this one had (or the first, after a steady connection) and no wait.
   */
  rewired(now: number): void {
    if (this.liveAt !== null && now - this.liveAt >= STEADY_MS) this.count = 1;
    this.liveAt = null;
    this.count = Math.max(0, this.count - 1);
  }

  /** The attempt number the last wait was for. */
  get attempt(): number {
    return this.count;
  }
}

/** One control message from the host: the lease answered, the rest handed to the page. */
export function onControlMessage(
  msg: Incoming,
  lease: LeaseResponder,
  send: (m: Outgoing) => void,
  hooks: SessionHooks,
  logoutOk: (() => void) | null,
): void {
  const answer = lease.answer(msg);
  if (answer) send(answer);
  switch (msg.t) {
    case 'role':
      hooks.role(msg.role);
      break;
    case 'ladder':
      hooks.ladder(`${msg.codec.toUpperCase()} · step ${msg.step}/${msg.maxStep} · ${msg.rungKbps} kbit/s`);
      break;
    case 'logout_ok':
      logoutOk?.();
      break;
    case 'cursor':
      hooks.cursor?.(msg.shape);
      break;
    case 'clipboard':
      hooks.clipboard?.(msg.text);
      break;
    case 'typed_paste':
      hooks.typedPaste?.();
      break;
    case 'rumble':
      hooks.rumble?.(msg);
      break;
    case 'textfocus':
      hooks.textFocus?.(msg);
      break;
    default: {
      if (msg.t === 'other' && msg.tag === 'dictation') {
        const frame = dictationFrame(msg.raw);
        if (frame) hooks.dictation?.(frame);
        break;
      }
      const caps = readCamcaps(msg);
      if (caps) hooks.camcaps?.(caps);
      break;
    }
  }
}

export interface LaneContext {
  /** Whether the lane's INIT has arrived. */
  known: boolean;
  /** Unknown until the lane's INIT arrives: a base video lane, of stream `sid`. */
  isBase: boolean;
  sid: number;
  /** The stream epoch the lane's INIT named (0 before it). */
  epoch: number;
  /** A video lane's kind once its INIT has arrived: the base picture or its 4:4:4 chroma; null otherwise. */
  video: ReceiptLane | null;
  /** The host's sound (Opus packets), once its INIT has arrived. */
  sound: boolean;
  /** A single-stream lane (all its units on one stream), not units on streams of their own. */
  single: boolean;
  /** Units that came before the INIT, with their arrival times. */
  early: Array<{ unit: Unit; arrival: number }>;
}

export function newLaneContext(single: boolean): LaneContext {
  return { known: false, isBase: false, sid: 0, epoch: 0, video: null, sound: false, single, early: [] };
}

/** Units of a lane kept while its INIT is still on its way (a few frames at most in practice). */
const MAX_EARLY_UNITS = 64;

export interface LaneSink {
  /** Stream `sid`'s picture, or null for a stream this page does not show. */
  video(sid: number): VideoPipeline | null;
  sound?(opus: Uint8Array): void;
  /** A probe unit of a base lane, of the lane's own stream, accepted for a receipt. */
  probe(p: Probe, arrival: number): void;
  /**
   * A whole video unit of a base or chroma lane, for the capacity receipts: `single` on a lane of units
   * on one stream, not on streams of their own.
   */
  media?(u: ReceivedUnit, arrival: number, single: boolean): void;
  /** Stream `sid`'s 4:4:4 chroma lane, or null where the page shows none (only the primary's is shown). */
  chroma?(sid: number): ChromaLane | null;
  /** Stream `sid`'s base lane began (its INIT came): the connection's wire is known from here on. */
  baseLane?(sid: number): void;
}

/**
 * One unit of a lane, in order. The lane's INIT says what the lane is; the
 * base lanes of the streams the page shows are shown, and the primary's
 * 4:4:4 chroma lane goes over its picture. An INIT that cannot be read leaves
 * the lane unshown, and the chroma lane says why while it shows nothing.
 */
export function onLaneUnit(u: Unit, arrival: number, lane: LaneContext, sink: LaneSink): void {
  if (u.kind === KIND_INIT) {
    const r = parseInit(u.payload);
    lane.known = true;
    lane.isBase = r.ok && !r.init.audio && r.init.role === 'base';
    lane.sid = r.ok && !r.init.audio ? r.init.sid : 0;
    lane.epoch = r.ok && !r.init.audio ? r.init.epoch : 0;
    lane.video = r.ok && !r.init.audio && (r.init.role === 'base' || r.init.role === 'chroma') ? r.init.role : null;
    lane.sound = r.ok && r.init.audio && audioInitProblem(r.init) === null;
    if (r.ok && !r.init.audio && lane.isBase) {
      sink.baseLane?.(lane.sid);
      sink.video(lane.sid)?.init(r.init);
    }
    if (r.ok && !r.init.audio && r.init.role === 'chroma') sink.chroma?.(lane.sid)?.onInit(u.payload);
    if (!r.ok) sink.chroma?.(0)?.onBadInit(u.payload, r.error);
    // Units whose streams overtook the INIT's, in their order.
    const early = lane.early;
    lane.early = [];
    for (const e of early) onLaneUnit(e.unit, e.arrival, lane, sink);
    return;
  }
  if (!lane.known) {
    // Held until the INIT says what the lane is; a lane that never sends one keeps only its newest units.
    lane.early.push({ unit: u, arrival });
    if (lane.early.length > MAX_EARLY_UNITS) lane.early.shift();
    return;
  }
  if (lane.sound) {
    const p = u.kind === KIND_AUDIO_PACKET ? readAudioPacket(u.payload) : null;
    if (p?.ok && p.packet) sink.sound?.(p.packet.data);
    return;
  }
  if (lane.isBase && lane.single && u.kind === KIND_PROBE) {
    // Each stream's base lane carries its own probes (the data channels' lanes, every stream's, once
    // multistream is latched); a probe naming another stream is not this lane's to answer.
    const r = readProbe(u.payload);
    if (r.ok && probeAccepted(r.probe, lane.sid)) sink.probe(r.probe, arrival);
    return;
  }
  if (lane.video !== null && isMediaKind(u.kind) && sink.media) {
    const h = readMediaHead(u.payload);
    // The unit's own epoch (its envelope or stream header) where it has one, else its lane's.
    const epoch = u.epoch ?? lane.epoch;
    if (h.ok) sink.media({ lane: lane.video, sid: lane.sid, epoch, fid: h.head.fid }, u.receivedAt ?? arrival, lane.single);
  }
  if (lane.video === 'chroma' && isMediaKind(u.kind)) {
    sink.chroma?.(lane.sid)?.onUnit(u.kind, u.payload);
    return;
  }
  if (!lane.isBase || u.kind === KIND_MASK || u.kind === KIND_PROBE) return;
  sink.video(lane.sid)?.unit(u.kind, u.payload, arrival, u.wireName);
}
