// One viewer session over WebRTC data channels, reconnecting until signed out.
//
// Each attempt makes a fresh peer connection and opens the three channels the
// host accepts before the offer is made: "control" and "bulk" (ordered,
// reliable) and "feedback" (unordered, no retransmits). The offer goes to
// "webrtc/offer" whole, with every ICE candidate in it, and the host answers
// once, complete; nothing is trickled. Then:
//
// - "control" is a byte stream of frames [u32 BE length][JSON]; the host cuts
//   what it writes into messages of up to 16,384 bytes, so a frame may span
//   messages and a message may hold several frames. Each frame the page sends
//   is one message (5 to 65,540 bytes), never an empty one.
// - "feedback" carries one JSON message per data-channel message, unframed:
//   link feedback, probe and media receipts and key-frame requests.
// - the host opens one "video-N" channel per lane (audio too). A partially
//   reliable lane is unordered and carries one chunk per message (chunks.ts);
//   units come back whole, are put in sequence order and reach the picture or
//   the sound. On a lane the host announced as repairable ("dc_repair_lane"),
//   a unit still missing chunks a moment after its first one came is asked for
//   again ("dc_repair", repair.ts) and waited for a little longer, and so is a
//   unit none of whose chunks came (asked for whole, on a lane announced with
//   "whole"); a unit lost past that, or one the host will not resend, is
//   dropped whole and costs a key-frame request that names it as an outage
//   hole. A base lane that was streaming and goes silent reports the unit it
//   waits for as a hole too, once per silence (outage.ts). A reliable lane (the host's TAVRIC_RTC_PARTIAL=0) is an
//   ordered byte pipe of lane frames without chunk heads.
//
// - the host's sound is the connection's Opus track: the offer asks to
//   receive audio only, and the track lands in `soundStream`, which the page
//   plays while the person has the sound on (the "audio" wish on "control"
//   starts and stops the host's packets).
//
// A failed or closed peer connection, or a closed control channel, ends the
// attempt; the next one starts over with a fresh offer. So does a host that
// stops answering what the page sends while its web server refuses the page
// (liveness.ts): the host is gone, which the browser's own checks would take
// some 15 s to say.

import {
  audio,
  ControlReader,
  dcCaps,
  encodeFrame,
  hello,
  keepAlive,
  LeaseResponder,
  logout as logoutMessage,
  probeReceipt,
  requestKeyframe,
  type DecodeCaps,
  type KeyHole,
  type Outgoing,
} from '../control/codec.js';
import { bulkFrame } from '../media/uplink.js';
import { postOffer, sessionInfo, signOut, type FetchLike } from '../net/api.js';
import { ViewerStats } from '../stats/stats.js';
import { CHUNK_V2_HEAD_BYTES, ChunkReassembler, CHUNKS_V2_PROTOCOL, DEFAULT_LIFETIME_MS, openUnit } from '../wire/chunks.js';
import { UnitSequencer } from '../wire/framestream.js';
import { LaneReader, type Unit } from '../wire/lane.js';
import type { JsonValue } from '../wire/json.js';
import {
  newLaneContext,
  onControlMessage,
  onLaneUnit,
  PassedOver,
  Backoff,
  readSessionEnd,
  type SessionEnd,
  sentencePart,
  streamHooks,
  UNREACHABLE_REASON,
  UNREACHABLE_WAIT_MAX_MS,
  type LaneContext,
  type LaneSink,
  type SessionHooks,
  type UplinkPort,
  type ViewerSession,
} from './shared.js';
import { HostWatch } from './liveness.js';
import { SilenceWatch } from './outage.js';
import { PacedChannel } from './paced_channel.js';
import { shapeNativeTransceiver } from './native-offer.js';
import { DC_RECEIPT_TAGS, MediaReceipts } from './receipts.js';
import {
  absentOfLane,
  gapOfLane,
  readLaneGivenUp,
  readMediaLane,
  readRepairLane,
  readRepairResult,
  repairAsk,
  staleOwner,
  supersedes,
  wholeAsk,
  type MediaLane,
  type RepairLane,
} from './repair.js';
import { StreamSet } from './streams.js';
import { VideoPipeline } from './video.js';
import { ChromaLane, rememberedSharpText } from './chroma-gl.js';
import { rewireNotice, WireChoice } from './wire.js';
import {
  MAX_SEQ_AHEAD,
  MIN_LIFETIME_MS,
  REPAIR_ASK_MAX_MS,
  REPAIR_ASK_MIN_MS,
  REPAIR_GIVE_UP_SHARE,
  REPAIR_HOLD_MIN_MS,
  type RtcCounters,
  type RtcLane,
  wireGenOf,
} from './rtc_lane.js';

export type { RtcCounters } from './rtc_lane.js';

export interface RtcSessionOptions {
  decodeCaps: DecodeCaps;
  fetch: FetchLike;
  /** Makes the peer connection; the browser's own unless a test gives one. */
  peer?: (config: RTCConfiguration) => RTCPeerConnection;
  /**
   * The native RTP video path: the offer goes to "webrtc/offer?native" with a
   * receive-only video transceiver, and the host's H.264 track is handed here
   * (the data-channel lanes then carry no picture).
   */
  native?: NativeVideoSink;
}

