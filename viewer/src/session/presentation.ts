// The page's side of the native presentation receipts: the host offers a
// binding ("native_present_cap"), the page proves it ("native_present_ready")
// until the host confirms ("native_present_bound"), then reports the RTP
// timestamp of every new picture it presents ("native_present_report", even
// ids) and, once the anchor picture of an announced recovery episode shows,
// a report pinning that episode (odd ids), or the same report marked
// "unavailable" when the anchor's time ran out first or the browser gave no
// timestamp for the frame. Without a usable binding it falls back to the
// legacy receipt "native_presented".
//
//   const receipts = new PresentationReceipts((m) => session.sendPresentation(m));
//   receipts.message(raw, performance.now());          // host messages
//   receipts.picture(metadata.rtpTimestamp, now);      // each presented frame
//   setInterval(() => receipts.tick(performance.now()), 25);
//
// At most one presentation message leaves per 50 ms; an unanswered one goes
// again after 250 ms (50 ms when the send was refused).

import type { Outgoing } from '../control/codec.js';
import type { JsonValue } from '../wire/json.js';

export const SEND_GAP_MS = 50;
export const REPEAT_MS = 250;
export const LEGACY_SILENCE_MS = 2000;
export const MAX_REMAINING_MS = 15000;
const MAX_BINDING_CHANGES = 8;
const MAX_ID = 18446744073709551615n;
const RECENT_PICTURES = 64;
const RESULTS = new Set(['settled', 'already-settled', 'unverifiable', 'retired', 'terminal']);
const BINDING = /^[0-9a-f]{32}$/;
const EPISODE = /^[1-9][0-9]*$/;

export type ReceiptMode = 'off' | 'negotiating' | 'bound' | 'legacy' | 'stopped';

interface PendingReport {
  id: bigint;
  rtpTs: number;
  episode: string | null;
  unavailable: boolean;
  sentAt: number | null;
  refused: boolean;
}

interface Anchor {
  episode: string;
  rtpTs: number;
  deadline: number;
  reported: boolean;
}

const isU32 = (v: JsonValue | undefined): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

export class PresentationReceipts {
  mode: ReceiptMode = 'off';
  private binding: string | null = null;
  private readonly replaced = new Set<string>();
  private bindingChanges = 0;
  private nextId = 1n;
  private latest: PendingReport | null = null;
  private pinned: PendingReport | null = null;
  private anchor: Anchor | null = null;
  private readonly recent: number[] = [];
  private lastTs: number | null = null;
  private lastPictureAt: number | null = null;
  private lastSendAt = -Infinity;
  private readyAt: number | null = null;
  private readyRefused = false;
  private legacySent: { ts: number; at: number } | null = null;

  /** `send` returns false when the message could not be sent now. */
  constructor(private readonly send: (m: Outgoing) => boolean) {}

  /** A host message whose "t" starts with "native_present_". */
  message(raw: { [k: string]: JsonValue }, now: number): void {
    if (this.mode === 'stopped') return;
    switch (raw.t) {
      case 'native_present_cap':
        this.capability(raw);
        break;
      case 'native_present_bound':
        if (this.mode === 'negotiating' && raw.binding === this.binding && raw.version === 1) this.mode = 'bound';
        break;
      case 'native_present_anchor': {
        if (this.mode !== 'bound' || raw.binding !== this.binding) break;
        const { episode, remaining_ms: remaining, rtp_ts: ts } = raw;
        if (typeof episode !== 'string' || !EPISODE.test(episode) || !isU32(ts)) break;
        if (typeof remaining !== 'number' || !Number.isInteger(remaining) || remaining < 0 || remaining > MAX_REMAINING_MS) break;
        if (this.anchor?.episode === episode) break;
        this.anchor = { episode, rtpTs: ts, deadline: now + remaining, reported: false };
        if (this.recent.includes(ts)) this.pin(ts, false);
        break;
      }
      case 'native_present_retired':
        if (raw.binding === this.binding && raw.episode === this.anchor?.episode) {
          this.anchor = null;
          this.pinned = null;
        }
        break;
      case 'native_present_result': {
        if (raw.binding !== this.binding || typeof raw.result !== 'string' || !RESULTS.has(raw.result)) break;
        const answers = (r: PendingReport | null) =>
          r !== null && raw.id === r.id.toString() && raw.rtp_ts === r.rtpTs && (raw.episode ?? null) === r.episode;
        if (answers(this.latest)) this.latest = null;
        if (answers(this.pinned)) this.pinned = null;
        break;
      }
      default:
        break;
    }
  }

