// What the sound tests look at in the page, whichever carrier brings the
// sound: `listenToDecoder` (an init script) notes every packet the page hands
// to its WebCodecs AudioDecoder and keeps channel 0 of every decoded frame in
// `window.__sound`; `toneSnrDb` fits a tone to decoded samples.
//
//   await tab.addInitScript(listenToDecoder);
//   ... window.__sound.packets.length, window.__sound.decoded ...
//   assert.ok(toneSnrDb(samples) > 20);

/** Runs in the page before its scripts: notes every packet handed to the decoder and keeps channel 0 of what it decodes. */
export function listenToDecoder() {
  const Decoder = window.AudioDecoder;
  const sound = { packets: [], decoded: [], errors: [] };
  window.__sound = sound;
  if (typeof Decoder !== 'function') return;
  window.AudioDecoder = class extends Decoder {
    constructor(init) {
      super({
        ...init,
        output: (data) => {
          try {
            const left = new Float32Array(data.numberOfFrames);
            data.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
            sound.decoded.push(Array.from(left));
          } catch (e) {
            sound.errors.push(String(e));
          }
          init.output(data);
        },
      });
    }
    decode(chunk) {
      sound.packets.push({ at: performance.now(), bytes: chunk.byteLength });
      return super.decode(chunk);
    }
  };
}

/** The best-fitting tone at `hz` over the samples (at `rate`), and what is left, in dB. */
export function toneSnrDb(samples, hz = 1000, rate = 48000) {
  let ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (let i = 0; i < samples.length; i++) {
    const w = (2 * Math.PI * hz * i) / rate;
    const s = Math.sin(w), c = Math.cos(w);
    ss += s * s; sc += s * c; cc += c * c; ys += samples[i] * s; yc += samples[i] * c;
  }
  const det = ss * cc - sc * sc;
  const a = (ys * cc - yc * sc) / det;
  const b = (yc * ss - ys * sc) / det;
  let signal = 0, noise = 0;
  for (let i = 0; i < samples.length; i++) {
    const w = (2 * Math.PI * hz * i) / rate;
    const fit = a * Math.sin(w) + b * Math.cos(w);
    signal += fit * fit;
    noise += (samples[i] - fit) ** 2;
  }
  return 10 * Math.log10(signal / Math.max(noise, 1e-30));
}
