// Which transport carries the session, and when the page moves to the next.
//
// The order, best first:
//   1. WebTransport: it carries the quality ladder, multistream and every lane
//      (sound, chroma, probes, files) on one connection.
//   2. native RTP: where WebTransport is missing, the browser's own jitter
//      buffer and repair (NACK, PLI) play the host's video track.
//   3. WebRTC data channels: every browser with WebRTC, at the highest CPU cost
//      (the page reassembles and decodes every unit itself).
//
// "/" starts at the top, "webrtc" at native RTP; "?transport=wt|native|dc"
// forces one (and the older "?native" forces native RTP).
//
// A transport that shows no picture within 4 s of starting, or whose first two
// tries fail, is passed over for the rest of the page's life, its reason kept.
// A drop after a picture resumes on the same transport; two failed tries after
// the drop move down, after the wait the transport itself announced, so the
// page never tries faster than its backoff. A host that answers but holds the
// session back (paused, busy) is no fault of the transport's: those tries do
// not count, and the deadline waits until the host lets the page try again. Neither do tries that could not
// reach the host at all (its web server refused or never answered): the host is down, not the transport.
// A transport passed over while the host was down is tried again, best first, once a lower one paints: the
// host is back, and what failed may have been the host starting up. The last transport left is never
// passed over: it keeps trying with its own backoff.

import type { PageConfig } from '../config.js';
import type { DecodeCaps, Outgoing } from '../control/codec.js';
import type { ViewerStats } from '../stats/stats.js';
import type { ChromaLane } from './chroma-gl.js';
import type { SessionHooks, SessionState, UplinkPort, ViewerSession } from './shared.js';
import type { StreamSet } from './streams.js';

export type TransportId = 'wt' | 'native' | 'dc';

export const TRANSPORT_ORDER: readonly TransportId[] = ['wt', 'native', 'dc'];

export const TRANSPORT_LABEL: Readonly<Record<TransportId, string>> = {
  wt: 'WebTransport',
  native: 'native RTP',
  dc: 'WebRTC data channels',
};

/** A transport that paints nothing within this long of starting is passed over. */
export const PICTURE_DEADLINE_MS = 4000;
/** Failed tries (before any picture, or after a drop) that move the page down. */
export const TRIES_BEFORE_MOVING = 2;

/** What the browser and the page hold, as far as the choice cares. */
export interface BrowserOffer {
  webTransport: boolean;
  peerConnection: boolean;
  videoDecoder: boolean;
  /** The host's pinned certificate hash is in the page's configuration. */
  certHash: boolean;
}

/** Why this browser or page cannot use the transport, or null when it can. */
export function unavailable(id: TransportId, offer: BrowserOffer): string | null {
  switch (id) {
    case 'wt':
      if (!offer.webTransport) return 'WebTransport unavailable';
      if (!offer.videoDecoder) return 'WebCodecs unavailable';
      if (!offer.certHash) return 'no certificate hash for WebTransport';
      return null;
    case 'native':
      return offer.peerConnection ? null : 'WebRTC unavailable';
    case 'dc':
      if (!offer.peerConnection) return 'WebRTC unavailable';
      if (!offer.videoDecoder) return 'WebCodecs unavailable';
      return null;
  }
}

export interface Plan {
  order: TransportId[];
  forced: boolean;
  /** A "transport" value the page does not know, said and otherwise ignored. */
  note: string;
}

/** The transports to try, in order, for a route ("root" for "/", "webrtc") and the address's query. */
export function plan(route: 'root' | 'webrtc', search: string): Plan {
  const q = new URLSearchParams(search);
  const asked = q.get('transport');
  const natural = route === 'root' ? [...TRANSPORT_ORDER] : (['native', 'dc'] as TransportId[]);
  if (asked !== null) {
    if ((TRANSPORT_ORDER as readonly string[]).includes(asked)) return { order: [asked as TransportId], forced: true, note: '' };
    const shown = asked.length > 16 ? `${asked.slice(0, 16)}…` : asked;
    return { order: natural, forced: false, note: `Unknown transport "${shown}" ignored (wt, native or dc).` };
  }
  if (route === 'webrtc' && q.has('native')) return { order: ['native'], forced: true, note: '' };
  return { order: natural, forced: false, note: '' };
}

