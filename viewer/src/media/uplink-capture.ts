// The viewer's microphone and camera captured and encoded in the browser, in
// the wire forms of uplink.ts: the microphone as Opus (24 kbit/s) through
// AudioEncoder when the browser has it, else 480-sample PCM frames, one
// datagram each; the camera through VideoEncoder in the codec the host
// advertised, its configuration before the first frame, a key at least every
// 2 s, each frame one bulk-lane message.
//
//   const mic = new MicUplink((d) => session.uplink?.datagram(d));
//   await mic.start(deviceId, () => onGone());   // asks for the chosen microphone ('' the default)
//   mic.stop();

import {
  BULK_MAX_MESSAGE,
  cameraConfigMessage,
  cameraFrameMessage,
  cameraSize,
  micDatagram,
  MIC_OPUS,
  MIC_OPUS_BITRATE,
  MIC_PCM,
  MIC_PCM_SAMPLES,
  MIC_SAMPLE_RATE,
  needsKeyFrame,
  pcmBytes,
  pickCameraCodec,
} from './uplink.js';
import { cameraConstraints, micConstraints } from './uplink-choice.js';

const CAMERA_BITRATE = 1_000_000;
const CAMERA_MAX_QUEUE = 2;

/** The browser's MediaStreamTrackProcessor (Chromium), read frame by frame. */
type TrackProcessor<T> = { readable: ReadableStream<T> };
type TrackProcessorCtor = new <T>(init: { track: MediaStreamTrack }) => TrackProcessor<T>;

function trackProcessor(): TrackProcessorCtor | null {
  const ctor = (globalThis as { MediaStreamTrackProcessor?: TrackProcessorCtor }).MediaStreamTrackProcessor;
  return ctor ?? null;
}

/** Stops the capture's tracks and closes its encoder. */
function release(stream: MediaStream | null, encoder: AudioEncoder | VideoEncoder | null): void {
  for (const t of stream?.getTracks() ?? []) t.stop();
  try {
    if (encoder && encoder.state !== 'closed') encoder.close();
  } catch {
    // already closed
  }
}

/** The id and label of the stream's first track's device. */
function trackDevice(stream: MediaStream | null): { id: string; label: string } | null {
  const track = stream?.getTracks()[0];
  if (!track) return null;
  return { id: track.getSettings().deviceId ?? '', label: track.label };
}

/** Tells `ended` once when the track ends by itself while the capture still runs (not on our own stop). */
function watchEnd(track: MediaStreamTrack, running: () => boolean, ended: (() => void) | undefined): void {
  if (!ended) return;
  track.addEventListener('ended', () => {
    if (running()) ended();
  }, { once: true });
}

/** Float samples resampled linearly from `rate` to 48 kHz. */
export function to48k(samples: Float32Array, rate: number): Float32Array {
  if (rate === MIC_SAMPLE_RATE) return samples;
  const n = Math.floor((samples.length * MIC_SAMPLE_RATE) / rate);
  const out = new Float32Array(n);
  const step = rate / MIC_SAMPLE_RATE;
  for (let i = 0; i < n; i++) {
    const at = i * step;
    const j = Math.floor(at);
    const a = samples[j] ?? 0;
    const b = samples[j + 1] ?? a;
    out[i] = a + (b - a) * (at - j);
  }
  return out;
}

export class MicUplink {
  private stream: MediaStream | null = null;
  private encoder: AudioEncoder | null = null;
  private running = false;
  private seq = 0;
  private pcm = new Float32Array(0);
  /** "opus" or "pcm" once started. */
  kind: 'opus' | 'pcm' | null = null;

  constructor(private readonly send: (datagram: Uint8Array) => void) {}

  /** The device the capture reads, once started. */
  get device(): { id: string; label: string } | null {
    return trackDevice(this.stream);
  }

  /**
   * Starts reading the microphone `deviceId` ('' the browser's default); `ended` is told when
   * the device goes (unplugged, taken) while the capture runs.
   */
  async start(deviceId = '', ended?: () => void): Promise<void> {
    const Processor = trackProcessor();
    if (!Processor) throw new Error('This browser cannot read the microphone frame by frame.');
    this.stream = await navigator.mediaDevices.getUserMedia({ audio: micConstraints(deviceId) });
    const track = this.stream.getAudioTracks()[0];
    if (!track) throw new Error('The microphone gave no sound track.');
    watchEnd(track, () => this.running, ended);
    this.running = true;
    const reader = new Processor<AudioData>({ track }).readable.getReader();
    void this.pump(reader);
  }

