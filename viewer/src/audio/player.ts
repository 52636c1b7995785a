// Plays the host's sound: each Opus packet is decoded with WebCodecs'
// AudioDecoder and the decoded frames are queued back to back on the audio
// clock, a small lead ahead of what is playing.
//
//   const player = new SoundPlayer();
//   await player.start();            // from a click: browsers start sound only after a gesture
//   player.packet(opusBytes);
//   player.volume = 0.5;
//
// The queue is kept short: when decoded sound runs more than MAX_LEAD_S
// ahead of the clock (the host sent a burst after a stall) the oldest of it
// is dropped rather than played late, and after a gap playback starts again
// a LEAD_S ahead instead of catching up.

const SAMPLE_RATE = 48000;
/** How far ahead of the clock the next frame is placed after a gap. */
const LEAD_S = 0.04;
/** Beyond this much sound queued, new frames are dropped until the queue drains. */
const MAX_LEAD_S = 0.2;

export class SoundPlayer {
  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  private decoder: AudioDecoder | null = null;
  private nextAt = 0;
  private vol = 1;
  /** Frames decoded and dropped because the queue was full. */
  dropped = 0;
  /** Frames handed to the audio clock. */
  played = 0;
  /** Where the sound goes after the volume: the speakers, and whatever a test listens with. */
  output: AudioNode | null = null;

  get running(): boolean {
    return this.ctx !== null;
  }

  /** Opens the audio output; call from the person's gesture. Throws when the browser cannot play Opus. */
  async start(): Promise<void> {
    if (this.ctx) return;
    if (typeof AudioDecoder !== 'function') throw new Error('This browser cannot decode the host’s sound (no WebCodecs audio).');
    const config: AudioDecoderConfig = { codec: 'opus', sampleRate: SAMPLE_RATE, numberOfChannels: 2 };
    const support = await AudioDecoder.isConfigSupported(config);
    if (!support.supported) throw new Error('This browser cannot decode Opus sound.');
    const ctx = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
    const gain = ctx.createGain();
    gain.gain.value = this.vol;
    gain.connect(ctx.destination);
    this.ctx = ctx;
    this.gain = gain;
    this.output = gain;
    this.decoder = new AudioDecoder({
      output: (d) => this.play(d),
      // A bad packet breaks the decoder; the next packet starts a fresh one.
      error: () => (this.decoder = null),
    });
    this.decoder.configure(config);
    await ctx.resume().catch(() => undefined);
  }

  set volume(v: number) {
    this.vol = Math.min(1, Math.max(0, Number.isFinite(v) ? v : 1));
    if (this.gain) this.gain.gain.value = this.vol;
  }

  get volume(): number {
    return this.vol;
  }

  /** One Opus packet from the sound lane. */
  packet(data: Uint8Array): void {
    if (!this.ctx) return;
    if (!this.decoder || this.decoder.state === 'closed') {
      this.decoder = new AudioDecoder({ output: (d) => this.play(d), error: () => (this.decoder = null) });
      this.decoder.configure({ codec: 'opus', sampleRate: SAMPLE_RATE, numberOfChannels: 2 });
    }
    try {
      // Time stamps only order the decoder's output; playback follows the audio clock.
      this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: 0, data }));
    } catch {
      this.decoder = null;
    }
  }

  private play(d: AudioData): void {
    const ctx = this.ctx;
    try {
      if (!ctx || !this.gain) return;
      const now = ctx.currentTime;
      if (this.nextAt < now) this.nextAt = now + LEAD_S;
      if (this.nextAt - now > MAX_LEAD_S) {
        this.dropped++;
        return;
      }
      const frames = d.numberOfFrames;
      const channels = d.numberOfChannels;
      const buffer = ctx.createBuffer(channels, frames, d.sampleRate);
      if (d.format === 'f32-planar') {
        for (let ch = 0; ch < channels; ch++) {
          const plane = new Float32Array(frames);
          d.copyTo(plane, { planeIndex: ch });
          buffer.copyToChannel(plane, ch);
        }
      } else {
        // Interleaved (what Opus decoders give): one plane, split here rather than by the browser.
        const all = new Float32Array(frames * channels);
        d.copyTo(all, { planeIndex: 0, format: 'f32' });
        for (let ch = 0; ch < channels; ch++) {
          const plane = buffer.getChannelData(ch);
          for (let i = 0; i < frames; i++) plane[i] = all[i * channels + ch]!;
        }
      }
      const src = ctx.createBufferSource();
      src.buffer = buffer;
      src.connect(this.gain);
      src.start(this.nextAt);
      this.nextAt += frames / d.sampleRate;
      this.played++;
    } finally {
      d.close();
    }
  }

  /** Stops the sound and lets the output go; start() opens it again. */
  close(): void {
    try {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    } catch {
      // already closed
    }
    this.decoder = null;
    void this.ctx?.close().catch(() => undefined);
    this.ctx = null;
    this.gain = null;
    this.output = null;
    this.nextAt = 0;
  }
}