export interface NativeVideoSink {
  /** The connection's video track, on each new connection. */
  track(track: MediaStreamTrack): void;
  /** A host presentation-receipt message ("native_present_*"). */
  presentation?(raw: { [k: string]: JsonValue }): void;
  /** The offer as posted, once per connection. */
  offer?(sdp: string): void;
}

const TICK_MS = 250;
const KEEPALIVE_IDLE_MS = 1000;
const LOGOUT_WAIT_MS = 3000;
/** A connection ended for another wire lets what was just sent leave for this long first. */
const REWIRE_FLUSH_MS = 250;
/** The offer waits this long for ICE gathering; it then goes with the candidates found so far. */
const ICE_WAIT_MS = 5000;
/** From the answer to the control channel's opening. */
const OPEN_WAIT_MS = 15000;
/** What one control message carries at most, unless a single frame is larger (up to 65,540 bytes). */
const BATCH_BYTES = 16384;

const enc = new TextEncoder();

/**
 * `unreachable`: the host itself could not be reached (its web server refused the page). `takenOver`: another
 * viewer took the session over; the page waits for the person before it connects again.
 */
type Ended =
  | { signedOut: true; reason: string }
  | { signedOut: false; reason: string; unreachable?: boolean; takenOver?: boolean };

export class RtcSession implements ViewerSession {
  readonly stats = new ViewerStats();
  readonly transport: string = 'WebRTC data channels';
  readonly video: VideoPipeline;
  /** The primary stream's "Sharp text" lane. */
  readonly sharpText: ChromaLane;
  readonly streams: StreamSet;
  readonly counters: RtcCounters = {
    units: 0,
    lost: 0,
    refused: 0,
    badUnits: 0,
    duplicates: 0,
    keyRequests: 0,
    repairAsks: 0,
    repaired: 0,
    repairRefused: 0,
    wholeAsks: 0,
    silences: 0,
    lanesGivenUp: 0,
    staleOwner: 0,
    passedOver: 0,
  };
  private pc: RTCPeerConnection | null = null;
  /** The current attempt's peer connection (its statistics), none between attempts. */
  get peer(): RTCPeerConnection | null {
    return this.pc;
  }
  private control: RTCDataChannel | null = null;
  private feedback: RTCDataChannel | null = null;
  private bulk: RTCDataChannel | null = null;
  /** The bulk channel's sends that wait for room (a file's chunks), in order. */
  private bulkPaced: PacedChannel | null = null;
  /** The microphone's datagrams on "feedback", the camera's messages framed on "bulk". */
  readonly uplink: UplinkPort = {
    datagram: (bytes) => this.sendOn(this.feedback, bytes),
    bulk: (message) => this.sendOn(this.bulk, bulkFrame(message)),
    bulkFlow: (message) => this.bulkPaced?.send(bulkFrame(message)) ?? Promise.resolve(false),
    openBulk: () => undefined,
  };
  private lanes = new Map<RTCDataChannel, RtcLane>();
  /** The current connection's repairable lanes, by channel label (the latest announcement of each). */
  private repairLanes = new Map<string, RepairLane>();
  /** The current connection's "dc_media_lane" notices, by channel label (the latest of each): whose source it carries. */
  private mediaLanes = new Map<string, MediaLane>();
  private lastSent = 0;
  private stopped = false;
  private everLive = false;
  private soundOn = false;
  /** The host's sound: the current connection's audio track (one stream across attempts). */
  readonly soundStream: MediaStream | null = typeof MediaStream === 'function' ? new MediaStream() : null;
  private logoutOk: (() => void) | null = null;
  private wake: (() => void) | null = null;
  private endAttempt: ((reason: string) => void) | null = null;
  /** The waits between attempts (a connection ended soon after it opened keeps them growing). */
  readonly backoff = new Backoff();
  /** The host already gave up a lane of this attempt: the notices after the first end nothing more. */
  private givenUp = false;
  private outbox: Uint8Array[] = [];
  private outBytes = 0;
  private flushQueued = false;
  private readonly sink: LaneSink;
  /** The primary stream's video units receipted around the host's capacity trains. */
  private readonly receipts = new MediaReceipts((m) => this.sendFeedback(m), DC_RECEIPT_TAGS);
  /** The wire each connection asks for, and whether Sharp text switched since needs another. */
  private readonly wire = new WireChoice();
  /** The open connection was ended on purpose, for another wire: no failure, no wait. */
  private rewiring = false;
  /** The open connection greeted the host (its wire is asked for): Sharp text may move it to another. */
  private greeted = false;
  /** Whether the open connection's host still answers what the page sends; none between attempts. */
  private hostWatch: HostWatch | null = null;
  /** The open connection ended because its host is gone (its web server refused the page). */
  private hostGone = false;
  /** The host's "session_end" on the open connection: why it ends the session. */
  private sessionEnd: SessionEnd | null = null;