  stop(): void {
    this.running = false;
    release(this.stream, this.encoder);
    this.stream = null;
    this.encoder = null;
    this.kind = null;
  }

  private async pump(reader: ReadableStreamDefaultReader<AudioData>): Promise<void> {
    while (this.running) {
      const { value, done } = await reader.read();
      if (done || !value) break;
      try {
        if (this.kind === null) await this.choose(value);
        if (this.encoder) this.encoder.encode(value);
        else this.pcmFrames(value);
      } finally {
        value.close();
      }
    }
    reader.releaseLock();
  }

  /**
   * Opus when the browser encodes it at this rate, else PCM. The track's own
   * channel count is encoded: the host's decoder mixes an Opus stream down to
   * its one channel.
   */
  private async choose(first: AudioData): Promise<void> {
    const config: AudioEncoderConfig = {
      codec: 'opus',
      sampleRate: first.sampleRate,
      numberOfChannels: first.numberOfChannels,
      bitrate: MIC_OPUS_BITRATE,
    };
    let opus = false;
    try {
      opus = typeof AudioEncoder !== 'undefined' && (await AudioEncoder.isConfigSupported(config)).supported === true;
    } catch {
      opus = false;
    }
    if (!opus) {
      this.kind = 'pcm';
      return;
    }
    this.encoder = new AudioEncoder({
      output: (chunk) => {
        const bytes = new Uint8Array(chunk.byteLength);
        chunk.copyTo(bytes);
        this.send(micDatagram(MIC_OPUS, this.seq++, performance.now(), bytes));
      },
      error: () => this.fallBackToPcm(),
    });
    this.encoder.configure({ ...config, opus: { frameDuration: 20_000 } } as AudioEncoderConfig);
    this.kind = 'opus';
  }

  private fallBackToPcm(): void {
    this.encoder = null;
    this.kind = 'pcm';
  }

  private pcmFrames(data: AudioData): void {
    const raw = new Float32Array(data.numberOfFrames);
    data.copyTo(raw, { planeIndex: 0, format: 'f32-planar' });
    const samples = to48k(raw, data.sampleRate);
    const joined = new Float32Array(this.pcm.length + samples.length);
    joined.set(this.pcm);
    joined.set(samples, this.pcm.length);
    let at = 0;
    for (; at + MIC_PCM_SAMPLES <= joined.length; at += MIC_PCM_SAMPLES) {
      const frame = joined.subarray(at, at + MIC_PCM_SAMPLES);
      this.send(micDatagram(MIC_PCM, this.seq++, performance.now(), pcmBytes(frame)));
    }
    this.pcm = joined.slice(at);
  }
}

const ENCODER_OPTIONS: Record<string, Partial<VideoEncoderConfig>> = {
  avc1: { avc: { format: 'avc' } } as Partial<VideoEncoderConfig>,
  hvc1: { hevc: { format: 'hevc' } } as Partial<VideoEncoderConfig>,
  av01: {},
};

export class CameraUplink {
  private stream: MediaStream | null = null;
  private encoder: VideoEncoder | null = null;
  private running = false;
  private seq = 0;
  private lastKeyMs: number | null = null;
  private forceKey = false;
  /** The encoder's latest configuration message, sent again before each key frame. */
  private config: Uint8Array | null = null;
  /** The codec tag in use once started. */
  tag: string | null = null;
  /** Frames too large for one bulk message, dropped. */
  oversized = 0;

  constructor(private readonly send: (message: Uint8Array) => void) {}

  /** The device the capture reads, once started. */
  get device(): { id: string; label: string } | null {
    return trackDevice(this.stream);
  }

