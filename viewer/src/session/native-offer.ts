// What the native RTP path's video section offers the host. The host sends
// H.264 in packetization mode 1 (FU-A fragments), or HEVC or AV1 profile 0
// when the viewer can decode them, repaired with RTX and FlexFEC, paced by
// transport-wide feedback, and capped in the receiver's playout delay by the
// playout-delay header extension. Everything else the browser could offer
// (VP8, VP9, RED, ULPFEC, H.264 in mode 0) the host never sends, so it is
// left out of the offer.

export const TRANSPORT_CC_URI = 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01';
export const PLAYOUT_DELAY_URI = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';

/** The payload type the host's native H.264 is first registered under. */
export const NATIVE_H264_PT = 102;

export interface CodecCapability {
  mimeType: string;
  clockRate: number;
  channels?: number;
  sdpFmtpLine?: string;
}

/** One "key=value" piece of a format line, keys in any case. */
export function fmtpValue(fmtp: string | undefined, key: string): string | undefined {
  for (const piece of (fmtp ?? '').split(';')) {
    const at = piece.indexOf('=');
    if (at > 0 && piece.slice(0, at).trim().toLowerCase() === key) return piece.slice(at + 1).trim();
  }
  return undefined;
}

function rank(c: CodecCapability): number | null {
  const mime = c.mimeType.toLowerCase();
  if (c.clockRate !== 90000) return null;
  if (mime === 'video/h264') {
    if (fmtpValue(c.sdpFmtpLine, 'packetization-mode') !== '1') return null;
    // Constrained baseline 42001f is the browser's first mode-1 H.264, the one on 102.
    return fmtpValue(c.sdpFmtpLine, 'profile-level-id')?.toLowerCase() === '42001f' ? 0 : 1;
  }
  if (mime === 'video/h265') return 2;
  // Profile 0 only: the host's fixed AV1 mapping wants exactly one such type.
  if (mime === 'video/av1') return (fmtpValue(c.sdpFmtpLine, 'profile') ?? '0') === '0' ? 3 : null;
  if (mime === 'video/rtx') return 4;
  if (mime === 'video/flexfec-03') return 5;
  return null;
}

/**
 * The browser's receive codecs in the order the native offer names them:
 * H.264 of packetization mode 1 (constrained baseline 42001f first), HEVC,
 * AV1 profile 0, then RTX and FlexFEC-03 when the browser has them. Null
 * when the browser has no H.264 of mode 1 (then nothing is changed and the
 * host says what it could not negotiate).
 */
export function nativeCodecOrder<T extends CodecCapability>(codecs: readonly T[]): T[] | null {
  const ranked = codecs
    .map((c, i) => ({ c, i, r: rank(c) }))
    .filter((x): x is { c: T; i: number; r: number } => x.r !== null)
    .sort((a, b) => a.r - b.r || a.i - b.i);
  if (!ranked.some((x) => x.r <= 1)) return null;
  return ranked.map((x) => x.c);
}

export interface HeaderExtensionChoice {
  uri: string;
  direction: string;
}

/** The transceiver's header extensions with transport-wide sequence numbers and playout delay on. */
export function withNativeExtensions<T extends HeaderExtensionChoice>(extensions: readonly T[]): T[] {
  return extensions.map((e) =>
    (e.uri === TRANSPORT_CC_URI || e.uri === PLAYOUT_DELAY_URI) && e.direction === 'stopped' ? { ...e, direction: 'sendrecv' } : e,
  );
}

interface NativeTransceiver {
  setCodecPreferences?(codecs: RTCRtpCodec[]): void;
  getHeaderExtensionsToNegotiate?(): HeaderExtensionChoice[];
  setHeaderExtensionsToNegotiate?(extensions: HeaderExtensionChoice[]): void;
}

/**
 * Shapes the native video transceiver before the offer is made. What a
 * browser lacks (the two methods, a capability list) leaves its own default
 * offer in place; the host answers that too.
 */