  constructor(
    private readonly opts: RtcSessionOptions,
    canvas: HTMLCanvasElement,
    private readonly hooks: SessionHooks,
  ) {
    this.video = new VideoPipeline(canvas, this.stats, {
      requestKeyframe: (r) => this.sendFeedback(requestKeyframe(r)),
      picture: (w, h) => hooks.picture(w, h),
      problem: (t) => hooks.problem(t),
      keyDecoded: () => this.reportLink(),
    });
    this.streams = new StreamSet(this.video, (m) => this.send(m), streamHooks(hooks), (m) => this.sendFeedback(m));
    this.sharpText = new ChromaLane(
      {
        send: (m) => this.send(m),
        paint: (fid, source, w, h) => this.video.overpaint(fid, source, w, h),
        tap: (on) => {
          this.video.tap = on ? (fid, frame) => this.sharpText.base(fid, frame) : null;
        },
        switched: () => this.sharpTextSwitched(),
      },
      undefined,
      rememberedSharpText(),
    );
    this.sink = {
      video: (sid) => this.streams.video(sid),
      chroma: (sid) => (sid === 0 ? this.sharpText : null),
      sound: (opus) => hooks.sound?.(opus),
      probe: (p, arrival) => {
        this.sendFeedback(probeReceipt('dc_probe_receipt', { sid: p.sid, epoch: p.epoch, id: p.probeId, seq: p.seq }, arrival * 1000));
        if (p.sid === 0) this.receipts.marker(arrival);
      },
      media: (u, arrival) => this.receipts.unit(u, arrival),
      baseLane: (sid) => {
        if (sid === 0) this.wire.saw(this.streams.multistream);
      },
    };
  }

  /** Runs attempts until the session is signed out or stopped. */
  async run(): Promise<void> {
    // A tab that closes or navigates away closes its connection, so the host ends the session
    // at once rather than when the connection's checks fail seconds later; a page brought back
    // from the back-forward cache connects again.
    const onHide = () => {
      this.endAttempt?.('The page was closed.');
      this.closePeer();
    };
    const page = typeof window !== 'undefined' ? window : null;
    page?.addEventListener('pagehide', onHide);
    try {
      await this.attempts();
    } finally {
      page?.removeEventListener('pagehide', onHide);
    }
  }

  private async attempts(): Promise<void> {
    const backoff = this.backoff;
    let rewired = false;
    while (!this.stopped) {
      const attempt = backoff.begin();
      // A connection made for another wire is a reconnect, though it costs none of the waits.
      this.hooks.state({ kind: 'connecting', attempt: rewired ? Math.max(2, attempt) : attempt });
      const ended = await this.attempt(() => backoff.live(performance.now()));
      if (this.stopped) return;
      rewired = this.rewiring;
      this.rewiring = false;
      if (rewired && !ended.signedOut) {
        backoff.rewired(performance.now());
        continue;
      }
      if (!ended.signedOut && ended.takenOver) {
        // Connecting again would take the session back from the other viewer, which would take it back in
        // turn: the page stays put until the person asks for it (`retryNow`), and then connects once.
        backoff.rewired(performance.now());
        this.hooks.state({ kind: 'taken-over', reason: ended.reason });
        await new Promise<void>((resolve) => (this.wake = resolve));
        this.wake = null;
        continue;
      }
      if (ended.signedOut) {
        this.stopped = true;
        this.streams.close();
        this.sharpText.close();
        this.hooks.state({ kind: 'signed-out', reason: ended.reason });
        return;
      }
      const waited = backoff.ended(performance.now());
      // A host that cannot be reached is tried again soon enough to find it once it is back.
      const unreachable = ended.unreachable === true;
      const retryInMs = unreachable ? Math.min(UNREACHABLE_WAIT_MAX_MS, waited) : waited;
      this.hooks.state({ kind: 'reconnecting', attempt: backoff.attempt, reason: ended.reason, retryInMs, ...(unreachable ? { unreachable } : {}) });
      await new Promise<void>((resolve) => {
        const t = setTimeout(resolve, retryInMs);
        this.wake = () => {
          clearTimeout(t);
          resolve();
        };
      });
      this.wake = null;
    }
  }

  /** Tries again at once (the reconnect button; the take-back one once the session was taken over). */
  retryNow(): void {
    this.wake?.();
  }

  /** Closes the connection and tries no more; the sign-in stays. */
  stop(): void {
    this.stopped = true;
    this.endAttempt?.('stopped');
    this.closePeer();
    this.streams.close();
    this.sharpText.close();
    this.wake?.();
  }

  /** Signs out: asks the host to end the session, then drops the cookie. */
  async logout(): Promise<void> {
    this.stopped = true;
    if (this.control?.readyState === 'open') {
      const acked = new Promise<void>((resolve) => (this.logoutOk = resolve));
      this.send(logoutMessage);
      await Promise.race([acked, new Promise((r) => setTimeout(r, LOGOUT_WAIT_MS))]);
    }
    this.endAttempt?.('signed out');
    this.closePeer();
    await signOut(this.opts.fetch);
    this.streams.close();
    this.sharpText.close();
    this.wake?.();
    this.hooks.state({ kind: 'signed-out', reason: 'You have signed out.' });
  }

  /** Asks the host for its sound, or to stop it; a new control channel repeats the wish. */
  setSound(on: boolean): void {
    this.soundOn = on;
    this.send(audio(on));
  }

  /** A presentation-receipt message on "control"; false while no control channel is open. */
  sendPresentation(msg: Outgoing): boolean {
    const c = this.control;
    if (!c || c.readyState !== 'open') return false;
    this.send(msg);
    return true;
  }

