// The streams a session shows: the primary (stream 0, the session's own
// picture) and the streams the person opened beside it. Each has its own
// decoder and canvas; the host's "workspace" message lists what exists, and
// "stream_ack" answers each request. Opening a stream is two steps: the host
// adds it ("stream_add", answered with its sid), then the page subscribes to
// it ("stream_sub" with every sid it shows), and only then do its lanes come.
// Closing is the reverse: the page stops subscribing, then removes it. The
// list of shown streams is sent again when a control channel opens again.

import {
  buildLinkFeedback,
  type LinkFeedbackMessage,
} from '../../shared/link_reports.js';
import {
  requestKeyframe,
  streamAdd,
  streamRemove,
  streamSub,
  streamSwap,
  webData,
  type Outgoing,
  type StreamSource,
  type WorkspaceRow,
  MAX_STREAMS,
} from '../control/codec.js';
import { ViewerStats } from '../stats/stats.js';
import { VideoPipeline } from './video.js';

/** What the page gives the streams: a canvas per opened stream, and the answers to show. */
/** A subscription the host refused for its rate goes again after this long (the host refills 2 a second). */
const RESUBSCRIBE_MS = 700;

export interface StreamHooks {
  /** A canvas for stream `sid`, or null when the page shows no more streams. */
  canvas?(sid: number): HTMLCanvasElement | null;
  /** Stream `sid`'s canvas is no longer used. */
  closed?(sid: number): void;
  /** The host's list of streams, whenever it changes. */
  workspace?(rows: WorkspaceRow[]): void;
  /** Whether streams can be opened beside the primary (the host latched the multistream wire). */
  wire?(multistream: boolean): void;
  /** A request the host refused: its reason code, as the host gives it. */
  refused?(what: 'add' | 'remove' | 'swap' | 'subscribe', reason: string): void;
  /** The host's answer to a web-data read this page sent. */
  webData?(reply: { id: number; status: number; body: string }): void;
  problem(text: string): void;
}

interface Opened {
  video: VideoPipeline;
  stats: ViewerStats;
}

type Pending = { what: 'add' } | { what: 'remove'; sid: number } | { what: 'swap'; sid: number } | { what: 'subscribe' };

export class StreamSet {
  private readonly opened = new Map<number, Opened>();
  /** The streams this page asks the host for, the primary first. */
  private shown: number[] = [0];
  private nextOp = 2; // "workspace-1" is the first subscription of the session
  private readonly pending = new Map<string, Pending>();
  private latched = false;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private chosen: StreamSource | null = null;
  rows: WorkspaceRow[] = [];

  constructor(
    readonly primary: VideoPipeline,
    private readonly send: (m: Outgoing) => void,
    private readonly hooks: StreamHooks,
    /** Where key-frame requests go (the data-channel page's "feedback" channel); `send` otherwise. */
    private readonly sendFeedback: (m: Outgoing) => void = send,
  ) {}

  /** Whether the host's units name their stream and lane epoch (the multistream wire is latched). */
  get multistream(): boolean {
    return this.latched;
  }

  set multistream(on: boolean) {
    if (on === this.latched) return;
    this.latched = on;
    this.hooks.wire?.(on);
  }

  /** The list to subscribe to on a new control channel. */
  get subscribed(): readonly number[] {
    return this.shown;
  }

