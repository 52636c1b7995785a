// The host's list of screens before a session starts, for a viewer who signed
// in with an ID token: a data-only WebRTC connection whose one channel,
// "sources", both ends open themselves on id 0. The page posts its offer
// with the viewer's subject ("x-tavric-source-subject", base64url without
// padding); the host sends a challenge, the page answers with an ID token
// whose nonce is that challenge, and the host pushes its sources in pages of
// 32 (the first page of a pass says "reusable": true), then "done", and
// waits for "refresh". "denied" ends the connection. A host whose places are
// all taken answers the offer 429 "source catalog busy"; the page tries again
// later, waiting longer each time.
//
//   const d = new SourceDiscovery({ identity, fetch, peer: (c) => new RTCPeerConnection(c) }, (s) => show(s));
//   void d.start();
//   d.refresh();   // a new pass, on the same connection while it is open
//   d.stop();

import { isObject, isUint, parseJson, type JsonValue } from '../wire/json.js';
import { sentencePart } from './shared.js';

export const DISCOVERY_PAGE = 32;
/** At most this many sources are kept from one pass (a host listing more is not believed). */
export const MAX_LISTED = 4096;
export const CHALLENGE_PREFIX = 'tavric-sources-v1.';
/** The longest challenge taken: the host's node id, a fingerprint and a nonce are far shorter. */
const MAX_CHALLENGE = 1024;
/** Waits between offers the host answered "busy": 1 s, 2 s, 4 s, then 8 s. */
export function busyRetryMs(attempt: number): number {
  return Math.min(8000, 1000 * 2 ** Math.max(0, attempt - 1));
}
/** The host lets an offer's setup take 60 s; a page waiting longer has lost its connection. */
const SETUP_WAIT_MS = 60_000;
const ICE_WAIT_MS = 3000;

/** One of the host's capturable sources, as its list names it. */
export interface ListedSource {
  kind: 'display' | 'window';
  id: number;
  label: string;
  /** The host's own kind of source ("screen", a window's kind); may be empty. */
  sourceKind: string;
  canResize: boolean;
}

/** The viewer's sign-in at the ID provider: its subject, and a fresh token bound to a challenge. */
export interface DiscoveryIdentity {
  subject: string;
  token(challenge: string): Promise<string>;
}

/** Where the list stands, as the page shows it. */
export type DiscoveryState =
  | { kind: 'connecting' }
  | { kind: 'busy'; attempt: number; retryInMs: number; text: string }
  | { kind: 'proving' }
  | { kind: 'listing'; count: number }
  | { kind: 'listed'; sources: ListedSource[]; note: string }
  | { kind: 'denied'; text: string }
  | { kind: 'failed'; text: string };

export const DENIED_TEXT = 'This host does not let you choose a screen: your access to it does not allow it.';
export const BUSY_TEXT = 'The host is busy listing its screens for other viewers.';

/** A base64url text without padding, as the relayed subject header carries it. */
export function subjectHeader(subject: string): string {
  const bytes = new TextEncoder().encode(subject);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function sourceId(v: JsonValue | undefined): number | null {
  if (isUint(v, 32)) return Number(v);
  // The host's catalog may write the number as decimal text.
  if (typeof v === 'string' && /^(0|[1-9][0-9]{0,9})$/.test(v) && Number(v) <= 0xffffffff) return Number(v);
  return null;
}

function listedSource(v: JsonValue): ListedSource | null {
  if (!isObject(v)) return null;
  const { kind, id, label, source_kind, can_resize } = v;
  if (kind !== 'display' && kind !== 'window') return null;
  const n = sourceId(id);
  if (n === null) return null;
  if (label !== undefined && typeof label !== 'string') return null;
  if (source_kind !== undefined && source_kind !== null && typeof source_kind !== 'string') return null;
  if (can_resize !== undefined && typeof can_resize !== 'boolean') return null;
  return { kind, id: n, label: label ?? '', sourceKind: source_kind ?? '', canResize: can_resize === true };
}

/** One message of the host on "sources", after the challenge. */
export type HostMessage =
  | { t: 'page'; first: boolean; sources: ListedSource[] }
  | { t: 'done' }
  | { t: 'denied' }
  | { t: 'bad'; text: string };

export function readHostMessage(text: string): HostMessage {
  if (text === 'done') return { t: 'done' };
  if (text === 'denied') return { t: 'denied' };
  const parsed = parseJson(text);
  if (!parsed.ok || !isObject(parsed.value)) return { t: 'bad', text: 'a message that is not a page of screens' };
  const { value, reusable } = parsed.value;
  if (!Array.isArray(value)) return { t: 'bad', text: 'a page without its list' };
  if (value.length > DISCOVERY_PAGE) return { t: 'bad', text: `a page of ${value.length} screens, more than ${DISCOVERY_PAGE}` };
  if (reusable !== undefined && reusable !== true) return { t: 'bad', text: 'a page this page cannot read' };
  const sources: ListedSource[] = [];
  for (const item of value) {
    const s = listedSource(item);
    if (!s) return { t: 'bad', text: 'a screen this page cannot read' };
    sources.push(s);
  }
  return { t: 'page', first: reusable === true, sources };
}

/** Whether a first message is the host's challenge: the fixed prefix, then node id, fingerprint and nonce. */
export function isChallenge(text: string): boolean {
  if (text.length > MAX_CHALLENGE || !text.startsWith(CHALLENGE_PREFIX)) return false;
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => p.length > 0 && /^[\x21-\x7e]+$/.test(p));
}