export interface PassedOver {
  id: TransportId;
  reason: string;
}

/** `back`: the move returns to a better transport passed over while the host was down. */
export type Decision =
  | { kind: 'stay' }
  | { kind: 'move'; from: TransportId; to: TransportId; reason: string; waitMs: number; back?: boolean };

const STAY: Decision = { kind: 'stay' };

/** The host's words inside a session's sentence: "The host could not start a session (x)." gives "x". */
export function shortReason(reason: string): string {
  const t = reason.trim();
  const m = /\(([^()]+)\)\.?$/.exec(t);
  if (m?.[1] && m[1] !== 'no reason given') return m[1];
  return t.replace(/\.+$/, '');
}

/**
 * The choice as a state machine: which transport is current, which were passed
 * over and why, and what each of the current transport's events means.
 */
export class TransportChoice {
  readonly passed: PassedOver[] = [];
  /** The transports this browser can use, best first. */
  private readonly usable: TransportId[] = [];
  private queue: TransportId[];
  private cur: TransportId | null = null;
  private startedAt = 0;
  /** The current transport painted since it started. */
  private painted = false;
  /** A drop after the picture was seen (its own "reconnecting" is not a failed try). */
  private dropped = false;
  private failures = 0;
  private lastReason = '';
  /** The host holds the session back (paused, busy): the transport is not to blame, and its deadline waits. */
  private holding = false;
  /** The host could not be reached since the current transport began or last painted. */
  private hostDown = false;
  /** Transports passed over while the host was down: tried again once the host is back. */
  private readonly comeback = new Set<TransportId>();

  constructor(order: readonly TransportId[], offer: BrowserOffer) {
    this.queue = [];
    for (const id of order) {
      const why = unavailable(id, offer);
      if (why) this.passed.push({ id, reason: why });
      else this.queue.push(id);
    }
    this.usable = [...this.queue];
    this.cur = this.queue.shift() ?? null;
  }

  get current(): TransportId | null {
    return this.cur;
  }

  /** The current transport starts (now, in ms of one clock). */
  begin(now: number): void {
    this.startedAt = now;
    this.painted = false;
    this.dropped = false;
    this.failures = 0;
    this.lastReason = '';
    this.holding = false;
    this.hostDown = false;
  }

  picture(): void {
    this.painted = true;
    this.dropped = false;
    this.failures = 0;
    this.hostDown = false;
  }

  /** One of the current transport's states, at `now`. */
  state(s: SessionState, now: number): Decision {
    if (s.kind === 'connecting' && this.holding) {
      // The host let the page try again: the deadline starts afresh.
      this.holding = false;
      this.startedAt = now;
    }
    if (s.kind === 'taken-over') {
      // Another viewer has the session: no fault of the transport's, and no deadline runs while the page waits
      // for the person to take it back.
      this.holding = true;
      return STAY;
    }
    if (s.kind !== 'reconnecting') return STAY;
    this.lastReason = s.reason;
    if (s.unreachable) {
      // The host is down (or the network to it): nothing a transport could mend. A picture shown before is
      // dropped all the same, so the tries after the host answers again count from here.
      this.hostDown = true;
      if (this.painted) this.dropped = true;
    }
    if (s.held || s.unreachable) {
      this.holding = true;
      return STAY;
    }
    if (this.painted && !this.dropped) {
      this.dropped = true;
      return STAY;
    }
    this.failures++;
    if (this.failures < TRIES_BEFORE_MOVING) return STAY;
    const reason = this.painted ? `lost: ${shortReason(s.reason)}` : shortReason(s.reason);
    return this.move(reason, s.retryInMs);
  }

