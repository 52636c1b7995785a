// The native RTP video path of the WebRTC page ("webrtc?native"): the same
// session, its control channel and visibility reports, but the picture is
// the host's H.264 on a real video track, played by the browser in a
// <video> over the stage, paced on the host by the congestion controller.
// With "?stats" the page shows what the receiver counts once a second:
// frames decoded, freezes and their time, the receive rate and the packets
// lost. The same figures are on `window.TavricNative` for tests.
// Each presented frame's RTP timestamp (requestVideoFrameCallback metadata)
// goes to the host as a presentation receipt, so the host can prove that a
// recovery key frame was shown.

import { nativeOfferGaps } from '../session/native-offer.js';
import { PresentationReceipts } from '../session/presentation.js';
import { RtcSession } from '../session/webrtc.js';
import type { Outgoing } from '../control/codec.js';
import { fetchFn, type Transport } from './viewer-page.js';

export interface NativeFigures {
  framesDecoded: number;
  /** Whole pictures the receiver assembled, and those it let go undecoded (its decoder behind, say). */
  framesReceived: number;
  framesDropped: number;
  freezeCount: number;
  /** Seconds, as the receiver reports them. */
  totalFreezesDuration: number;
  packetsLost: number;
  kbps: number;
  /** Tracks the page has played (one per connection). */
  tracks: number;
  /**
   * The last offer the page posted, and what it lacks of what the host's
   * native path uses (H.264 on 102 with RTX and transport-wide feedback,
   * the transport-wide and playout-delay extensions), in words.
   */
  offer?: { sdp: string; gaps: string[] };
  /**
   * The presentation receipts as the page saw them: the host's messages by
   * kind ("native_present_bound", ...), the reports sent, and the host's
   * results by outcome ("settled", "unverifiable", ...); by recovery
   * episode, the RTP timestamp of the anchor the host announced and of the
   * picture the page reported for it; and the RTP timestamps of the last
   * pictures it reported without naming an episode (at most 32). Such a
   * report of an announced anchor's picture, sent before the announcement
   * came or after, is the episode's report too, as the host takes it.
   */
  presentation: {
    host: { [kind: string]: number };
    reports: number;
    results: { [result: string]: number };
    episodes: { [episode: string]: { anchor?: number; reported?: number } };
    unpinned: number[];
  };
}

declare global {
  interface Window {
    TavricNative?: NativeFigures;
  }
}

const STATS_MS = 1000;
const RECEIPT_TICK_MS = 25;
const UNPINNED_KEPT = 32;

interface FrameMetadata {
  rtpTimestamp?: number;
}
type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: (now: number, metadata: FrameMetadata) => void) => number;
};