/**
 * The passes of the list: the pages of one pass joined, shown whole at its "done". A pass that breaks (a page
 * of more than 32, a page after the last, something unreadable) is shown as what went wrong, with the sources
 * of the last whole pass; the host still waits for "refresh" after its "done", so the list can be asked again.
 */
export class ListingPasses {
  private pass: ListedSource[] | null = null;
  private ended = false;
  private broken: string | null = null;
  /** The sources of the last whole pass. */
  last: ListedSource[] = [];

  /** The state a message leads to; null when it changes nothing shown. */
  take(msg: HostMessage): DiscoveryState | null {
    switch (msg.t) {
      case 'denied':
        this.pass = null;
        return { kind: 'denied', text: DENIED_TEXT };
      case 'bad':
        return this.breakPass(`The host sent ${msg.text}.`);
      case 'page': {
        if (msg.first) {
          this.pass = [];
          this.ended = false;
          this.broken = null;
        }
        if (this.broken) return null;
        if (!this.pass) return this.breakPass('The host sent a page of screens out of turn.');
        if (this.ended) return this.breakPass('The host sent a page of screens after its last one.');
        if (this.pass.length + msg.sources.length > MAX_LISTED) {
          return this.breakPass(`The host listed more than ${MAX_LISTED} screens.`);
        }
        this.pass.push(...msg.sources);
        // A page shorter than 32 is the pass's last.
        if (msg.sources.length < DISCOVERY_PAGE) this.ended = true;
        return { kind: 'listing', count: this.pass.length };
      }
      case 'done': {
        const broken = this.broken;
        const pass = this.pass;
        this.pass = null;
        this.broken = null;
        this.ended = false;
        if (broken) return { kind: 'listed', sources: this.last, note: broken };
        if (!pass) return { kind: 'listed', sources: this.last, note: 'The host ended a list of screens it never began.' };
        this.last = pass;
        return { kind: 'listed', sources: pass, note: '' };
      }
    }
  }

  private breakPass(text: string): DiscoveryState | null {
    if (this.broken) return null;
    this.broken = text;
    return { kind: 'listing', count: this.pass?.length ?? 0 };
  }

  /** Why the pass under way broke, if it did. */
  get problem(): string | null {
    return this.broken;
  }
}

type PostResult = { status: number; body: string } | { status: 0; body: string };

export interface DiscoveryOptions {
  identity: DiscoveryIdentity;
  fetch: (url: string, init?: RequestInit) => Promise<Response>;
  peer?: (config: RTCConfiguration) => RTCPeerConnection;
  /** The route the offer goes to, relative to the page. */
  url?: string;
  /** Waits between busy answers (tests shorten them). */
  busyRetryMs?: (attempt: number) => number;
}

/**
 * The list's connection: one at a time, offered again after "busy" with growing waits, and again when the
 * person asks for the list after the connection ended (the host ends an idle one to make room for another).
 */