  /**
   * A control channel opened: the page asks for the streams it shows, booked like every later
   * subscription, so a refusal of it is handled (and said) as theirs are. The session's first is
   * "workspace-1"; on a channel opened again (`resumed`) it is "resume-" and the time in ms.
   */
  subscribeOnOpen(resumed: boolean, now: number = Date.now()): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    const op = resumed ? `resume-${now}` : 'workspace-1';
    this.book(op, { what: 'subscribe' });
    this.send(streamSub(op, this.shown));
  }

  /** Stream `sid`'s pipeline: made when its lane's INIT comes, for a stream this page shows. */
  video(sid: number): VideoPipeline | null {
    if (sid === 0) return this.primary;
    const held = this.opened.get(sid);
    if (held) return held.video;
    if (!this.shown.includes(sid)) return null;
    const canvas = this.hooks.canvas?.(sid) ?? null;
    if (!canvas) return null;
    const stats = new ViewerStats();
    const video = new VideoPipeline(canvas, stats, {
      requestKeyframe: (r) => this.sendFeedback(requestKeyframe(r)),
      picture: () => undefined,
      problem: (t) => this.hooks.problem(t),
    });
    video.primary = false;
    this.opened.set(sid, { video, stats });
    return video;
  }

  /** Every pipeline, the primary's first. */
  *pipelines(): Iterable<VideoPipeline> {
    yield this.primary;
    for (const o of this.opened.values()) yield o.video;
  }

  /** The screen the person chose before the session, for the first greeting; none for the main display. */
  choose(source: StreamSource | null): void {
    this.chosen = source;
  }

  /** The greeting went out on a control channel: the chosen screen, once, is the first stream request. */
  greeted(): void {
    const chosen = this.chosen;
    this.chosen = null;
    if (chosen) this.add(chosen);
  }

  /** Asks the host to open `source` beside the primary. False when the page shows all it can. */
  add(source: StreamSource): boolean {
    if (this.shown.length >= MAX_STREAMS) return false;
    this.send(streamAdd(this.op({ what: 'add' }), source));
    return true;
  }

  /** Stops showing stream `sid`, then asks the host to close it. */
  remove(sid: number): void {
    if (sid === 0) return;
    this.unshow(sid);
    this.send(streamRemove(this.op({ what: 'remove', sid }), sid));
  }

  /** Asks the host to show `source` on stream `sid` instead (the stream keeps its sid and lane). */
  swap(sid: number, source: StreamSource): void {
    this.send(streamSwap(this.op({ what: 'swap', sid }), sid, source));
  }

  /** Reads the host's web data; the answer comes to the `webData` hook with the same id. */
  readWebData(id: number, target: string): void {
    if (!this.closed) this.send(webData(id, target));
  }

  /** A "wd_reply" from the host. */
  webDataReply(reply: { id: number; status: number; body: string }): void {
    if (!this.closed) this.hooks.webData?.(reply);
  }

  /** The host's answer to one of this page's requests; false for an answer to none of them. */
  answer(ack: { op: string; ok: boolean; sids: number[]; reason: string }): boolean {
    const p = this.pending.get(ack.op);
    if (!p) return false;
    this.pending.delete(ack.op);
    if (!ack.ok) {
      if (ack.reason === 'rate_limited' && p.what === 'subscribe') {
        // The host takes a few stream requests a second: the list goes again shortly.
        this.resubscribeSoon();
        return true;
      }
      if (ack.reason === 'rate_limited' && p.what === 'remove') {
        const sid = p.sid;
        setTimeout(() => {
          if (!this.closed) this.send(streamRemove(this.op({ what: 'remove', sid }), sid));
        }, RESUBSCRIBE_MS);
        return true;
      }
      this.hooks.refused?.(p.what, ack.reason);
      // Streams the host will not deliver are not left open on it.
      if (p.what === 'subscribe') for (const sid of this.shown.filter((s) => s !== 0 && !this.opened.has(s))) this.remove(sid);
      return true;
    }
    if (p.what === 'add') {
      const sid = ack.sids[0];
      if (sid !== undefined && sid !== 0 && !this.shown.includes(sid)) {
        this.shown.push(sid);
        this.subscribe();
      }
    }
    return true;
  }

  /** The host's list of streams: streams it no longer has are closed here too. */
  workspace(rows: WorkspaceRow[]): void {
    this.rows = rows;
    const exists = new Set(rows.map((r) => r.sid));
    for (const sid of [...this.shown]) {
      if (sid !== 0 && !exists.has(sid)) this.unshow(sid, false);
    }
    this.hooks.workspace?.(rows);
  }

  /** One link report per stream with a lane epoch (multistream), or the primary's alone. */
  linkReports(paintTs: number): LinkFeedbackMessage[] {
    const states = new Map<number, { isPrimary: boolean; recvFid: number; recvTs: number; decodedFid?: number; dgen?: number }>();
    const epochs = new Map<number, number>();
    const note = (sid: number, v: VideoPipeline) => {
      states.set(sid, { isPrimary: sid === 0, recvFid: v.lastReceived.fid, recvTs: v.lastReceived.tsUs, decodedFid: v.lastDecodedFid, dgen: v.dgen });
      if (v.epochKnown) epochs.set(sid, v.laneEpoch);
    };
    note(0, this.primary);
    if (this.multistream) for (const [sid, o] of this.opened) note(sid, o.video);
    return buildLinkFeedback({ states, epochOf: (sid) => epochs.get(sid) ?? null, negotiated: this.multistream, paintTs });
  }

  /** Every pipeline skips to the next key frame (a new connection). */
  expectKey(): void {
    for (const v of this.pipelines()) v.expectKey();
  }

  /** The session ended: every opened stream is closed and forgotten, the primary is closed. */
  close(): void {
    this.closed = true;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    for (const sid of [...this.opened.keys()]) this.drop(sid);
    this.shown = [0];
    this.primary.close();
  }

  private unshow(sid: number, resubscribe = true): void {
    const before = this.shown.length;
    this.shown = this.shown.filter((s) => s !== sid);
    this.drop(sid);
    if (resubscribe && this.shown.length !== before) this.subscribe();
  }

  private drop(sid: number): void {
    const o = this.opened.get(sid);
    if (!o) return;
    o.video.close();
    this.opened.delete(sid);
    this.hooks.closed?.(sid);
  }

  private subscribe(): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    this.send(streamSub(this.op({ what: 'subscribe' }), this.shown));
  }

  private resubscribeSoon(): void {
    if (this.retry !== null) return;
    this.retry = setTimeout(() => {
      this.retry = null;
      if (!this.closed) this.subscribe();
    }, RESUBSCRIBE_MS);
  }

  private op(p: Pending): string {
    const op = `workspace-${this.nextOp++}`;
    this.book(op, p);
    return op;
  }

  private book(op: string, p: Pending): void {
    this.pending.set(op, p);
    // Answers the host never gives (a closed channel) do not pile up.
    if (this.pending.size > 64) this.pending.delete(this.pending.keys().next().value!);
  }
}
