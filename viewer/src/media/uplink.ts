// The viewer's microphone and camera sent to the host: the wire forms and
// the pacing rules, kept free of browser objects so that Node tests them
// against the host's own byte layouts.
//
//   const d = micDatagram(MIC_OPUS, seq++, performance.now(), opusPacket);   // unreliable datagram
//   lane.send(cameraConfigMessage('avc1', 1280, 720, description));           // bulk lane, first
//   lane.send(cameraFrameMessage(chunk.type === 'key', n++, ts, bytes));     // then each frame
//
// Microphone: one datagram per audio frame, Opus at 24 kbit/s when the
// browser encodes it, else 480 samples (10 ms) of 16-bit PCM. Camera: a
// configuration before the first frame of every start, then frames, a key
// frame at least every 2 s; the codec is one the host advertised ("camcaps").

export const MIC_MARKER = 0xa1;
export const MIC_PCM = 1;
export const MIC_OPUS = 2;
export const MIC_HEADER = 18;
export const MIC_OPUS_BITRATE = 24_000;
export const MIC_PCM_SAMPLES = 480;
export const MIC_SAMPLE_RATE = 48_000;

export const CAMERA_FRAME = 0xc1;
export const CAMERA_CONFIG = 0xc2;
export const CAMERA_FRAME_HEADER = 26;
export const CAMERA_CONFIG_HEADER = 12;
export const CAMERA_KEY_INTERVAL_MS = 2_000;
export const CAMERA_MAX_WIDTH = 3_840;
export const CAMERA_MAX_HEIGHT = 2_160;
/** A bulk-lane message holds at most this many bytes; a larger camera frame is dropped and a key asked for. */
export const BULK_MAX_MESSAGE = 65_536;

/** One microphone datagram: marker, kind, 4 reserved, sequence, sender time, payload. */
export function micDatagram(kind: number, seq: number, senderMs: number, payload: Uint8Array): Uint8Array {
  const out = new Uint8Array(MIC_HEADER + payload.length);
  const view = new DataView(out.buffer);
  out[0] = MIC_MARKER;
  out[1] = kind;
  view.setUint32(6, seq >>> 0, true);
  view.setFloat64(10, senderMs, true);
  out.set(payload, MIC_HEADER);
  return out;
}

/** Float samples (-1 ... 1) as 16-bit little-endian PCM. */
export function pcmBytes(samples: Float32Array): Uint8Array {
  const out = new Uint8Array(samples.length * 2);
  const view = new DataView(out.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] ?? 0));
    view.setInt16(2 * i, Math.round(s < 0 ? s * 32_768 : s * 32_767), true);
  }
  return out;
}

/** The camera configuration: marker, 0, tag, width, height, description length, description. */
export function cameraConfigMessage(tag: string, width: number, height: number, description: Uint8Array): Uint8Array {
  if (!/^[\x20-\x7e]{4}$/.test(tag)) throw new Error(`camera codec tag must be four ASCII characters: ${tag}`);
  if (description.length > 0xffff) throw new Error('camera decoder description is too long');
  const out = new Uint8Array(CAMERA_CONFIG_HEADER + description.length);
  const view = new DataView(out.buffer);
  out[0] = CAMERA_CONFIG;
  for (let i = 0; i < 4; i++) out[2 + i] = tag.charCodeAt(i);
  view.setUint16(6, width, true);
  view.setUint16(8, height, true);
  view.setUint16(10, description.length, true);
  out.set(description, CAMERA_CONFIG_HEADER);
  return out;
}

/** One encoded camera frame: marker, flags (bit 0 key), 0, sequence, timestamp, length, 0, payload. */
export function cameraFrameMessage(key: boolean, seq: number, timestampMs: number, payload: Uint8Array): Uint8Array {
  const out = new Uint8Array(CAMERA_FRAME_HEADER + payload.length);
  const view = new DataView(out.buffer);
  out[0] = CAMERA_FRAME;
  out[1] = key ? 1 : 0;
  view.setUint32(6, seq >>> 0, true);
  view.setFloat64(10, timestampMs, true);
  view.setUint32(18, payload.length, true);
  out.set(payload, CAMERA_FRAME_HEADER);
  return out;
}

/** WebCodecs codec strings the page tries for each tag the host may advertise, best first. */
const CAMERA_CODECS: Record<string, string> = {
  av01: 'av01.0.08M.08',
  hvc1: 'hvc1.1.6.L120.90',
  avc1: 'avc1.42E01F',
};

/**
 * The first tag of the host's "camcaps" list whose codec the browser can
 * encode (`canEncode` answers for a WebCodecs codec string), with that string.
 */
export async function pickCameraCodec(
  advertised: readonly string[],
  canEncode: (codec: string) => Promise<boolean>,
): Promise<{ tag: string; codec: string } | null> {
  for (const tag of advertised) {
    const codec = CAMERA_CODECS[tag];
    if (codec !== undefined && (await canEncode(codec))) return { tag, codec };
  }
  return null;
}

/** Whether the next frame must be a key frame: the first, or 2 s after the last key. */
export function needsKeyFrame(lastKeyMs: number | null, nowMs: number): boolean {
  return lastKeyMs === null || nowMs - lastKeyMs >= CAMERA_KEY_INTERVAL_MS;
}

/** The camera size sent: the track's, scaled down to fit 3,840 x 2,160, even. */
export function cameraSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, CAMERA_MAX_WIDTH / width, CAMERA_MAX_HEIGHT / height);
  const even = (v: number) => Math.max(2, Math.floor((v * scale) / 2) * 2);
  return { width: even(width), height: even(height) };
}

/** One bulk-lane message as the host reads it: its 4-byte big-endian length, then the message. */
export function bulkFrame(message: Uint8Array): Uint8Array {
  if (message.length < 1 || message.length > BULK_MAX_MESSAGE) throw new Error(`bulk message of ${message.length} bytes`);
  const out = new Uint8Array(4 + message.length);
  new DataView(out.buffer).setUint32(0, message.length, false);
  out.set(message, 4);
  return out;
}