  /** A message of the person's input; dropped while no control channel is open. */
  sendInput(msg: Outgoing): void {
    this.send(msg);
  }

  statsLines(): string[] {
    const c = this.counters;
    return [
      `units ${c.units} · lost ${c.lost} · refused ${c.refused + c.badUnits} · repeated ${c.duplicates}`,
      `repaired ${c.repaired} of ${c.repairAsks + c.wholeAsks} asked (${c.wholeAsks} whole) · declined ${c.repairRefused}`,
      `key frames asked after a loss ${c.keyRequests} · silences reported ${c.silences}`,
      `pictures lost and reconnected ${c.lanesGivenUp}`,
      `host messages passed over ${c.passedOver}`,
    ];
  }

  /**
   * Frames sent in one turn of the event loop leave as one message (at most BATCH_BYTES, or one
   * larger frame alone): the host reads "control" as a byte stream, and queues at most 128 unread
   * messages before it drops the connection, so fewer messages are safer under bursts of input.
   */
  private send(msg: Outgoing): void {
    const c = this.control;
    if (!c || c.readyState !== 'open') return;
    this.lastSent = performance.now();
    const f = encodeFrame(msg);
    if (this.outBytes > 0 && this.outBytes + f.length > BATCH_BYTES) this.flush();
    this.outbox.push(f);
    this.outBytes += f.length;
    if (!this.flushQueued) {
      this.flushQueued = true;
      queueMicrotask(() => this.flush());
    }
  }

  private flush(): void {
    this.flushQueued = false;
    if (this.outBytes === 0) return;
    const bytes = new Uint8Array(this.outBytes);
    let at = 0;
    for (const f of this.outbox) {
      bytes.set(f, at);
      at += f.length;
    }
    this.outbox = [];
    this.outBytes = 0;
    const c = this.control;
    if (!c || c.readyState !== 'open') return;
    try {
      c.send(bytes);
      this.hostWatch?.sent(performance.now());
    } catch {
      // closing: the attempt ends on the channel's close
    }
  }

  /** One JSON message on "feedback"; on "control" while "feedback" is not open. */
  private sendFeedback(msg: Outgoing): void {
    const f = this.feedback;
    if (!f || f.readyState !== 'open') {
      this.send(msg);
      return;
    }
    try {
      f.send(enc.encode(JSON.stringify(msg)));
      this.hostWatch?.sent(performance.now());
    } catch {
      // closing
    }
  }

  private sendOn(channel: RTCDataChannel | null, bytes: Uint8Array): void {
    if (!channel || channel.readyState !== 'open') return;
    try {
      channel.send(new Uint8Array(bytes));
      this.hostWatch?.sent(performance.now());
    } catch {
      // closing
    }
  }

  private closePeer(): void {
    for (const ch of [this.control, this.feedback]) {
      if (ch) ch.onmessage = ch.onclose = null;
    }
    try {
      this.pc?.close();
    } catch {
      // already closed
    }
    this.pc = null;
    this.control = null;
    this.feedback = null;
    this.bulk = null;
    // Closing the connection fires no close on its channels: the waiting sends are told here.
    this.bulkPaced?.close();
    this.bulkPaced = null;
    this.outbox = [];
    this.outBytes = 0;
  }

  /**
   * Sharp text was switched. The host keeps a connection's wire for its life, so when the open one's
   * does not carry what the switch now asks (chroma on the multistream wire, or other screens on the
   * single-stream one), the session moves to a new connection at once, with a fresh offer whose
   * greeting asks again for what the page showed, on the wire that fits. The screens opened beside
   * the primary are closed first when Sharp text comes on, since its wire cannot carry them.
   */
  private sharpTextSwitched(): void {
    const wanted = this.sharpText.wanted;
    const end = this.endAttempt;
    if (this.stopped || !this.greeted || !end || !this.wire.mismatch(wanted)) return;
    this.greeted = false;
    const extras = this.streams.subscribed.filter((sid) => sid !== 0);
    if (wanted) for (const sid of extras) this.streams.remove(sid);
    this.hooks.notice?.(rewireNotice(wanted, extras.length));
    this.rewiring = true;
    // What was just sent (the switch, the screens closed) leaves with this turn's message first.
    this.flush();
    setTimeout(() => end('Sharp text moved the session to a new connection.'), REWIRE_FLUSH_MS);
  }