export class SourceDiscovery {
  private pc: RTCPeerConnection | null = null;
  private channel: RTCDataChannel | null = null;
  private passes = new ListingPasses();
  private stopped = false;
  private run = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private setupTimer: ReturnType<typeof setTimeout> | null = null;
  /** The host listed and waits for "refresh" on this connection. */
  private idle = false;
  private current: DiscoveryState = { kind: 'connecting' };
  /** How many list passes the host began (a refresh is one more). */
  passesSeen = 0;

  constructor(
    private readonly opts: DiscoveryOptions,
    private readonly onState: (s: DiscoveryState) => void,
  ) {}

  get state(): DiscoveryState {
    return this.current;
  }

  /** Connects (again) and lists. */
  async start(): Promise<void> {
    this.stopped = false;
    const run = ++this.run;
    this.closePeer();
    for (let attempt = 1; ; attempt++) {
      if (this.stopped || run !== this.run) return;
      const busy = await this.connect(run);
      if (!busy || this.stopped || run !== this.run) return;
      const wait = (this.opts.busyRetryMs ?? busyRetryMs)(attempt);
      this.set({ kind: 'busy', attempt, retryInMs: wait, text: `${BUSY_TEXT} Trying again in ${Math.ceil(wait / 1000)} s.` });
      await new Promise<void>((resolve) => (this.retryTimer = setTimeout(resolve, wait)));
      this.retryTimer = null;
    }
  }

  /** The list again: "refresh" while the host waits for it, else a new connection. */
  refresh(): void {
    if (this.stopped) return;
    if (this.idle && this.channel?.readyState === 'open') {
      this.idle = false;
      try {
        this.channel.send('refresh');
        this.set({ kind: 'listing', count: 0 });
        return;
      } catch {
        // closing: connect again
      }
    }
    // A busy wait or a setup under way is cut short by a new connection.
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    void this.start();
  }

  stop(): void {
    this.stopped = true;
    this.run++;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.closePeer();
  }

  private set(s: DiscoveryState): void {
    this.current = s;
    this.onState(s);
  }

  private fail(run: number, text: string): void {
    if (run !== this.run) return;
    this.closePeer();
    this.set({ kind: 'failed', text });
  }

