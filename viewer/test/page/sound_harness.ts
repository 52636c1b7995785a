// Browser harness for the page's sound path: a 1 kHz sine encoded as Opus by
// the browser's own WebCodecs encoder, framed as the host frames its sound
// lane, read by AudioLaneReader and played by SoundPlayer, with an analyser on
// the player's output. Bundled by the build.
import { AudioLaneReader } from '../../src/audio/lane.js';
import { SoundPlayer } from '../../src/audio/player.js';

declare global {
  interface Window {
    runSound: () => Promise<{ peakHz: number; packets: number; played: number; dropped: number; spanMs: number }>;
  }
}

const RATE = 48000;

async function sineOpus(seconds: number, hz: number): Promise<Uint8Array[]> {
  const packets: Uint8Array[] = [];
  const enc = new AudioEncoder({
    output: (chunk) => {
      const b = new Uint8Array(chunk.byteLength);
      chunk.copyTo(b);
      packets.push(b);
    },
    error: (e) => {
      throw e;
    },
  });
  enc.configure({ codec: 'opus', sampleRate: RATE, numberOfChannels: 2, bitrate: 96000 });
  const frames = RATE * seconds;
  const pcm = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) pcm[2 * i] = pcm[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * hz * i) / RATE);
  enc.encode(new AudioData({ format: 'f32', sampleRate: RATE, numberOfFrames: frames, numberOfChannels: 2, timestamp: 0, data: pcm }));
  await enc.flush();
  enc.close();
  return packets;
}

function lane(packets: Uint8Array[]): Uint8Array {
  const te = new TextEncoder();
  const parts: number[] = [];
  const unit = (kind: number, payload: ArrayLike<number>) => {
    const n = payload.length;
    parts.push(kind, (n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255, ...Array.from(payload));
  };
  unit(0, te.encode('{"role":"audio","codec":"opus","sampleRate":48000,"channels":2}'));
  packets.forEach((p, seq) => unit(2, [0, 0, (seq >> 8) & 255, seq & 255, 0, 0, 0, 0, 0, 0, 0, 0, ...p]));
  return new Uint8Array(parts);
}

window.runSound = async () => {
  const packets = await sineOpus(1, 1000);
  const bytes = lane(packets);
  const reader = new AudioLaneReader();
  const player = new SoundPlayer();
  await player.start();
  const ctx = (player.output as GainNode).context as AudioContext;
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 4096;
  player.output!.connect(analyser);
  // The lane arrives in uneven pieces, as a network gives it.
  const fedAt = ctx.currentTime;
  for (let at = 0; at < bytes.length; at += 333) {
    for (const item of reader.push(bytes.subarray(at, at + 333))) if (item.kind === 'packet') player.packet(item.data);
  }
  // The whole second came at once: the player keeps only what fits its short queue, and plays
  // that from a few tens of milliseconds on. Read the analyser while it plays: from 120 ms on,
  // and on a busy machine, where the decoder's output comes late, until the sound is heard
  // (at most a second of the audio clock).
  const start = ctx.currentTime;
  const spectrum = new Float32Array(analyser.frequencyBinCount);
  let peak = 0;
  await new Promise<void>((resolve) => {
    const check = () => {
      const waited = ctx.currentTime - start;
      if (waited > 0.12) {
        analyser.getFloatFrequencyData(spectrum);
        peak = 0;
        for (let i = 1; i < spectrum.length; i++) if (spectrum[i]! > spectrum[peak]!) peak = i;
        // A bin above -70 dBFS: something is playing (silence reads far lower).
        if (spectrum[peak]! > -70 || waited > 1.0) {
          resolve();
          return;
        }
      }
      setTimeout(check, 5);
    };
    check();
  });
  // The tone is heard as soon as the first frames play; on a busy machine the decoder may
  // still hold the rest of the burst. Count once every packet came out of it, played or dropped.
  const settleBy = performance.now() + 5000;
  while (player.played + player.dropped < packets.length && performance.now() < settleBy) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const result = {
    peakHz: (peak * ctx.sampleRate) / analyser.fftSize,
    packets: packets.length,
    played: player.played,
    dropped: player.dropped,
    // Audio-clock time from the first piece fed to the reading: on a busy machine decoding
    // spreads the burst out, and what played meanwhile left room in the queue.
    spanMs: (ctx.currentTime - fedAt) * 1000,
  };
  player.close();
  return result;
};