  /**
   * The clock: a transport that never painted is passed over at its deadline; one that paints while a
   * better one waits to be tried again (passed over while the host was down) gives way to it.
   */
  tick(now: number): Decision {
    if (this.painted && this.comeback.size > 0) return this.moveBack();
    if (this.painted || this.holding || this.cur === null || now - this.startedAt < PICTURE_DEADLINE_MS) return STAY;
    const last = this.lastReason ? ` (${shortReason(this.lastReason)})` : '';
    return this.move(`no picture within ${PICTURE_DEADLINE_MS / 1000} s${last}`, 0);
  }

  private move(reason: string, waitMs: number): Decision {
    const from = this.cur;
    const to = this.queue[0];
    if (from === null || to === undefined) return STAY;
    this.queue.shift();
    this.passed.push({ id: from, reason });
    if (this.hostDown) this.comeback.add(from);
    this.cur = to;
    this.painted = false;
    return { kind: 'move', from, to, reason, waitMs: Math.max(0, waitMs) };
  }

  /** Back to the best transport passed over while the host was down; the others so passed follow it again. */
  private moveBack(): Decision {
    const from = this.cur;
    const to = this.usable.find((id) => this.comeback.has(id));
    if (from === null || to === undefined) return STAY;
    const again = this.comeback;
    for (let i = this.passed.length - 1; i >= 0; i--) if (again.has(this.passed[i]!.id)) this.passed.splice(i, 1);
    again.clear();
    const after = this.usable.slice(this.usable.indexOf(to) + 1);
    this.queue = after.filter((id) => !this.passed.some((p) => p.id === id));
    this.cur = to;
    this.painted = false;
    return { kind: 'move', from, to, reason: 'the host answers again', waitMs: 0, back: true };
  }

  /** For the statistics overlay: "native RTP (WebTransport unavailable)". */
  describe(): string {
    const name = this.cur === null ? 'none' : TRANSPORT_LABEL[this.cur];
    if (this.passed.length === 0) return name;
    const why = this.passed.map((p) => (p.reason === `${TRANSPORT_LABEL[p.id]} unavailable` ? p.reason : `${TRANSPORT_LABEL[p.id]}: ${p.reason}`));
    return `${name} (${why.join('; ')})`;
  }
}

/** One transport's way to make a session (the page's own transports). */
export interface SessionMaker {
  session(config: PageConfig | null, decodeCaps: DecodeCaps, canvas: HTMLCanvasElement, hooks: SessionHooks): ViewerSession;
}

export interface ChosenOptions {
  config: PageConfig | null;
  decodeCaps: DecodeCaps;
  canvas: HTMLCanvasElement;
  makers: Readonly<Record<TransportId, SessionMaker>>;
  /** A clock in ms (performance.now). */
  now?: () => number;
  /** Told each move, for the page's words and tests. */
  moved?: (d: Extract<Decision, { kind: 'move' }>, choice: TransportChoice) => void;
}

const TICK_MS = 100;
const STOP_WAIT_MS = 1000;

/**
 * A session over the chosen transport: runs one transport's session at a
 * time and moves to the next as the choice says; the page drives it like any
 * other session.
 */
export class ChosenSession implements ViewerSession {
  private inner: ViewerSession;
  private generation = 0;
  private stopped = false;
  private soundOn = false;
  private moveTo: ((d: Extract<Decision, { kind: 'move' }>) => void) | null = null;
  private wake: (() => void) | null = null;
  private readonly now: () => number;

  constructor(
    readonly choice: TransportChoice,
    private readonly opts: ChosenOptions,
    private readonly hooks: SessionHooks,
  ) {
    this.now = opts.now ?? (() => performance.now());
    this.inner = this.make();
  }

  get transport(): string {
    return this.choice.describe();
  }
  get stats(): ViewerStats {
    return this.inner.stats;
  }
  get streams(): StreamSet | undefined {
    return this.inner.streams;
  }
  get uplink(): UplinkPort | undefined {
    return this.inner.uplink;
  }
  get sharpText(): ChromaLane | undefined {
    return this.inner.sharpText;
  }
  /** The WebRTC sessions' sound track. */
  get soundStream(): MediaStream | null {
    return (this.inner as { soundStream?: MediaStream | null }).soundStream ?? null;
  }

  statsLines(): string[] {
    return this.inner.statsLines?.() ?? [];
  }

