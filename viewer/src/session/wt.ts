// One viewer session over WebTransport, reconnecting until signed out.
//
// Each attempt fetches a one-shot ticket from "wt-ticket" (bound to the
// page's resume token, so the host resumes the session after a drop), opens
// "wt?ticket=…" pinning the certificate hash of the page configuration, opens
// the control stream (the first bidirectional stream), greets the host with
// hello, caps and stream_sub, answers the liveness lease, and reads the media
// lanes: plain unidirectional lanes, or one stream per unit with tombstone
// datagrams in frame-stream mode. Unit streams are always read to their end:
// the viewer never stops one (the host would take it as a dead connection).

import {
  audio,
  caps,
  ControlReader,
  encodeFrame,
  hello,
  keepAlive,
  LeaseResponder,
  logout as logoutMessage,
  probeReceipt,
  requestKeyframe,
  type DecodeCaps,
  type Outgoing,
} from '../control/codec.js';
import { bulkFrame } from '../media/uplink.js';
import { certHashBytes, PAUSED_MESSAGE, signOut, wtTicket, wtUrl, type FetchLike, type TicketResult } from '../net/api.js';
import { ViewerStats } from '../stats/stats.js';
import { readStreamHeader, readTombstone, UnitSequencer, type StreamHeader } from '../wire/framestream.js';
import {
  KIND_KEY,
  KIND_PROBE,
  LaneReader,
  MAX_UNIT_BYTES,
  PROBE_MAX_BYTES,
  probeAccepted,
  readProbe,
  UNIT_HEAD_BYTES,
  type Unit,
} from '../wire/lane.js';
import {
  newLaneContext,
  onControlMessage,
  onLaneUnit,
  PassedOver,
  retryDelayMs,
  sentencePart,
  streamHooks,
  UNREACHABLE_REASON,
  unreachableDelayMs,
  type LaneContext,
  type LaneSink,
  type SessionHooks,
  type UplinkPort,
  type ViewerSession,
} from './shared.js';
import { MediaReceipts, WT_FRAME_RECEIPT_TAGS, WT_SINGLE_RECEIPT_TAGS } from './receipts.js';
import { StreamSet } from './streams.js';
import { VideoPipeline } from './video.js';
import { ChromaLane, rememberedSharpText } from './chroma-gl.js';
import { rewireNotice, WireChoice } from './wire.js';

export { retryDelayMs, type SessionHooks, type SessionState } from './shared.js';

/** The part of WebTransport the session uses (a fake in the tests). */
export type TransportLike = Pick<
  WebTransport,
  'ready' | 'closed' | 'close' | 'createBidirectionalStream' | 'incomingUnidirectionalStreams' | 'datagrams'
>;

export interface SessionOptions {
  hostname: string;
  port: string;
  certHash: string;
  resumeToken: string;
  decodeCaps: DecodeCaps;
  fetch: FetchLike;
  /** Opens the transport; the browser's WebTransport unless a test gives its own. */
  connect?: (url: string, options: WebTransportOptions) => TransportLike;
  /** Where each attempt connects: a LAN ticket from "wt-ticket" unless given (a remote viewer's capability). */
  entry?: () => Promise<EntryPass>;
}

/**
 * One attempt's way in: the address, the certificate hash it is pinned to and the bytes that go first on the
 * control stream (a remote viewer's proof), or why there is none.
 */
export type EntryPass =
  | { ok: true; url: string; certHash: string; first?: Uint8Array }
  | { ok: false; kind: Extract<TicketResult, { ok: false }>['kind'] };