  /** A presented frame and its RTP timestamp, when the browser gives one. */
  picture(rtpTs: number | undefined, now: number): void {
    this.lastPictureAt = now;
    if (rtpTs === undefined || !isU32(rtpTs)) {
      if (this.mode === 'bound' && this.anchor && !this.anchor.reported) this.pin(this.anchor.rtpTs, true);
      return;
    }
    if (rtpTs === this.lastTs) return;
    this.lastTs = rtpTs;
    this.recent.push(rtpTs);
    if (this.recent.length > RECENT_PICTURES) this.recent.shift();
    if (this.mode !== 'bound') return;
    const id = this.takeId(false);
    if (id === null) return;
    this.latest = { id, rtpTs, episode: null, unavailable: false, sentAt: null, refused: false };
    if (this.anchor && !this.anchor.reported && rtpTs === this.anchor.rtpTs) this.pin(rtpTs, false);
  }

  /** Sends at most one due message. */
  tick(now: number): void {
    if (this.mode === 'bound' && this.anchor && !this.anchor.reported && now >= this.anchor.deadline) {
      this.pin(this.anchor.rtpTs, true);
    }
    if (now - this.lastSendAt < SEND_GAP_MS) return;
    if (this.mode === 'negotiating') {
      const wait = this.readyRefused ? SEND_GAP_MS : REPEAT_MS;
      if (this.readyAt !== null && now - this.readyAt < wait) return;
      this.readyRefused = !this.emit({ t: 'native_present_ready', version: 1, binding: this.binding }, now);
      this.readyAt = now;
    } else if (this.mode === 'bound') {
      for (const r of [this.pinned, this.latest]) {
        if (!r) continue;
        if (r.sentAt !== null && now - r.sentAt < (r.refused ? SEND_GAP_MS : REPEAT_MS)) continue;
        r.refused = !this.emit(
          { t: 'native_present_report', binding: this.binding, id: r.id.toString(), rtp_ts: r.rtpTs, episode: r.episode, unavailable: r.unavailable },
          now,
        );
        r.sentAt = now;
        return;
      }
    } else if (this.mode === 'legacy') {
      if (this.lastTs === null || this.lastPictureAt === null || now - this.lastPictureAt > LEGACY_SILENCE_MS) return;
      const s = this.legacySent;
      if (s && now - s.at < (s.ts === this.lastTs ? REPEAT_MS : SEND_GAP_MS)) return;
      if (this.emit({ t: 'native_presented', rtp_ts: this.lastTs }, now)) this.legacySent = { ts: this.lastTs, at: now };
    }
  }

  private capability(raw: { [k: string]: JsonValue }): void {
    const binding = raw.binding;
    if (raw.on === false) {
      if (binding === undefined || binding === this.binding) this.stop();
      return;
    }
    if (raw.on !== true) return;
    if (typeof binding !== 'string' || !BINDING.test(binding)) {
      if (this.mode === 'off') this.mode = 'legacy';
      return;
    }
    if (raw.version !== 1 || binding === this.binding || this.replaced.has(binding)) return;
    if (this.binding !== null) {
      this.bindingChanges += 1;
      if (this.bindingChanges > MAX_BINDING_CHANGES) {
        this.stop();
        return;
      }
      this.replaced.add(this.binding);
    }
    this.binding = binding;
    this.mode = 'negotiating';
    this.readyAt = null;
    this.latest = null;
    this.pinned = null;
    this.anchor = null;
  }

  private pin(rtpTs: number, unavailable: boolean): void {
    if (!this.anchor) return;
    const id = this.takeId(true);
    if (id === null) return;
    this.anchor.reported = true;
    this.pinned = { id, rtpTs, episode: this.anchor.episode, unavailable, sentAt: null, refused: false };
  }

  /** The next id of the parity asked for; none (and the protocol stops) past the largest. */
  private takeId(odd: boolean): bigint | null {
    let id = this.nextId;
    if (((id & 1n) === 1n) !== odd) id += 1n;
    if (id > MAX_ID) {
      this.stop();
      return null;
    }
    this.nextId = id + 1n;
    return id;
  }

  private emit(m: Outgoing, now: number): boolean {
    this.lastSendAt = now;
    return this.send(m);
  }

  private stop(): void {
    this.mode = 'stopped';
    this.latest = null;
    this.pinned = null;
    this.anchor = null;
  }

  /** For tests: the next id the page would give. */
  peekNextId(): bigint {
    return this.nextId;
  }
  /** For tests. */
  setNextId(id: bigint): void {
    this.nextId = id;
  }
}