export function shapeNativeTransceiver(transceiver: RTCRtpTransceiver | undefined, receiverCaps: RTCRtpCapabilities | null): void {
  // A browser that gave no transceiver offers no video section; the host says so.
  if (!transceiver) return;
  const t = transceiver as unknown as NativeTransceiver;
  const order = receiverCaps ? nativeCodecOrder(receiverCaps.codecs) : null;
  if (order && typeof t.setCodecPreferences === 'function') {
    try {
      t.setCodecPreferences(order as RTCRtpCodec[]);
    } catch {
      // a browser that refuses this list keeps its own
    }
  }
  if (typeof t.getHeaderExtensionsToNegotiate === 'function' && typeof t.setHeaderExtensionsToNegotiate === 'function') {
    try {
      t.setHeaderExtensionsToNegotiate(withNativeExtensions(t.getHeaderExtensionsToNegotiate()));
    } catch {
      // likewise
    }
  }
}

/** What an offer's first video section names, as the host reads it. */
export interface NativeOfferSummary {
  /** Payload types by encoding ("H264/90000" → [102, ...]), in line order. */
  codecs: { [encoding: string]: number[] };
  /** The RTX type repairing each media type. */
  rtx: { [pt: number]: number };
  /** The feedback lines per payload type ("transport-cc", "nack", "nack pli", ...). */
  feedback: { [pt: number]: string[] };
  /** Header extension ids by URI. */
  extensions: { [uri: string]: number };
  direction: string;
}

/** The first video section of `sdp`, read line by line; null without one. */
export function summarizeVideoOffer(sdp: string): NativeOfferSummary | null {
  const lines = sdp.split('\n').map((l) => l.replace(/\r$/, '').trim());
  const start = lines.findIndex((l) => l.startsWith('m=video '));
  if (start < 0) return null;
  const end = lines.findIndex((l, i) => i > start && l.startsWith('m='));
  const section = lines.slice(start, end < 0 ? undefined : end);
  const s: NativeOfferSummary = { codecs: {}, rtx: {}, feedback: {}, extensions: {}, direction: 'sendrecv' };
  const encodings = new Map<number, string>();
  let directionSeen = false;
  for (const l of section) {
    let m: RegExpExecArray | null;
    if ((m = /^a=rtpmap:(\d+) (.+)$/.exec(l))) {
      const pt = Number(m[1]);
      encodings.set(pt, m[2]!);
      (s.codecs[m[2]!] ??= []).push(pt);
    } else if ((m = /^a=rtcp-fb:(\d+) (.+)$/.exec(l))) {
      (s.feedback[Number(m[1])] ??= []).push(m[2]!);
    } else if ((m = /^a=extmap:(\d+)(?:\/\S+)? (\S+)/.exec(l))) {
      s.extensions[m[2]!] = Number(m[1]);
    } else if (!directionSeen && /^a=(sendrecv|sendonly|recvonly|inactive)$/.test(l)) {
      s.direction = l.slice(2);
      directionSeen = true;
    }
  }
  for (const l of section) {
    const m = /^a=fmtp:(\d+) (.+)$/.exec(l);
    if (!m || encodings.get(Number(m[1]))?.toLowerCase() !== 'rtx/90000') continue;
    const apt = fmtpValue(m[2], 'apt');
    if (apt !== undefined && /^\d+$/.test(apt)) s.rtx[Number(apt)] = Number(m[1]);
  }
  return s;
}

/**
 * What the native offer lacks of what the host's native path uses, in
 * words (empty when it has everything): H.264 on 102 with its RTX and
 * transport-wide feedback, and the two header extensions. FlexFEC, HEVC and
 * AV1 are the browser's to offer or not.
 */
export function nativeOfferGaps(sdp: string): string[] {
  const s = summarizeVideoOffer(sdp);
  if (!s) return ['no video section'];
  const gaps: string[] = [];
  const h264 = s.codecs['H264/90000'] ?? [];
  if (!h264.includes(NATIVE_H264_PT)) gaps.push(`H.264 not on payload type ${NATIVE_H264_PT}`);
  const pt = h264.includes(NATIVE_H264_PT) ? NATIVE_H264_PT : h264[0];
  if (pt !== undefined) {
    if (s.rtx[pt] === undefined) gaps.push(`no RTX for payload type ${pt}`);
    const fb = s.feedback[pt] ?? [];
    for (const want of ['transport-cc', 'nack', 'nack pli']) if (!fb.includes(want)) gaps.push(`no "${want}" feedback for payload type ${pt}`);
  }
  if (s.extensions[TRANSPORT_CC_URI] === undefined) gaps.push('no transport-wide sequence number extension');
  if (s.extensions[PLAYOUT_DELAY_URI] === undefined) gaps.push('no playout-delay extension');
  return gaps;
}