// The tick that reports the link and gives up on gaps. The host holds a lane's
// frames once the last link report is over a second old, so a report goes out
// on every tick: even a late timer lands well inside that second.
const TICK_MS = 250;
const KEEPALIVE_IDLE_MS = 1000;
// Unit streams are reliable until the host resets them, and a reset comes with
// a tombstone; a gap this old means the tombstone datagram was lost.
const GAP_GIVE_UP_MS = 1000;
const LOGOUT_WAIT_MS = 3000;
/** A connection ended for another wire waits at most this long for what was just sent to leave. */
const REWIRE_FLUSH_MS = 250;
/** Why an attempt ended when the page itself moved to a new connection for another wire. */
const REWIRED = 'rewired';
/** The close code of a session the host refused (busy, the other media path live, a failed proof); its reason says why. */
export const REFUSED_CLOSE_CODE = 1;
/**
 * How long an ended connection waits for the host's close to say why: its streams can end a moment
 * before the close itself is seen.
 */
const CLOSE_WORDS_MS = 150;

/** What the host's close of a session says, in words for the status line; null when it gave no reason. */
export function closeWords(info: WebTransportCloseInfo | null): { text: string; refused: boolean } | null {
  const reason = sentencePart(info?.reason);
  if (!info || !reason) return null;
  if (info.closeCode === REFUSED_CLOSE_CODE) return { text: `The host refused the session: ${reason}.`, refused: true };
  return { text: `The host closed the session (${reason}).`, refused: false };
}

export class WtSession implements ViewerSession {
  readonly stats = new ViewerStats();
  readonly transport = 'WebTransport';
  readonly video: VideoPipeline;
  /** The primary stream's "Sharp text" lane. */
  readonly sharpText: ChromaLane;
  readonly streams: StreamSet;
  private wt: TransportLike | null = null;
  private writer: WritableStreamDefaultWriter<Uint8Array> | null = null;
  /** The viewer's datagrams (its microphone), once one is sent. */
  private datagrams: WritableStreamDefaultWriter<Uint8Array> | null = null;
  /** The bulk lane: the second bidirectional stream, opened by the first camera message. */
  private bulkLane: Promise<WritableStreamDefaultWriter<Uint8Array> | null> | null = null;
  readonly uplink: UplinkPort = {
    datagram: (bytes) => this.sendDatagram(bytes),
    bulk: (message) => void this.sendBulk(message),
    bulkFlow: (message) => this.sendBulk(message),
    openBulk: () => void this.lane(),
  };
  private lastSent = 0;
  private stopped = false;
  private everLive = false;
  private sequencers = new Map<string, LaneSequence>();
  private logoutOk: (() => void) | null = null;
  private wake: (() => void) | null = null;
  private soundOn = false;
  private readonly sink: LaneSink;
  /** The primary stream's video units receipted around the host's capacity trains, per lane kind. */
  private readonly singleReceipts = new MediaReceipts((m) => this.send(m), WT_SINGLE_RECEIPT_TAGS);
  private readonly frameReceipts = new MediaReceipts((m) => this.send(m), WT_FRAME_RECEIPT_TAGS);
  /** The wire each connection asks for, and whether Sharp text switched since needs another. */
  private readonly wire = new WireChoice();
  /** Ends the open connection so the next asks for the wire Sharp text needs; null while none is open. */
  private rewire: (() => void) | null = null;
  /** The newest write on the control stream, so a connection ended on purpose lets it leave first. */
  private lastWrite: Promise<unknown> = Promise.resolve();
  /** The last connection was refused by the host: it never counted as live. */
  private refused = false;