/** Hands every presented frame's RTP timestamp to `receipts`, for as long as the element lives. */
function reportFrames(video: FrameCallbackVideo, receipts: PresentationReceipts): void {
  if (typeof video.requestVideoFrameCallback !== 'function') return;
  const onFrame = (_now: number, metadata: FrameMetadata) => {
    receipts.picture(metadata.rtpTimestamp, performance.now());
    video.requestVideoFrameCallback?.(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

export interface InboundVideo {
  framesDecoded: number;
  framesReceived: number;
  framesDropped: number;
  freezeCount: number;
  totalFreezesDuration: number;
  packetsLost: number;
  bytesReceived: number;
}

/** The inbound video's counters of one report. */
export function inboundVideo(report: RTCStatsReport): InboundVideo | null {
  let found: InboundVideo | null = null;
  report.forEach((s: Record<string, unknown>) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    const n = (k: string) => (typeof s[k] === 'number' ? (s[k] as number) : 0);
    found = {
      framesDecoded: n('framesDecoded'),
      framesReceived: n('framesReceived'),
      framesDropped: n('framesDropped'),
      freezeCount: n('freezeCount'),
      totalFreezesDuration: n('totalFreezesDuration'),
      packetsLost: n('packetsLost'),
      bytesReceived: n('bytesReceived'),
    };
  });
  return found;
}

/** The receive rate between two byte counts `ms` apart, kbit/s. */
export function kbitPerSecond(before: number, after: number, ms: number): number {
  if (ms <= 0 || after < before) return 0;
  return Math.round(((after - before) * 8) / ms);
}

function videoOver(canvas: HTMLCanvasElement): HTMLVideoElement {
  const video = document.createElement('video');
  video.autoplay = true;
  video.muted = true; // the sound is the session's own audio track
  video.playsInline = true;
  video.className = canvas.className;
  video.id = 'native-video';
  video.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:contain;background:#000';
  canvas.hidden = true;
  canvas.parentElement?.append(video);
  return video;
}

function statsPanel(): HTMLElement {
  const panel = document.createElement('pre');
  panel.id = 'native-stats';
  panel.style.cssText = 'position:fixed;left:8px;bottom:8px;margin:0;padding:4px 8px;font:12px monospace;color:#fff;background:rgba(0,0,0,.6);z-index:10';
  document.body.append(panel);
  return panel;
}

/** The data-channel session with the native video track, and what it put on the page to take away when it stops. */
class NativeSession extends RtcSession {
  override readonly transport = 'native RTP';

  constructor(
    private readonly cleanup: () => void,
    ...args: ConstructorParameters<typeof RtcSession>
  ) {
    super(...args);
  }

  override stop(): void {
    super.stop();
    this.cleanup();
  }
}

export const nativeVideo: Transport = {
  unsupported() {
    const w = window as { RTCPeerConnection?: unknown };
    if (typeof w.RTCPeerConnection === 'function') return null;
    return 'This browser cannot show the remote screen: it lacks WebRTC. Use a current version of Chrome, Edge or Firefox.';
  },
  session(_config, decodeCaps, canvas, hooks) {
    const video = videoOver(canvas);
    const figures: NativeFigures = {
      framesDecoded: 0,
      framesReceived: 0,
      framesDropped: 0,
      freezeCount: 0,
      totalFreezesDuration: 0,
      packetsLost: 0,
      kbps: 0,
      tracks: 0,
      presentation: { host: {}, reports: 0, results: {}, episodes: {}, unpinned: [] },
    };
    window.TavricNative = figures;
    let shown = false;
    let send: (m: Outgoing) => boolean = () => false;
    const tally = figures.presentation;
    const receipts = new PresentationReceipts((m) => {
      const sent = send(m);
      if (sent && m.t === 'native_present_report') {
        tally.reports += 1;
        if (typeof m.episode === 'string' && typeof m.rtp_ts === 'number') (tally.episodes[m.episode] ??= {}).reported = m.rtp_ts;
        else if (typeof m.rtp_ts === 'number' && !m.unavailable) {
          tally.unpinned.push(m.rtp_ts);
          if (tally.unpinned.length > UNPINNED_KEPT) tally.unpinned.shift();
          // An announced anchor's picture reported without its episode is that episode's report, as the host takes it.
          for (const episode of Object.values(tally.episodes))
            if (episode.reported === undefined && episode.anchor === m.rtp_ts) episode.reported = m.rtp_ts;
        }
      }
      return sent;
    });
    reportFrames(video, receipts);
    const panel = new URLSearchParams(location.search).has('stats') ? statsPanel() : null;
    const timers = [setInterval(() => receipts.tick(performance.now()), RECEIPT_TICK_MS)];
    const session = new NativeSession(() => {
      // The page moves to another transport: the picture is the canvas's again.
      for (const t of timers) clearInterval(t);
      video.srcObject = null;
      video.remove();
      panel?.remove();
      canvas.hidden = false;
    },
      {
        decodeCaps,
        fetch: fetchFn,
        native: {
          presentation(raw) {
            const kind = String(raw.t);
            tally.host[kind] = (tally.host[kind] ?? 0) + 1;
            if (kind === 'native_present_result') tally.results[String(raw.result)] = (tally.results[String(raw.result)] ?? 0) + 1;
            if (kind === 'native_present_anchor' && typeof raw.episode === 'string' && typeof raw.rtp_ts === 'number') {
              const episode = (tally.episodes[raw.episode] ??= {});
              episode.anchor = raw.rtp_ts;
              // The anchor's picture shown and reported before its announcement came is the episode's report (the
              // host takes it so too); noted now, before later reports push it out of the unpinned tail.
              if (episode.reported === undefined && tally.unpinned.includes(raw.rtp_ts)) episode.reported = raw.rtp_ts;
            }
            receipts.message(raw, performance.now());
          },
          offer(sdp) {
            figures.offer = { sdp, gaps: nativeOfferGaps(sdp) };
          },
          track(track) {
            figures.tracks += 1;
            video.srcObject = new MediaStream([track]);
            void video.play().catch(() => undefined);
            video.onresize = () => {
              if (video.videoWidth && video.videoHeight) hooks.picture(video.videoWidth, video.videoHeight);
            };
            if (!shown) {
              shown = true;
              video.addEventListener('loadeddata', () => hooks.picture(video.videoWidth, video.videoHeight), { once: true });
            }
          },
        },
      },
      canvas,
      hooks,
    );
    send = (m) => session.sendPresentation(m);
    let last: { bytes: number; at: number } | null = null;
    timers.push(setInterval(() => {
      const pc = session.peer;
      if (!pc) return;
      void pc.getStats().then((report) => {
        const inbound = inboundVideo(report);
        if (!inbound) return;
        const now = performance.now();
        figures.framesDecoded = inbound.framesDecoded;
        figures.framesReceived = inbound.framesReceived;
        figures.framesDropped = inbound.framesDropped;
        figures.freezeCount = inbound.freezeCount;
        figures.totalFreezesDuration = inbound.totalFreezesDuration;
        figures.packetsLost = inbound.packetsLost;
        figures.kbps = last ? kbitPerSecond(last.bytes, inbound.bytesReceived, now - last.at) : 0;
        last = { bytes: inbound.bytesReceived, at: now };
        if (panel) {
          panel.textContent =
            `framesDecoded ${figures.framesDecoded}  freezes ${figures.freezeCount} ` +
            `(${figures.totalFreezesDuration.toFixed(2)} s)  ${figures.kbps} kbit/s  lost ${figures.packetsLost}`;
        }
      });
    }, STATS_MS));
    return session;
  },
};