  /** One connection; answers why it ended. */
  private async attempt(onLive: () => void): Promise<Ended> {
    let pc: RTCPeerConnection;
    try {
      const config: RTCConfiguration = { iceServers: [] };
      pc = this.opts.peer ? this.opts.peer(config) : new RTCPeerConnection(config);
    } catch (e) {
      return { signedOut: false, reason: `This browser could not start a WebRTC connection (${sentencePart((e as Error).message)}).` };
    }
    this.pc = pc;
    const timers: ReturnType<typeof setInterval>[] = [];
    let endNow!: (reason: string) => void;
    const ended = new Promise<string>((resolve) => (endNow = resolve));
    this.endAttempt = endNow;
    this.givenUp = false;
    this.hostGone = false;
    this.sessionEnd = null;
    this.hostWatch = new HostWatch(
      pc,
      async () => {
        const r = await sessionInfo(this.opts.fetch);
        return !('error' in r && r.error === 'network');
      },
      () => {
        this.hostGone = true;
        endNow(UNREACHABLE_REASON);
      },
    );
    try {
      // The host takes these three, in this mode, before anything else; no other label.
      const control = pc.createDataChannel('control', { ordered: true });
      const bulk = pc.createDataChannel('bulk', { ordered: true });
      bulk.binaryType = 'arraybuffer';
      bulk.onmessage = (ev: MessageEvent<ArrayBuffer>) => this.hooks.bulkIn?.(new Uint8Array(ev.data));
      this.bulk = bulk;
      const paced = new PacedChannel(bulk);
      bulk.onclose = () => paced.close();
      this.bulkPaced?.close();
      this.bulkPaced = paced;
      const feedback = pc.createDataChannel('feedback', { ordered: false, maxRetransmits: 0 });
      control.binaryType = 'arraybuffer';
      feedback.binaryType = 'arraybuffer';
      this.control = control;
      this.feedback = feedback;
      pc.ondatachannel = (ev) => this.onLane(ev.channel);
      // The host's sound comes as RTP on the connection's audio track; nothing is sent back.
      pc.addTransceiver('audio', { direction: 'recvonly' });
      const native = this.opts.native;
      if (native) {
        const video = pc.addTransceiver('video', { direction: 'recvonly' });
        const receiver = (globalThis as { RTCRtpReceiver?: { getCapabilities?(kind: string): RTCRtpCapabilities | null } }).RTCRtpReceiver;
        shapeNativeTransceiver(video, receiver?.getCapabilities?.('video') ?? null);
      }
      pc.ontrack = (ev) => {
        if (ev.track.kind === 'audio') this.useSoundTrack(ev.track);
        else if (ev.track.kind === 'video') native?.track(ev.track);
      };
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'failed') endNow('The connection to the host failed.');
        else if (pc.connectionState === 'closed') endNow('The connection to the host was closed.');
      };

      await pc.setLocalDescription(await pc.createOffer());
      await this.gathered(pc);
      if (this.stopped) return { signedOut: false, reason: 'stopped' };
      const sdp = pc.localDescription?.sdp;
      if (!sdp) return { signedOut: false, reason: 'This browser made no WebRTC offer.' };
      native?.offer?.(sdp);
      const r = await postOffer(this.opts.fetch, sdp, native ? 'webrtc/offer?native' : 'webrtc/offer');
      if (this.stopped) return { signedOut: false, reason: 'stopped' };
      if (!r.ok) {
        switch (r.kind) {
          case 'auth':
            return { signedOut: true, reason: 'Your sign-in has ended. Sign in again to continue.' };
          case 'too_large':
            return { signedOut: false, reason: `The host refused the offer as too large (${sentencePart(r.text)}).` };
          case 'refused':
          case 'failed':
            return { signedOut: false, reason: `The host could not start a session (${sentencePart(r.text) || 'no reason given'}).` };
          case 'network':
            return { signedOut: false, reason: UNREACHABLE_REASON, unreachable: true };
          default:
            return { signedOut: false, reason: `The host gave an answer this page does not understand (${r.text}).` };
        }
      }
      await pc.setRemoteDescription({ type: 'answer', sdp: r.answer });

      const opened = await Promise.race([
        new Promise<string | null>((resolve) => {
          if (control.readyState === 'open') resolve(null);
          control.onopen = () => resolve(null);
        }),
        ended,
        new Promise<string>((resolve) => setTimeout(() => resolve('The host did not open the session in time.'), OPEN_WAIT_MS)),
      ]);
      if (opened !== null) return { signedOut: false, reason: opened };

      const reader = new ControlReader();
      const lease = new LeaseResponder();
      const passedOver = new PassedOver();
      control.onmessage = (ev) => {
        if (!(ev.data instanceof ArrayBuffer)) return;
        for (const item of reader.push(new Uint8Array(ev.data))) {
          if (!item.ok) {
            // One bad message; the next frames are still in step.
            this.counters.passedOver++;
            const said = passedOver.note(item.error);
            if (said) this.hooks.problem(said);
            continue;
          }
          const sessionEnd = readSessionEnd(item.msg);
          if (sessionEnd) {
            this.onSessionEnd(sessionEnd, endNow);
            continue;
          }
          if (item.msg.t === 'other') this.onRepairMessage(item.msg.raw);
          if (item.msg.t === 'other' && item.msg.tag.startsWith('native_present_')) {
            this.opts.native?.presentation?.(item.msg.raw);
            continue;
          }
          if (item.msg.t === 'workspace') this.streams.workspace(item.msg.streams);
          else if (item.msg.t === 'stream_ack') this.streams.answer(item.msg);
          else if (item.msg.t === 'wd_reply') this.streams.webDataReply(item.msg);
          else onControlMessage(item.msg, lease, (m) => this.send(m), this.hooks, this.logoutOk);
        }
        if (reader.fatal) endNow(`The host sent a broken control message (${reader.fatal}).`);
      };
      control.onclose = () => endNow('The host ended the control channel.');