  constructor(
    private readonly opts: SessionOptions,
    canvas: HTMLCanvasElement,
    private readonly hooks: SessionHooks,
  ) {
    this.video = new VideoPipeline(canvas, this.stats, {
      requestKeyframe: (r) => this.send(requestKeyframe(r)),
      picture: (w, h) => hooks.picture(w, h),
      problem: (t) => hooks.problem(t),
      keyDecoded: () => this.reportLink(),
    });
    this.streams = new StreamSet(this.video, (m) => this.send(m), streamHooks(hooks));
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
        this.send(probeReceipt('probe_receipt', { sid: p.sid, epoch: p.epoch, id: p.probeId, seq: p.seq }, arrival * 1000));
        if (p.sid === 0) this.singleReceipts.marker(arrival);
      },
      media: (u, arrival, single) => (single ? this.singleReceipts : this.frameReceipts).unit(u, arrival),
      baseLane: (sid) => {
        if (sid === 0) this.wire.saw(this.streams.multistream);
      },
    };
  }

  /** Runs attempts until the session is signed out or stopped. */
  async run(): Promise<void> {
    // A tab that closes or navigates away closes its connection, so the host ends the session
    // at once rather than when its control lease lapses; a page brought back from the
    // back-forward cache connects again.
    const onHide = () => this.closeTransport();
    const page = typeof window !== 'undefined' ? window : null;
    page?.addEventListener('pagehide', onHide);
    try {
      await this.attempts();
    } finally {
      page?.removeEventListener('pagehide', onHide);
    }
  }

  private async attempts(): Promise<void> {
    let attempt = 0;
    while (!this.stopped) {
      attempt++;
      this.hooks.state({ kind: 'connecting', attempt });
      const ticket = await this.pass();
      if (this.stopped) return;
      let reason: string;
      // The ticket comes over HTTP: a host that refuses it is no fault of WebTransport's.
      const held = !ticket.ok && ticket.kind !== 'network';
      if (ticket.ok) {
        // Once live (the host was heard), the next attempt counts as the first reconnect; a session
        // the host refused or closed before a word never was, so the waits go on growing.
        const before = attempt;
        reason = await this.attempt(ticket, () => (attempt = 1));
        if (this.refused) attempt = before;
        if (this.stopped) return;
        // Moved on purpose to another wire: no failure, no wait; the next connection is a reconnect.
        if (reason === REWIRED) {
          attempt = 1;
          continue;
        }
      } else if (ticket.kind === 'auth') {
        this.stopped = true;
        this.streams.close();
        this.sharpText.close();
        this.hooks.state({ kind: 'signed-out', reason: 'Your sign-in has ended. Sign in again to continue.' });
        return;
      } else if (ticket.kind === 'paused') {
        // Tried again as before: the session comes back once the owner resumes access.
        reason = PAUSED_MESSAGE;
      } else if (ticket.kind === 'busy') {
        reason = 'The host is busy with other viewers.';
      } else if (ticket.kind === 'network') {
        reason = UNREACHABLE_REASON;
      } else {
        reason = 'The host could not open a session.';
      }
      // A host whose web server does not answer is down or unreachable: no fault of WebTransport's, and
      // (asked directly, not through an edge) tried again soon enough to be found as soon as it is back.
      const unreachable = !ticket.ok && ticket.kind === 'network';
      const soon = unreachable && !this.opts.entry;
      const retryInMs = soon ? unreachableDelayMs(Math.max(1, attempt)) : retryDelayMs(Math.max(1, attempt));
      this.hooks.state({ kind: 'reconnecting', attempt, reason, retryInMs, ...(held ? { held } : {}), ...(unreachable ? { unreachable } : {}) });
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

  /** Tries again at once (the reconnect button). */
  retryNow(): void {
    this.wake?.();
  }

  /** Closes the connection and tries no more; the sign-in stays. */
  stop(): void {
    this.stopped = true;
    this.closeTransport();
    this.streams.close();
    this.sharpText.close();
    this.wake?.();
  }

  /** Signs out: asks the host to end the session, then drops the cookie. */
  async logout(): Promise<void> {
    this.stopped = true;
    if (this.writer) {
      const acked = new Promise<void>((resolve) => (this.logoutOk = resolve));
      this.send(logoutMessage);
      await Promise.race([acked, new Promise((r) => setTimeout(r, LOGOUT_WAIT_MS))]);
    }
    this.closeTransport();
    await signOut(this.opts.fetch);
    this.streams.close();
    this.sharpText.close();
    this.wake?.();
    this.hooks.state({ kind: 'signed-out', reason: 'You have signed out.' });
  }

  private closeTransport(): void {
    try {
      this.wt?.close({ closeCode: 0, reason: 'viewer closed' });
    } catch {
      // already closed
    }
    this.wt = null;
    this.writer = null;
    this.datagrams = null;
    this.bulkLane = null;
  }

  private sendDatagram(bytes: Uint8Array): void {
    const wt = this.wt;
    if (!wt || !this.writer) return;
    this.datagrams ??= wt.datagrams.writable.getWriter();
    this.datagrams.write(bytes).catch(() => undefined);
  }

  /** Opened after the control stream, so the host takes it for the bulk lane; kept open for the connection. */
  private lane(): Promise<WritableStreamDefaultWriter<Uint8Array> | null> | null {
    const wt = this.wt;
    if (!wt || !this.writer) return null;
    this.bulkLane ??= wt.createBidirectionalStream().then(
      (s) => {
        void this.readBulk(s.readable.getReader());
        return s.writable.getWriter();
      },
      () => null,
    );
    return this.bulkLane;
  }

  private async sendBulk(message: Uint8Array): Promise<boolean> {
    const frame = bulkFrame(message);
    const w = await this.lane();
    if (!w) return false;
    return w.write(frame).then(
      () => true,
      () => false,
    );
  }

  /** The host's side of the lane: the files it shares. */
  private async readBulk(reader: ReadableStreamDefaultReader<Uint8Array>): Promise<void> {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        this.hooks.bulkIn?.(value);
      }
    } catch {
      // the lane ended with the connection
    }
  }

  /** Asks the host for its sound, or to stop it; a new control channel repeats the wish. */
  setSound(on: boolean): void {
    this.soundOn = on;
    this.send(audio(on));
  }

  /** A message of the person's input; dropped while no control channel is open. */
  sendInput(msg: Outgoing): void {
    this.send(msg);
  }

  private send(msg: Outgoing): void {
    const w = this.writer;
    if (!w) return;
    this.lastSent = performance.now();
    this.lastWrite = w.write(encodeFrame(msg)).catch(() => undefined);
  }

  /**
   * Sharp text was switched. The host keeps a connection's wire for its life, so when the open one's
   * does not carry what the switch now asks (chroma on the multistream wire, or other screens on the
   * single-stream one), the session moves to a new connection at once: the resume path, which asks
   * again for what the page showed, with the wire that fits. The screens opened beside the primary
   * are closed first when Sharp text comes on, since its wire cannot carry them.
   */
  private sharpTextSwitched(): void {
    const wanted = this.sharpText.wanted;
    const end = this.rewire;
    if (this.stopped || !end || !this.wire.mismatch(wanted)) return;
    this.rewire = null;
    const extras = this.streams.subscribed.filter((sid) => sid !== 0);
    if (wanted) for (const sid of extras) this.streams.remove(sid);
    this.hooks.notice?.(rewireNotice(wanted, extras.length));
    void Promise.race([this.lastWrite, new Promise((r) => setTimeout(r, REWIRE_FLUSH_MS))]).then(end);
  }

  private async pass(): Promise<EntryPass> {
    if (this.opts.entry) return this.opts.entry();
    const ticket = await wtTicket(this.opts.fetch, this.opts.resumeToken);
    if (!ticket.ok) return ticket;
    return { ok: true, url: wtUrl(this.opts.hostname, this.opts.port, ticket.ticket), certHash: this.opts.certHash };
  }

  /** One connection; answers why it ended. */
  private async attempt(pass: Extract<EntryPass, { ok: true }>, onLive: () => void): Promise<string> {
    this.refused = false;
    const hash = certHashBytes(pass.certHash);
    const options: WebTransportOptions = {};
    if (hash) options.serverCertificateHashes = [{ algorithm: 'sha-256', value: hash }];
    let wt: TransportLike;
    try {
      const url = pass.url;
      wt = this.opts.connect ? this.opts.connect(url, options) : new WebTransport(url, options);
      // Held while it opens, so stopping the session closes one that never opens.
      this.wt = wt;
      await wt.ready;
    } catch (e) {
      this.wt = null;
      return `The connection to the host failed (${sentencePart((e as Error).message) || 'no answer'}).`;
    }
    // What the host says as it closes the session, kept for whichever way the end is first seen.
    const closing = wt.closed.then(
      (info) => info,
      () => null,
    );
    if (this.stopped) {
      this.closeTransport();
      return 'stopped';
    }
    // Whatever the host sends first on a new connection, decoding restarts at a key frame.
    this.streams.expectKey();
    this.streams.multistream = false;
    this.singleReceipts.reset();
    this.frameReceipts.reset();
    const timers: ReturnType<typeof setInterval>[] = [];
    try {
      const control = await wt.createBidirectionalStream();
      this.writer = control.writable.getWriter();
      // A remote viewer's proof comes before anything else on the stream.
      if (pass.first) await this.writer.write(pass.first);
      // The wire is asked for once per connection: the single-stream one while Sharp text is wanted,
      // since the host sends the primary's chroma lane only there (a switch later that needs the
      // other wire moves the session to a new connection, `sharpTextSwitched`).
      await this.sharpText.ready.catch(() => {});
      this.send(hello({ capsPending: true }));
      this.send(caps(this.opts.decodeCaps, { multistream: this.wire.ask(this.sharpText.wanted) }));
      // A resumed session asks again for what it showed before the drop.
      this.streams.subscribeOnOpen(this.everLive);
      this.streams.greeted();
      this.send(audio(this.soundOn));
      // Chroma flows only once the page asks for it, and only where it can show 4:4:4.
      void this.sharpText.ready.then(() => this.send(this.sharpText.switchMessage()));
      this.everLive = true;
      // The backoff starts again only once the host has been heard on this connection: one it closes
      // before saying anything (an "rwt" ended straight after its upgrade) is a failure, so the waits
      // go on growing rather than the page trying twice a second for ever.
      let heard = false;
      const hostHeard = () => {
        if (heard) return;
        heard = true;
        onLive();
      };
      this.hooks.state({ kind: 'live' });
      timers.push(setInterval(() => this.tick(), TICK_MS));
      const rewired = new Promise<string>((resolve) => (this.rewire = () => resolve(REWIRED)));
      const done = Promise.race([
        rewired,
        this.readControl(control.readable, hostHeard),
        this.readUniStreams(wt, hostHeard),
        this.readDatagrams(wt, hostHeard),
        wt.closed.then(
          () => 'The host closed the session.',
          (e: Error) => `The connection was lost (${sentencePart((e as Error).message) || 'network'}).`,
        ),
      ]);
      let ended: string;
      try {
        ended = await done;
      } catch (e) {
        ended = `The session failed (${sentencePart((e as Error).message)}).`;
      }
      return ended === REWIRED ? ended : await this.hostSaid(closing, ended);
    } catch (e) {
      return await this.hostSaid(closing, `The session failed (${sentencePart((e as Error).message)}).`);
    } finally {
      for (const t of timers) clearInterval(t);
      this.rewire = null;
      this.wire.ended();
      this.closeTransport();
      this.hooks.controlLost?.();
      this.sequencers.clear();
    }
  }

  /**
   * Why the connection ended: the host's own words when its close gave any (they win over however the
   * end showed first, a stream's end or a reset), else `ended`. A refusal is noted for the backoff.
   */
  private async hostSaid(closing: Promise<WebTransportCloseInfo | null>, ended: string): Promise<string> {
    const late = new Promise<null>((resolve) => setTimeout(() => resolve(null), CLOSE_WORDS_MS));
    const said = closeWords(await Promise.race([closing, late]));
    if (!said) return ended;
    this.refused = said.refused;
    return said.text;
  }

  private tick(): void {
    const now = performance.now();
    for (const s of this.sequencers.values()) {
      if (s.gapSince !== null && now - s.gapSince > GAP_GIVE_UP_MS) {
        // A unit went missing without a tombstone: give up on it, skip the deltas that
        // needed it (a frozen picture rather than a broken one) and ask for a key: the
        // chroma lane's own when the unit was the chroma lane's (the base picture is whole).
        if (s.lane.video === 'chroma') {
          this.sink.chroma?.(s.lane.sid)?.unitLost();
          this.deliver(s, s.seq.flush(), now);
          continue;
        }
        const video = this.streams.video(s.sid);
        video?.expectKey();
        this.deliver(s, s.seq.flush(), now);
        video?.requestKey();
      }
    }
    this.sharpText.tick(now);
    this.reportLink();
    if (now - this.lastSent >= KEEPALIVE_IDLE_MS) this.send(keepAlive);
  }

  private async readControl(readable: ReadableStream<Uint8Array>, heard: () => void): Promise<string> {
    const reader = readable.getReader();
    const control = new ControlReader();
    const lease = new LeaseResponder();
    const passedOver = new PassedOver();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return 'The host ended the control channel.';
      if (value.length > 0) heard();
      for (const item of control.push(value)) {
        if (!item.ok) {
          // One bad message; the next frames are still in step.
          const said = passedOver.note(item.error);
          if (said) this.hooks.problem(said);
          continue;
        }
        if (item.msg.t === 'workspace') this.streams.workspace(item.msg.streams);
        else if (item.msg.t === 'stream_ack') this.streams.answer(item.msg);
        else if (item.msg.t === 'wd_reply') this.streams.webDataReply(item.msg);
        else onControlMessage(item.msg, lease, (m) => this.send(m), this.hooks, this.logoutOk);
      }
      if (control.fatal) return `The host sent a broken control message (${control.fatal}).`;
    }
  }

  private async readUniStreams(wt: TransportLike, heard: () => void): Promise<string> {
    const streams = wt.incomingUnidirectionalStreams.getReader();
    for (;;) {
      const { value, done } = await streams.read();
      if (done) return 'The host stopped sending.';
      heard();
      void this.readUni(value as ReadableStream<Uint8Array>);
    }
  }

  private async readDatagrams(wt: TransportLike, heard: () => void): Promise<string> {
    const reader = wt.datagrams.readable.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return new Promise<string>(() => undefined); // datagrams end with the session
      heard();
      const t = readTombstone(value as Uint8Array);
      if (!t?.ok) continue;
      // A tombstone can overtake the lane's first unit: it makes the lane's sequencer too.
      const s = this.sequence(t.tombstone.lane, t.tombstone.sid ?? 0, t.tombstone.epoch ?? 0);
      this.deliver(s, s.seq.tombstone(t.tombstone.seqs), performance.now());
    }
  }

  private laneKey(lane: number, sid: number, epoch: number): string {
    return `${lane}/${sid}/${epoch}`;
  }

  /** One incoming unidirectional stream, read to its end whatever it holds. */
  private async readUni(stream: ReadableStream<Uint8Array>): Promise<void> {
    const reader = stream.getReader();
    let head: StreamHeader | null = null;
    let headBuf = new Uint8Array(0);
    const lane = new LaneReader();
    const ctx = newLaneContext(true);
    let body: Uint8Array[] = [];
    let bodyBytes = 0;
    let useless = false;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        let chunk = value;
        if (!head) {
          const joined = new Uint8Array(headBuf.length + chunk.length);
          joined.set(headBuf);
          joined.set(chunk, headBuf.length);
          const r = readStreamHeader(joined);
          if (r === 'short') {
            headBuf = joined;
            continue;
          }
          if (!r.ok) {
            useless = true;
            head = { type: 'plain' };
            continue;
          }
          head = r.header;
          chunk = joined.subarray(r.size);
        }
        if (useless) continue;
        if (head.type === 'probe') {
          // A capacity probe on its own stream: each unit is answered as it completes.
          const now = performance.now();
          for (const u of lane.push(chunk)) this.onFrameProbe(u, now);
          if (lane.pending > UNIT_HEAD_BYTES + PROBE_MAX_BYTES) useless = true; // no probe is this large
          continue;
        }
        if (head.type === 'plain') {
          const now = performance.now();
          for (const u of lane.push(chunk)) this.onUnit(u, now, ctx);
        } else if (bodyBytes + chunk.length > MAX_UNIT_BYTES + UNIT_HEAD_BYTES) {
          useless = true; // larger than any unit: read on to the end, keep nothing
          body = [];
        } else {
          body.push(chunk.slice());
          bodyBytes += chunk.length;
        }
      }
    } catch {
      return; // reset by the host: the unit was superseded
    }
    if (head?.type !== 'unit' || useless) return;
    const whole = new Uint8Array(bodyBytes);
    let at = 0;
    for (const c of body) {
      whole.set(c, at);
      at += c.length;
    }
    body = [];
    const units = new LaneReader().push(whole);
    const unit = units[0];
    if (!unit) return;
    if (head.multistream) {
      this.streams.multistream = true;
      unit.epoch = head.epoch;
    }
    // Units behind a missing one are handed on when it comes: their receipts name when they came.
    unit.receivedAt = performance.now();
    const s = this.sequence(head.lane, head.sid, head.epoch);
    const delivered = s.seq.add(head.seq, unit);
    this.deliver(s, delivered, performance.now());
    // On frame streams the host holds the deltas after a key until this page
    // reports the key received: report at once rather than at the next tick,
    // or a picture already playing stands still for up to a tick whenever a
    // key comes (another viewer joining, a recovery).
    if (delivered.some((u) => u.kind === KIND_KEY)) this.reportLink();
  }

  private reportLink(): void {
    for (const m of this.streams.linkReports(this.video.lastPaintedTsUs)) this.send(m);
  }

  private onFrameProbe(u: Unit, arrival: number): void {
    if (u.kind !== KIND_PROBE) return;
    const r = readProbe(u.payload);
    // Receipts on frame streams always name stream 0.
    if (!r.ok || !probeAccepted({ ...r.probe, sid: 0 }, 0)) return;
    const p = r.probe;
    this.send(probeReceipt('wt_frame_probe_receipt', { sid: 0, epoch: p.epoch, id: p.probeId, seq: p.seq }, arrival * 1000));
    this.frameReceipts.marker(arrival);
  }

  private sequence(lane: number, sid: number, epoch: number): LaneSequence {
    const key = this.laneKey(lane, sid, epoch);
    let s = this.sequencers.get(key);
    if (!s) {
      s = { seq: new UnitSequencer<Unit>(), gapSince: null, lane: newLaneContext(false), sid };
      this.sequencers.set(key, s);
    }
    return s;
  }

  /** Hands released units on, and notes when the lane started waiting for a missing one. */
  private deliver(s: LaneSequence, units: Unit[], now: number): void {
    for (const u of units) this.onUnit(u, now, s.lane);
    if (s.seq.waiting === 0) s.gapSince = null;
    else s.gapSince ??= now;
  }

  private onUnit(u: Unit, arrival: number, lane: LaneContext): void {
    onLaneUnit(u, arrival, lane, this.sink);
  }
}

interface LaneSequence {
  seq: UnitSequencer<Unit>;
  /** The stream whose units it orders. */
  sid: number;
  /** When the lane began waiting for a missing unit; null while nothing is missing. */
  gapSince: number | null;
  lane: LaneContext;
}
