// The Mac's sound to the viewer page, end to end: tavric-app plays its
// scripted 1 kHz tone (TAVRIC_SCRIPTED_AUDIO=sine) on the process's audio
// bus; headless Chromium signs in, opens "wt" and turns the sound on; the
// session's audio lane carries Opus over WebTransport and the page's
// WebCodecs AudioDecoder decodes it. About fifty packets a second arrive and
// the decoded sound is the tone (SNR above 20 dB), and an analyser on what
// the page plays peaks at 1 kHz; muting sends "audio" false and the lane's
// packets stop, sound on again brings them back. The capture stream attaches
// its system-audio output, whose sound goes on the same bus.
//
//   node tests/browser/composed_audio_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, signIn, startHost } from './host.mjs';
import { listenToDecoder, toneSnrDb } from './sound_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node composed_audio_test.mjs <tavric-app>');
  process.exit(2);
}

const TONE_HZ = 1000;
const RATE = 48000;
const HUNG = { timeout: 120_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-composed-audio-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Runs in the page before its scripts: counts what arrives on the sound lane
// (below the player, which a mute closes), notes every "audio" wish the page
// writes to the control stream, and the lane's stream opening with the audio
// INIT; each read of it is counted.
function watchLane() {
  const lane = { bytes: 0, wishes: [] };
  window.__lane = lane;
  const text = new TextDecoder();
  const isAudio = new WeakMap();
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = async function () {
    const r = await read.call(this);
    if (!r.done && r.value instanceof Uint8Array) {
      if (!isAudio.has(this)) isAudio.set(this, text.decode(r.value.subarray(0, 256)).includes('"role":"audio"'));
      if (isAudio.get(this)) lane.bytes += r.value.length;
    }
    return r;
  };
  const write = WritableStreamDefaultWriter.prototype.write;
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    // A write may carry several length-prefixed messages (big-endian u32 each).
    if (chunk instanceof Uint8Array) {
      const view = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
      for (let at = 0; at + 4 <= chunk.length; ) {
        const len = view.getUint32(at);
        const body = text.decode(chunk.subarray(at + 4, at + 4 + len));
        if (body.startsWith('{"t":"audio"')) lane.wishes.push(JSON.parse(body).on);
        at += 4 + len;
      }
    }
    return write.call(this, chunk);
  };
}

// Runs in the page before its scripts: an analyser beside the player's output
// hears every buffer it plays (one analyser per audio context).
function analyse() {
  const analysers = new WeakMap();
  window.__analysers = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    let a = analysers.get(this.context);
    if (!a) {
      a = this.context.createAnalyser();
      a.fftSize = 4096;
      analysers.set(this.context, a);
      window.__analysers.push(a);
    }
    this.connect(a);
    return start.apply(this, args);
  };
  // The loudest bin of the newest analyser: its frequency and level.
  window.__peak = () => {
    const a = window.__analysers.at(-1);
    if (!a) return null;
    const bins = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(bins);
    let best = 1;
    for (let i = 2; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
    return { hz: (best * a.context.sampleRate) / a.fftSize, db: bins[best] };
  };
}

test('the scripted tone reaches the page as Opus over WebTransport and decodes as the tone', async () => {
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_AUDIO: 'sine' } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(listenToDecoder);
    await tab.addInitScript(watchLane);
    await tab.addInitScript(analyse);
    await signIn(tab, host);
    await tab.waitForSelector('#btn-sound', { state: 'visible', ...HUNG });
    assert.equal(await tab.evaluate(() => window.__sound.packets.length), 0, 'no sound before the viewer asks for it');

    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__sound.packets.length >= 25, null, HUNG);
    // Two seconds of the lane once it runs.
    const from = await tab.evaluate(() => window.__sound.packets.length);
    const start = await tab.evaluate(() => performance.now());
    await tab.waitForTimeout(2000);
    const got = await tab.evaluate((t0) => {
      const s = window.__sound;
      const inWindow = s.packets.filter((p) => p.at >= t0 && p.at < t0 + 2000);
      return { inWindow: inWindow.length, empty: s.packets.filter((p) => p.bytes === 0).length, decoded: s.decoded, errors: s.errors };
    }, start);
    const rate = got.inWindow / 2;
    console.log(`${rate} packets per second; ${got.decoded.length} frames decoded after ${from} packets`);
    assert.ok(rate >= 45 && rate <= 55, `about 50 packets a second (${rate})`);
    assert.equal(got.empty, 0, 'no empty packet is sent');
    assert.deepEqual(got.errors, []);
    // A stretch of 20 frames (400 ms) from the middle of what was decoded.
    const mid = Math.floor(got.decoded.length / 2);
    const stretch = got.decoded.slice(mid - 10, mid + 10).flat();
    assert.equal(stretch.length, 20 * 960, 'each packet decodes to 20 ms');
    const snr = toneSnrDb(stretch, TONE_HZ, RATE);
    console.log(`decoded tone at ${snr.toFixed(1)} dB`);
    assert.ok(snr > 20, `the decoded sound is the tone (SNR ${snr.toFixed(1)} dB)`);
    // What the page plays peaks at the tone (one bin is 48000 / 4096 ≈ 11.7 Hz wide), well above silence.
    // One look can fall in a gap the player had on a loaded machine: the tone must show within seconds.
    const toneAt = (tone) => {
      const p = window.__peak();
      return p && Math.abs(p.hz - tone) < 24 && p.db > -60;
    };
    const heard = await tab.waitForFunction(toneAt, TONE_HZ, { timeout: 10_000, polling: 50 }).then(() => true, () => false);
    const peak = await tab.evaluate(() => window.__peak());
    assert.ok(heard, `the played sound peaks at 1 kHz: ${JSON.stringify(peak)}`);

    // Muting asks the host to stop ("audio" false): nothing more arrives on the lane.
    const laneBytes = () => tab.evaluate(() => window.__lane.bytes);
    assert.ok((await laneBytes()) > 0, 'the lane was counted while it ran');
    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__lane.wishes.at(-1) === false, null, HUNG);
    await tab.waitForTimeout(500);
    const muted = await laneBytes();
    const mutedPackets = await tab.evaluate(() => window.__sound.packets.length);
    await tab.waitForTimeout(1000);
    assert.equal(await laneBytes(), muted, 'nothing arrives on the lane while muted');
    assert.equal(await tab.evaluate(() => window.__sound.packets.length), mutedPackets, 'nothing is decoded while muted');

    // Sound on again: the page asks for it, and the lane's packets come back and play.
    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__lane.wishes.at(-1) === true, null, HUNG);
    await tab.waitForFunction((n) => window.__sound.packets.length >= n + 25, mutedPackets, HUNG);
    assert.ok((await laneBytes()) > muted, 'the lane runs again');
    // The channel's opening wish, then the person's three toggles; a first click that comes before the
    // control channel opens is not written itself but rides on the opening wish (then true), so the list is
    // [false, true, false, true] or [true, false, true].
    const wishes = await tab.evaluate(() => window.__lane.wishes);
    assert.ok(['[false,true,false,true]', '[true,false,true]'].includes(JSON.stringify(wishes)), `wishes: ${JSON.stringify(wishes)}`);
    assert.deepEqual(errors, []);
  } catch (e) {
    // A failed check must not leave the host running (the test would hang to its timeout).
    host.child.kill('SIGKILL');
    throw e;
  } finally {
    await context.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  // The capture stream took the Mac's system audio as its second output.
  assert.ok(
    (host.out + host.err).includes('SCK(zc) system-audio output attached (48 kHz stereo → Opus)'),
    'the capture stream attached no system-audio output',
  );
});