      // Whatever the host sends first on a new connection, decoding restarts at a key frame.
      this.streams.expectKey();
      this.streams.multistream = false;
      this.receipts.reset();
      // The wire is asked for once per connection: the single-stream one while Sharp text is wanted,
      // since the host sends the primary's chroma lane only there (a switch later that needs the
      // other wire moves the session to a new connection, `sharpTextSwitched`).
      await this.sharpText.ready.catch(() => {});
      this.send(hello({ capsPending: true }));
      this.send(dcCaps(this.opts.decodeCaps, { multistream: this.wire.ask(this.sharpText.wanted) }));
      this.streams.subscribeOnOpen(this.everLive);
      this.streams.greeted();
      this.send(audio(this.soundOn));
      // Chroma flows only once the page asks for it, and only where it can show 4:4:4.
      void this.sharpText.ready.then(() => this.send(this.sharpText.switchMessage()));
      this.everLive = true;
      onLive();
      this.hooks.state({ kind: 'live' });
      this.greeted = true;
      timers.push(setInterval(() => this.tick(), TICK_MS));
      const reason = await ended;
      // The host's own words for why it ended the session win over how the connection then went.
      const told = this.endTold();
      if (told?.takenOver) return { signedOut: false, reason: told.text, takenOver: true };
      if (told) return { signedOut: false, reason: told.text };
      return { signedOut: false, reason, ...(this.hostGone ? { unreachable: true } : {}) };
    } catch (e) {
      return { signedOut: false, reason: `The WebRTC session failed (${sentencePart((e as Error).message)}).` };
    } finally {
      for (const t of timers) clearInterval(t);
      this.hostWatch?.stop();
      this.hostWatch = null;
      this.endAttempt = null;
      this.greeted = false;
      this.wire.ended();
      this.closePeer();
      for (const lane of this.lanes.values()) lane.channel.onmessage = lane.channel.onclose = null;
      this.lanes.clear();
      this.repairLanes.clear();
      this.mediaLanes.clear();
      this.hooks.controlLost?.();
    }
  }

  /** The new connection's audio track replaces the last one's in `soundStream`. */
  private useSoundTrack(track: MediaStreamTrack): void {
    const stream = this.soundStream;
    if (!stream) return;
    for (const old of stream.getAudioTracks()) if (old !== track) stream.removeTrack(old);
    if (!stream.getAudioTracks().includes(track)) stream.addTrack(track);
  }

  /** Resolves when ICE gathering is complete, or after ICE_WAIT_MS with what it found. */
  private gathered(pc: RTCPeerConnection): Promise<void> {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise<void>((resolve) => {
      const t = setTimeout(resolve, ICE_WAIT_MS);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState !== 'complete') return;
        clearTimeout(t);
        resolve();
      });
    });
  }

  /** A channel the host opened: its media lanes are "video-N"; anything else is left alone. */
  private onLane(channel: RTCDataChannel): void {
    if (!/^video-[0-9]+$/.test(channel.label)) return;
    channel.binaryType = 'arraybuffer';
    const partial = !channel.ordered;
    // A unit is given up once the host would no longer resend its chunks; with a lifetime of 0 (no
    // resends at all) its chunks still need a moment to arrive, so the page waits a little anyway.
    const lifetimeMs = Math.max(MIN_LIFETIME_MS, channel.maxPacketLifeTime ?? DEFAULT_LIFETIME_MS);
    const repairAfterMs = Math.min(REPAIR_ASK_MAX_MS, Math.max(REPAIR_ASK_MIN_MS, lifetimeMs / 4));
    const lane: RtcLane = {
      channel,
      chunks: partial ? new ChunkReassembler({ v2: channel.protocol === CHUNKS_V2_PROTOCOL, lifetimeMs }) : null,
      pipe: partial ? null : new LaneReader(),
      seq: new UnitSequencer<Unit>(),
      lifetimeMs,
      repairAfterMs,
      repairHoldMs: Math.max(REPAIR_HOLD_MIN_MS, lifetimeMs * REPAIR_GIVE_UP_SHARE - repairAfterMs),
      gapSince: null,
      highest: -1,
      ctx: newLaneContext(true),
      dead: false,
      wireGen: null,
      silence: new SilenceWatch(lifetimeMs),
    };
    this.lanes.set(channel, lane);
    channel.onmessage = (ev) => {
      if (ev.data instanceof ArrayBuffer) this.onLaneMessage(lane, new Uint8Array(ev.data));
      else this.counters.refused++;
    };
    channel.onclose = () => this.onLaneClosed(lane);
  }

  /** A lane of a label whose picture the host says another channel carries now. */
  private stale(lane: RtcLane): boolean {
    return staleOwner(this.mediaLanes.get(lane.channel.label), lane.channel.id);
  }

  private onLaneMessage(lane: RtcLane, bytes: Uint8Array): void {
    if (lane.dead) return;
    // What the previous owner of the lane still sends is not the picture's: it would be decoded against the
    // new owner's key, and its losses would ask for keys the picture does not need.
    if (this.stale(lane)) {
      this.counters.staleOwner++;
      return;
    }
    const now = performance.now();
    if (lane.pipe) {
      for (const u of lane.pipe.push(bytes)) {
        this.counters.units++;
        onLaneUnit(u, now, lane.ctx, this.sink);
      }
      if (lane.pipe.error) {
        // The byte pipe lost its framing: nothing after this point can be read.
        lane.dead = true;
        this.counters.badUnits++;
        if (lane.ctx.isBase) this.keyAfterLoss(lane);
      }
      return;
    }
    const r = lane.chunks!;
    lane.silence.note(now);
    if (lane.channel.protocol === CHUNKS_V2_PROTOCOL && bytes.length >= CHUNK_V2_HEAD_BYTES) lane.wireGen = wireGenOf(bytes);
    const before = r.stats.malformed + r.stats.inconsistent + r.stats.overflow;
    const dupes = r.stats.duplicates;
    for (const whole of r.push(bytes, now)) {
      const o = openUnit(whole.bytes);
      if (!o.ok) {
        this.counters.badUnits++;
        this.lost(lane, [whole.seq], now);
        continue;
      }
      this.counters.units++;
      if (o.envelope) {
        this.streams.multistream = true;
        o.unit.epoch = o.envelope.epoch;
      }
      // Units behind a missing one are handed on when it comes: their receipts name when they came.
      o.unit.receivedAt = now;
      if (whole.repaired) this.counters.repaired++;
      lane.highest = Math.max(lane.highest, whole.seq);
      // A unit the picture skips (its decoder fell behind) is named in the key request it costs.
      const name = this.holeOf(lane, whole.seq);
      if (name) o.unit.wireName = name;
      this.deliver(lane, lane.seq.add(whole.seq, o.unit), now);
    }
    this.counters.refused += r.stats.malformed + r.stats.inconsistent + r.stats.overflow - before;
    this.counters.duplicates += r.stats.duplicates - dupes;
    this.askRepairs(lane, now);
  }

  /** The host's "session_end" on the open connection, if it came (set by the control channel's handler). */
  private endTold(): SessionEnd | null {
    return this.sessionEnd;
  }

  /**
   * The host ends the session and says why. Taken over by another viewer: the connection ends at once, before
   * the host's close, so nothing of it is mistaken for a drop to reconnect after. Any other reason: the host
   * closes the connection itself, and the page reconnects as after any end, saying the host's reason.
   */
  private onSessionEnd(told: SessionEnd, endNow: (reason: string) => void): void {
    if (this.sessionEnd) return;
    this.sessionEnd = told;
    if (told.takenOver) endNow(told.text);
  }

  /**
   * "dc_repair_lane", "dc_repair_result", "dc_media_lane" and the host's giving up on a lane ("dc_recovery_exhausted",
   * "dc_key_undeliverable") from the host; other messages are not this module's. A picture the host can no longer
   * recover would stay frozen on this connection: the attempt ends and the page connects again.
   */
  private onRepairMessage(raw: Parameters<typeof readRepairLane>[0]): void {
    const givenUp = readLaneGivenUp(raw);
    if (givenUp) {
      if (this.givenUp) return;
      this.givenUp = true;
      this.counters.lanesGivenUp++;
      this.endAttempt?.(givenUp);
      return;
    }
    const media = readMediaLane(raw);
    if (media) {
      if (supersedes(this.mediaLanes.get(media.label), media)) this.mediaLanes.set(media.label, media);
      return;
    }
    const announced = readRepairLane(raw);
    if (announced) {
      this.repairLanes.set(announced.label, announced);
      return;
    }
    const result = readRepairResult(raw);
    if (!result || result.accepted) return;
    // Not resent: the unit is given up now rather than at the end of its hold.
    this.counters.repairRefused++;
    const now = performance.now();
    for (const lane of this.lanes.values()) {
      if (this.repairLanes.get(lane.channel.label)?.laneInc !== result.laneInc) continue;
      if (lane.chunks?.giveUp(result.seq, now)) this.lost(lane, [result.seq], now);
    }
  }

  /**
   * Asks the host again for the missing chunks of the lane's units that have waited long enough, and, on a
   * lane it repairs whole, for the units none of whose chunks came.
   */
  private askRepairs(lane: RtcLane, now: number): void {
    const announced = this.repairLanes.get(lane.channel.label);
    if (!lane.chunks || !announced || announced.chunkVersion !== 2) return;
    for (const gap of lane.chunks.repairGaps(now, lane.repairAfterMs, lane.repairHoldMs)) {
      // A unit of an earlier incarnation of the lane is not the announced lane's to repair.
      if (!gapOfLane(announced, gap)) continue;
      this.counters.repairAsks++;
      this.send(repairAsk(announced, gap));
    }
    if (!announced.whole) return;
    for (const absent of lane.chunks.absentUnits(now, lane.repairAfterMs, lane.repairHoldMs)) {
      // Not this lane's to ask (another incarnation): it is given up at the end of its hold.
      if (!absentOfLane(announced, absent)) continue;
      this.counters.wholeAsks++;
      this.send(wholeAsk(announced, absent));
    }
  }

  /** A lane the host closed (or reset) ends that stream's units; a base lane's next INIT and key resume it. */
  private onLaneClosed(lane: RtcLane): void {
    this.lanes.delete(lane.channel);
    lane.channel.onmessage = lane.channel.onclose = null;
    // A previous owner going away ends nothing of the picture its successor carries.
    if (lane.ctx.isBase && !this.stale(lane)) this.streams.video(lane.ctx.sid)?.expectKey();
  }

  private deliver(lane: RtcLane, units: Unit[], now: number): void {
    for (const u of units) onLaneUnit(u, now, lane.ctx, this.sink);
    if (lane.seq.waiting === 0) lane.gapSince = null;
    else lane.gapSince ??= now;
  }

  /** Units of a lane that will never come whole: the lane moves past them at the cost of a key frame. */
  private lost(lane: RtcLane, seqs: number[], now: number): void {
    this.counters.lost += seqs.length;
    // A unit the lane already moved past (a later KEY started the picture afresh) costs nothing more: asking
    // for a key then would throw away the picture that key began, and the host sees no damage to repair.
    const ahead = seqs.filter((s) => !lane.seq.passed(s));
    if (ahead.length === 0) return;
    // The key is asked for before the deltas behind the gap are handed on (and skipped).
    if (lane.ctx.isBase || !lane.ctx.known) this.keyAfterLoss(lane, ahead[0]);
    else this.chromaLost(lane);
    // Only sequence numbers near the lane's are marked: a host sending far-off numbers would
    // otherwise grow the marks without bound. A real unit beyond is given up by the gap timer.
    const near = ahead.filter((s) => s <= lane.highest + MAX_SEQ_AHEAD);
    this.deliver(lane, lane.seq.tombstone(near), now);
  }

  /**
   * The lane's stream (the primary's while the lane has not said which) skips to a key frame it asks for.
   * On a lane the host announced as repairable the request names the lost unit (`seq`, or the lane's
   * first unit past the last whole one): the host's recovery answers a named loss.
   */
  private keyAfterLoss(lane: RtcLane, seq?: number): void {
    const video = lane.ctx.known ? this.streams.video(lane.ctx.sid) : this.video;
    if (!video) return;
    video.expectKey();
    video.requestKey(this.holeOf(lane, seq ?? lane.highest + 1));
    this.counters.keyRequests++;
  }

  /**
   * A streaming lane went silent: the host hears of the unit the lane waits for as an outage hole. Nothing
   * is known lost yet, so the picture goes on with what comes next; a key the request brings is taken.
   */
  private reportSilence(lane: RtcLane): void {
    const newest = lane.chunks?.newestSeq;
    if (newest === null || newest === undefined) return;
    const hole = this.holeOf(lane, newest + 1);
    if (!hole) return;
    const video = lane.ctx.known ? this.streams.video(lane.ctx.sid) : this.video;
    if (!video) return;
    this.counters.silences++;
    video.reportHole(hole);
  }

  private holeOf(lane: RtcLane, seq: number): KeyHole | undefined {
    const announced = this.repairLanes.get(lane.channel.label);
    if (!announced || lane.wireGen === null || seq < 0 || seq > 0xffffffff) return undefined;
    const { session, clock, laneInc, sourceGen } = announced;
    return { session, clock, laneInc, sourceGen, wireGen: lane.wireGen, seq };
  }

  private tick(): void {
    const now = performance.now();
    for (const lane of this.lanes.values()) {
      // A stale owner's units are dropped as they come: none of its gaps is the picture's.
      if (this.stale(lane)) continue;
      if (lane.chunks) {
        this.askRepairs(lane, now);
        const gone = lane.chunks.expire(now);
        if (gone.length > 0) this.lost(lane, gone, now);
      }
      // Units behind one that is being repaired wait for it as long as it is held.
      const waitMs = lane.lifetimeMs + (lane.chunks && lane.chunks.repairing > 0 ? lane.repairHoldMs : 0);
      if (lane.gapSince !== null && now - lane.gapSince > waitMs) {
        // A unit none of whose chunks came (one the reassembler did not track): given up as it gives up a
        // partial one, named by the number the lane waits for.
        this.counters.lost++;
        if (lane.ctx.isBase || !lane.ctx.known) this.keyAfterLoss(lane, lane.seq.expected ?? undefined);
        else this.chromaLost(lane);
        this.deliver(lane, lane.seq.flush(), now);
      }
      if (lane.chunks && (lane.ctx.isBase || !lane.ctx.known) && lane.silence.due(now)) this.reportSilence(lane);
    }
    this.sharpText.tick(now);
    this.reportLink();
    if (now - this.lastSent >= KEEPALIVE_IDLE_MS) this.send(keepAlive);
    // A host gone quiet is asked after over HTTP: refused, it is gone and the attempt ends now; answered,
    // the quiet is something else (a stall, a slow link) and the connection goes on.
    this.hostWatch?.tick();
  }

  /**
   * A unit of a chroma lane is lost: its own key is asked for (the base picture is whole and needs
   * none). Without this the chroma decoder would take the next delta against a picture it never
   * had, and on a still screen, where nothing follows, the lost key would never be asked for again.
   */
  private chromaLost(lane: RtcLane): void {
    if (lane.ctx.video === 'chroma') this.sink.chroma?.(lane.ctx.sid)?.unitLost();
  }

  private reportLink(): void {
    for (const m of this.streams.linkReports(this.video.lastPaintedTsUs)) this.sendFeedback(m);
  }
}