  /**
   * Starts the camera `deviceId` ('' the browser's default) with the first of the host's
   * `advertised` tags this browser encodes, telling `announce` the tag before the first frame;
   * throws when none. `ended` is told when the device goes while the capture runs.
   */
  async start(advertised: readonly string[], announce: (tag: string) => void, deviceId = '', ended?: () => void): Promise<void> {
    const Processor = trackProcessor();
    if (!Processor || typeof VideoEncoder === 'undefined') throw new Error('This browser cannot encode the camera.');
    this.stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints(deviceId) });
    const track = this.stream.getVideoTracks()[0];
    if (!track) throw new Error('The camera gave no picture.');
    watchEnd(track, () => this.running, ended);
    const settings = track.getSettings();
    const size = cameraSize(settings.width ?? 1280, settings.height ?? 720);
    const config = (codec: string, tag: string): VideoEncoderConfig => ({
      codec,
      width: size.width,
      height: size.height,
      bitrate: CAMERA_BITRATE,
      framerate: settings.frameRate ?? 30,
      latencyMode: 'realtime',
      ...ENCODER_OPTIONS[tag],
    });
    const picked = await pickCameraCodec(advertised, async (codec) => {
      const tag = Object.keys(ENCODER_OPTIONS).find((t) => codec.startsWith(t.slice(0, 3))) ?? 'avc1';
      try {
        return (await VideoEncoder.isConfigSupported(config(codec, tag))).supported === true;
      } catch {
        return false;
      }
    });
    if (!picked) {
      this.stop();
      throw new Error('This browser encodes none of the camera codecs the host decodes.');
    }
    this.tag = picked.tag;
    announce(picked.tag);
    this.encoder = new VideoEncoder({
      output: (chunk, meta) => this.output(chunk, meta, size),
      error: () => this.stop(),
    });
    this.encoder.configure(config(picked.codec, picked.tag));
    this.running = true;
    const reader = new Processor<VideoFrame>({ track }).readable.getReader();
    void this.pump(reader);
  }

  stop(): void {
    this.running = false;
    release(this.stream, this.encoder);
    this.stream = null;
    this.encoder = null;
    this.config = null;
    this.lastKeyMs = null;
  }

  /**
   * On a new connection: the next frame is a key, behind the configuration, as the host's
   * new session knows neither.
   */
  resume(): void {
    this.forceKey = true;
  }

  private async pump(reader: ReadableStreamDefaultReader<VideoFrame>): Promise<void> {
    while (this.running) {
      const { value, done } = await reader.read();
      if (done || !value) break;
      const encoder = this.encoder;
      if (encoder && encoder.state === 'configured' && encoder.encodeQueueSize <= CAMERA_MAX_QUEUE) {
        const now = performance.now();
        const key = this.forceKey || needsKeyFrame(this.lastKeyMs, now);
        if (key) {
          this.lastKeyMs = now;
          this.forceKey = false;
        }
        encoder.encode(value, { keyFrame: key });
      }
      value.close();
    }
    reader.releaseLock();
  }

  /**
   * Each key frame goes behind the configuration, so a configuration the host missed (a new
   * connection, a lane that opened late) costs it one key interval; the host ignores a repeat.
   */
  private output(chunk: EncodedVideoChunk, meta: EncodedVideoChunkMetadata | undefined, size: { width: number; height: number }): void {
    const described = meta?.decoderConfig;
    let configSent = false;
    if (described && this.tag) {
      const d = described.description;
      const description = descriptionBytes(d);
      this.config = cameraConfigMessage(this.tag, described.codedWidth ?? size.width, described.codedHeight ?? size.height, description);
      this.send(this.config);
      configSent = true;
    }
    if (!this.config) return;
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    const message = cameraFrameMessage(chunk.type === 'key', this.seq++, chunk.timestamp / 1000, bytes);
    if (message.length > BULK_MAX_MESSAGE) {
      this.oversized++;
      this.forceKey = true;
      return;
    }
    if (chunk.type === 'key' && !configSent) this.send(this.config);
    this.send(message);
  }
}

/** A decoder description (avcC, hvcC, av1C) as bytes of its own. */
function descriptionBytes(d: AllowSharedBufferSource | undefined): Uint8Array {
  if (d === undefined) return new Uint8Array(0);
  if (ArrayBuffer.isView(d)) return new Uint8Array(d.buffer, d.byteOffset, d.byteLength).slice();
  return new Uint8Array(d).slice();
}