  private make(): ViewerSession {
    const id = this.choice.current;
    if (id === null) throw new Error('no transport to make a session with');
    const gen = ++this.generation;
    const live = () => gen === this.generation && !this.stopped;
    const wrapped: SessionHooks = { ...this.hooks };
    for (const [k, fn] of Object.entries(this.hooks) as [keyof SessionHooks, unknown][]) {
      if (typeof fn !== 'function' || k === 'state' || k === 'picture') continue;
      (wrapped as unknown as Record<string, unknown>)[k] = (...a: unknown[]) => (live() ? (fn as (...x: unknown[]) => unknown)(...a) : undefined);
    }
    wrapped.picture = (w, h) => {
      if (!live()) return;
      this.choice.picture();
      this.hooks.picture(w, h);
    };
    wrapped.state = (s) => {
      // A sign-out is the page's whichever session says it (one asked to sign out while the page moves on).
      if (gen !== this.generation && !(s.kind === 'signed-out' && this.stopped)) return;
      if (s.kind === 'signed-out' || this.stopped || !this.moveTo) {
        this.hooks.state(s);
        return;
      }
      const d = this.choice.state(s, this.now());
      if (d.kind === 'move') this.moveTo(d);
      else this.hooks.state(s);
    };
    const session = this.opts.makers[id].session(this.opts.config, this.opts.decodeCaps, this.opts.canvas, wrapped);
    if (this.soundOn) session.setSound(true);
    return session;
  }

  async run(): Promise<void> {
    for (;;) {
      const session = this.inner;
      this.choice.begin(this.now());
      let move!: (d: Extract<Decision, { kind: 'move' }>) => void;
      const moved = new Promise<Extract<Decision, { kind: 'move' }>>((resolve) => (move = resolve));
      this.moveTo = (d) => {
        this.moveTo = null;
        move(d);
      };
      const timer = setInterval(() => {
        const d = this.moveTo ? this.choice.tick(this.now()) : ({ kind: 'stay' } as Decision);
        if (d.kind === 'move') this.moveTo?.(d);
      }, TICK_MS);
      const running = session.run().then(
        () => null,
        () => null,
      );
      const outcome = await Promise.race([running, moved]);
      clearInterval(timer);
      this.moveTo = null;
      if (outcome === null || this.stopped) return;
      session.stop?.();
      // A connection that never opened may never settle either: its session's last words are not waited for
      // past a bound, and reach nothing once the next session is made.
      await Promise.race([running, new Promise((r) => setTimeout(r, STOP_WAIT_MS))]);
      this.generation++;
      if (this.stopped) return;
      this.hooks.controlLost?.();
      this.opts.moved?.(outcome, this.choice);
      const said = outcome.back
        ? `The host answers again; trying ${TRANSPORT_LABEL[outcome.to]} again.`
        : `${TRANSPORT_LABEL[outcome.from]} passed over (${outcome.reason}); trying ${TRANSPORT_LABEL[outcome.to]}.`;
      // The status line goes with the next session's first state; the toast stays a while.
      this.hooks.problem(said);
      this.hooks.state({ kind: 'reconnecting', attempt: 1, reason: said, retryInMs: outcome.waitMs });
      if (outcome.waitMs > 0) {
        await new Promise<void>((resolve) => {
          const t = setTimeout(resolve, outcome.waitMs);
          this.wake = () => {
            clearTimeout(t);
            resolve();
          };
        });
        this.wake = null;
      }
      if (this.stopped) return;
      this.inner = this.make();
    }
  }

  retryNow(): void {
    if (this.wake) this.wake();
    else this.inner.retryNow();
  }

  async logout(): Promise<void> {
    this.stopped = true;
    this.wake?.();
    await this.inner.logout();
  }

  stop(): void {
    this.stopped = true;
    this.wake?.();
    this.inner.stop?.();
  }

  setSound(on: boolean): void {
    this.soundOn = on;
    this.inner.setSound(on);
  }

  sendInput(msg: Outgoing): void {
    this.inner.sendInput(msg);
  }
}