  /** One offer; true when the host answered "busy". */
  private async connect(run: number): Promise<boolean> {
    this.set({ kind: 'connecting' });
    let pc: RTCPeerConnection;
    try {
      const config: RTCConfiguration = { iceServers: [] };
      pc = this.opts.peer ? this.opts.peer(config) : new RTCPeerConnection(config);
    } catch (e) {
      this.fail(run, `This browser could not start a WebRTC connection (${sentencePart((e as Error).message)}).`);
      return false;
    }
    this.pc = pc;
    this.idle = false;
    this.passes = new ListingPasses();
    const channel = pc.createDataChannel('sources', { negotiated: true, id: 0 });
    this.channel = channel;
    let challenged = false;
    channel.onmessage = (ev: MessageEvent) => {
      if (run !== this.run) return;
      if (typeof ev.data !== 'string') {
        // The host speaks text only on this channel.
        if (challenged) this.show(this.passes.take({ t: 'bad', text: 'a message that is not text' }));
        else this.fail(run, 'The host answered the sign-in for its list of screens with something this page cannot read.');
        return;
      }
      if (!challenged) {
        if (ev.data === 'denied') {
          this.closePeer();
          this.set({ kind: 'denied', text: DENIED_TEXT });
          return;
        }
        if (!isChallenge(ev.data)) {
          this.fail(run, 'The host answered the sign-in for its list of screens with something this page cannot read.');
          return;
        }
        challenged = true;
        void this.prove(run, channel, ev.data);
        return;
      }
      this.onHostText(run, ev.data);
    };
    channel.onclose = () => {
      if (run !== this.run || this.pc !== pc) return;
      this.closePeer();
      // A list already shown stays; Refresh connects again.
      const s = this.current;
      if (s.kind === 'listed' || s.kind === 'denied' || s.kind === 'failed') return;
      this.set({ kind: 'failed', text: 'The connection for the list of screens closed before the list came.' });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed') channel.onclose?.(new Event('close'));
    };
    try {
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
    } catch (e) {
      this.fail(run, `This browser could not make an offer for the list of screens (${sentencePart((e as Error).message)}).`);
      return false;
    }
    if (run !== this.run) return false;
    const sdp = pc.localDescription?.sdp;
    if (!sdp) {
      this.fail(run, 'This browser made no offer for the list of screens.');
      return false;
    }
    const r = await this.post(sdp);
    if (run !== this.run) return false;
    if (r.status === 429) {
      this.closePeer();
      return true;
    }
    if (r.status === 403) {
      this.closePeer();
      this.set({ kind: 'denied', text: DENIED_TEXT });
      return false;
    }
    if (r.status === 0) {
      this.fail(run, 'The host cannot be reached for its list of screens.');
      return false;
    }
    if (r.status !== 200) {
      this.fail(run, `The host could not list its screens (${sentencePart(r.body.slice(0, 200)) || `status ${r.status}`}).`);
      return false;
    }
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: r.body });
    } catch (e) {
      this.fail(run, `The host's answer for the list of screens did not fit (${sentencePart((e as Error).message)}).`);
      return false;
    }
    this.set({ kind: 'proving' });
    this.setupTimer = setTimeout(() => {
      if (this.current.kind === 'proving' || this.current.kind === 'connecting') {
        this.fail(run, 'The host did not list its screens in time.');
      }
    }, SETUP_WAIT_MS);
    return false;
  }

  private async post(sdp: string): Promise<PostResult> {
    try {
      const res = await this.opts.fetch(this.opts.url ?? 'webrtc/sources', {
        method: 'POST',
        headers: { 'content-type': 'application/sdp', 'x-tavric-source-subject': subjectHeader(this.opts.identity.subject) },
        body: sdp,
        credentials: 'same-origin',
      });
      return { status: res.status, body: await res.text() };
    } catch {
      return { status: 0, body: '' };
    }
  }

  private async prove(run: number, channel: RTCDataChannel, challenge: string): Promise<void> {
    let token: string;
    try {
      token = await this.opts.identity.token(challenge);
    } catch (e) {
      this.fail(run, `Your sign-in could not vouch for you to the host (${sentencePart((e as Error).message)}).`);
      return;
    }
    if (run !== this.run || channel.readyState !== 'open') return;
    try {
      channel.send(token);
    } catch {
      // closing: the close says so
    }
  }

  private onHostText(run: number, text: string): void {
    const msg = readHostMessage(text);
    if (msg.t === 'page' && msg.first) this.passesSeen++;
    const next = this.passes.take(msg);
    if (msg.t === 'denied') {
      this.closePeer();
      this.set(next!);
      return;
    }
    if (msg.t === 'done') this.idle = true;
    if (run === this.run) this.show(next);
  }

  private show(s: DiscoveryState | null): void {
    if (!s) return;
    if (this.setupTimer) clearTimeout(this.setupTimer);
    this.setupTimer = null;
    this.set(s);
  }

  private closePeer(): void {
    if (this.setupTimer) clearTimeout(this.setupTimer);
    this.setupTimer = null;
    if (this.channel) this.channel.onmessage = this.channel.onclose = null;
    try {
      this.pc?.close();
    } catch {
      // already closed
    }
    this.pc = null;
    this.channel = null;
    this.idle = false;
  }
}

function gathered(pc: RTCPeerConnection): Promise<void> {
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

/**
 * The viewer's ID-token sign-in, when the page that signed them in left one on `window.TavricIdentity`
 * ({ subject, token(challenge) }); none for a viewer who signed in with the computer's password.
 */
export function pageIdentity(w: { TavricIdentity?: unknown }): DiscoveryIdentity | null {
  const v = w.TavricIdentity as { subject?: unknown; token?: unknown } | undefined;
  if (typeof v !== 'object' || v === null) return null;
  const { subject, token } = v;
  if (typeof subject !== 'string' || subject === '' || new TextEncoder().encode(subject).length > 512) return null;
  if (typeof token !== 'function') return null;
  return { subject, token: (challenge) => Promise.resolve((token as (c: string) => unknown).call(v, challenge)).then(tokenText) };
}

function tokenText(t: unknown): string {
  if (typeof t !== 'string' || t === '') throw new Error('the sign-in gave no token');
  return t;
}
