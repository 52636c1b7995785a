// The viewer's microphone and camera to the Mac, from the page's buttons to
// the host's virtual devices: headless Chromium with fake capture devices (a
// 440 Hz tone and ffmpeg's test pattern, both made by ffmpeg) signs in to
// tavric-app, presses "Mic" and "Camera" in the side panel; the page's
// microphone datagrams carry the tone (Opus in 20 ms packets, decoded back:
// SNR above 20 dB at 440 Hz), the host's microphone sink takes them, and its
// camera intake builds a decoder for the page's configuration and decodes
// its frames, whose bar
// centres (in the host's debug snapshot, TAVRIC_CAM_DEBUG_PNG=1) have the
// test pattern's colours, over WebTransport ("/") and over the data channels
// ("webrtc"). The connection drops once the host hears the microphone and
// again once it has the camera's configuration: the host's session on the
// page's next connection hears and decodes them too.
//
// tavric-app takes the microphone's last hop itself: its scripted Mac's audio
// server serves the plug-in's own device, the sink's output stream is pulled
// through the plug-in's IO cycle, and an application of the scripted Mac
// records the device's input (TAVRIC_SCRIPTED_VIRTUAL_MIC_RECORD): while the
// page streams, a whole second of its last three holds the tone (SNR above
// 20 dB at 440 Hz). It takes the camera's last hop too: its scripted Mac's
// camera service runs the camera extension in process and serves its device,
// the producer finds it by its UID and enqueues the decoded pictures on its
// sink stream, and an application of the scripted Mac reads the camera's
// source stream (TAVRIC_SCRIPTED_VIRTUAL_CAMERA_RECORD): while the page
// streams, the latest picture it delivered has the pattern's bar colours.
//
// The page's own bytes, kept as it sends them, are then replayed through the
// host's virtual devices (uplink_replay): the plug-in's input, read as a Mac
// application reads it, holds the tone (its loudest frequency 440 Hz, SNR
// above 20 dB) while the default input is switched to it and put back after,
// and the camera extension's source stream delivers pictures whose bar
// centres have the pattern's colours.
//
// A second viewer taking control stops the first one's microphone and camera
// within 1 s of its claim, with the page saying why, and the host's camera
// ends on the page's "off", over both carriers.
//
// A Mac without its virtual microphone (no TAVRIC_SCRIPTED_VIRTUAL_MIC): the
// page hides Mic with the host's reason and sends only the camera, in the
// reference mode (TAVRIC_HOST_CONTROL_MODE=reference) too, over both carriers;
// with its virtual microphone the reference mode takes the page's microphone
// and camera as the actor mode does.
//
// Screenshots of the side panel (the live mark, the reason a device is not
// offered, the words once control is lost) and a copy of the host's decoded
// camera picture are saved to look at: TAVRIC_SCREENSHOTS, else
// screenshots/viewer_uplink beside the tavric-app given.
//
//   node tests/browser/viewer_uplink_test.mjs <tavric-app> <uplink_replay>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, screenshots, signIn, startHost } from './host.mjs';
import { toneSnrDb } from './sound_probe.mjs';

const appPath = process.argv[2];
const replayPath = process.argv[3];
if (!appPath || !replayPath) {
  console.error('usage: node viewer_uplink_test.mjs <tavric-app> <uplink_replay>');
  process.exit(2);
}
if (spawnSync('ffmpeg', ['-version']).status !== 0) {
  console.error('ffmpeg is needed for the fake capture files');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-uplink-'));
const shoot = screenshots('viewer_uplink', appPath);
const tone = join(work, 'tone.wav');
const pattern = join(work, 'testsrc.y4m');
let browser;

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
  assert.equal(r.status, 0, String(r.stderr));
}

before(async () => {
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=20', '-ac', '1', tone]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=640x480:rate=30:duration=4', '-pix_fmt', 'yuv420p', pattern]);
  browser = await launchChromium({
    args: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${tone}`,
      `--use-file-for-fake-video-capture=${pattern}`,
    ],
  });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

const W = 640;
const H = 480;

/** The first frame of `file` (PNG or y4m) as W x H RGB bytes. */
function rgbOf(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, '-frames:v', '1', '-s', `${W}x${H}`,
    '-pix_fmt', 'rgb24', '-f', 'rawvideo', '-']);
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}

/** A raw BGRA picture of w x h as W x H RGB bytes. */
function rgbOfBgra(file, w, h) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'rawvideo', '-pix_fmt', 'bgra', '-s', `${w}x${h}`,
    '-i', file, '-frames:v', '1', '-s', `${W}x${H}`, '-pix_fmt', 'rgb24', '-f', 'rawvideo', '-']);
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}

/** The width a PNG file's header gives (0 when the file is not whole yet). */
function pngWidth(file) {
  const bytes = readFileSync(file);
  return bytes.length >= 24 ? bytes.readUInt32BE(16) : 0;
}

/** Runs uplink_replay with `args`; its "key=value" answer as an object. */
function replay(args) {
  const r = spawnSync(replayPath, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `uplink_replay ${args.join(' ')}: ${r.stderr}`);
  return Object.fromEntries(r.stdout.trim().split(/\s+/).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
}

/** The page's kept messages of `kind` ("__mic", "__camera"), written as records to a file of the work folder. */
async function keptRecords(tab, kind, name) {
  const file = join(work, name);
  writeFileSync(file, Buffer.from(await tab.evaluate(recordsOf, kind), 'base64'));
  return file;
}

function expectBars(got, want, what) {
  for (let i = 0; i < want.length; i++) {
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(got[i][c] - want[i][c]) <= 40, `${what}, bar ${i}: ${got[i]} against the pattern's ${want[i]}`);
    }
  }
}

/** The centres of the test pattern's bars: an 8 x 4 grid's top three rows (the fourth moves). */
function barCentres(rgb) {
  const out = [];
  for (let gy = 0; gy < 3; gy++) {
    for (let gx = 0; gx < 8; gx++) {
      const x = Math.floor((gx * W) / 8 + W / 16);
      const y = Math.floor((gy * H) / 4 + H / 8);
      const at = (y * W + x) * 3;
      out.push([rgb[at], rgb[at + 1], rgb[at + 2]]);
    }
  }
  return out;
}

// Runs in the page before its scripts: keeps the first microphone datagrams
// the page sends (marker 0xA1, Opus) and its first camera messages (0xC2,
// 0xC1, each one bulk-lane frame behind its 4-byte length), on WebTransport
// or on data channels.
function keepUplink() {
  const mic = [];
  const camera = [];
  window.__mic = mic;
  window.__camera = camera;
  const keep = (chunk) => {
    const bytes = chunk instanceof Uint8Array ? chunk : null;
    if (!bytes) return;
    if (bytes.length > 18 && bytes[0] === 0xa1 && bytes[1] === 2 && mic.length < 400) mic.push(bytes.slice());
    const framed = bytes.length > 5 && new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0) === bytes.length - 4;
    if (framed && (bytes[4] === 0xc1 || bytes[4] === 0xc2) && camera.length < 150) camera.push(bytes.slice(4));
  };
  const write = WritableStreamDefaultWriter.prototype.write;
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    keep(chunk);
    return write.call(this, chunk);
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    keep(data);
    return send.call(this, data);
  };
  // Each connection's way to be dropped; what is kept is the newest connection's.
  const links = [];
  window.__links = links;
  const opened = (drop) => {
    links.push(drop);
    mic.length = 0;
    camera.length = 0;
  };
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, init) {
    const channel = createDataChannel.call(this, label, init);
    if (label === 'control') opened(() => channel.close());
    return channel;
  };
  const Transport = window.WebTransport;
  if (Transport) {
    window.WebTransport = class extends Transport {
      constructor(...args) {
        super(...args);
        opened(() => this.close());
      }
    };
  }
}

/** Drops the page's connection; returns once the page shows the picture again on its next one. */
async function reconnect(tab) {
  const links = await tab.evaluate(() => {
    window.__links.at(-1)();
    return window.__links.length;
  });
  await tab.waitForFunction(
    (n) => window.__links.length > n && document.body.dataset.state === 'picture',
    links,
    HUNG,
  );
}

// Runs in the page: the kept messages of one kind as records (each a 4-byte
// little-endian length, then its bytes), base64.
function recordsOf(kind) {
  const kept = window[kind];
  const all = new Uint8Array(kept.reduce((n, m) => n + 4 + m.length, 0));
  const view = new DataView(all.buffer);
  let at = 0;
  for (const m of kept) {
    view.setUint32(at, m.length, true);
    all.set(m, at + 4);
    at += 4 + m.length;
  }
  let text = '';
  for (let i = 0; i < all.length; i += 0x8000) text += String.fromCharCode(...all.subarray(i, i + 0x8000));
  return btoa(text);
}

// Runs in the page: the kept Opus packets decoded (48 kHz, one channel).
async function decodeMicDatagrams() {
  const samples = [];
  const decoder = new AudioDecoder({
    output: (data) => {
      const left = new Float32Array(data.numberOfFrames);
      data.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
      samples.push(...left);
      data.close();
    },
    error: () => undefined,
  });
  decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 1 });
  window.__mic
    .slice(0, 250)
    .forEach((d, i) => decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: i * 20_000, data: d.subarray(18) })));
  await decoder.flush();
  return samples;
}

/** The last `n` samples of the scripted Mac's recording of the virtual microphone's input (32-bit float, 48 kHz). */
function recordedTail(file, n) {
  const bytes = readFileSync(file);
  const count = Math.floor(bytes.length / 4);
  const from = Math.max(0, count - n);
  const out = new Float64Array(count - from);
  for (let i = 0; i < out.length; i++) out[i] = bytes.readFloatLE((from + i) * 4);
  return out;
}

/** The 440 Hz tone's SNR over each stretch of `size` samples of `samples`, `step` apart, in dB. */
function stretchSnrs(samples, size, step = size) {
  const out = [];
  for (let at = 0; at + size <= samples.length; at += step) out.push(toneSnrDb(samples.subarray(at, at + size), 440));
  return out;
}

const MIC_SINK = 'mic uplink: host sink';
const CAM_CONFIG = 'camera passthrough: config received';
const CAM_FRAMES = 'camera passthrough: frame received + decoded';

async function until(cond, what, host) {
  const end = Date.now() + HUNG.timeout;
  while (!cond()) {
    if (Date.now() > end) {
      const tail = (host.out + host.err).split('\n').slice(-60).join('\n');
      throw new Error(`not in time: ${what}\n${tail}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The host's lines holding `text`. */
function lines(host, text) {
  return (host.out + host.err).split('\n').filter((l) => l.includes(text));
}

async function sendsMicAndCamera(page, mode = {}) {
  const home = join(work, `home-${page || 'wt'}${mode.TAVRIC_HOST_CONTROL_MODE ? '-reference' : ''}`);
  // What an application of the scripted Mac records from the virtual microphone's input.
  const recording = join(work, `mic-input-${page || 'wt'}${mode.TAVRIC_HOST_CONTROL_MODE ? '-reference' : ''}.f32`);
  // The latest picture an application of the scripted Mac read from the virtual camera.
  const seen = join(work, `camera-seen-${page || 'wt'}${mode.TAVRIC_HOST_CONTROL_MODE ? '-reference' : ''}.png`);
  const host = await startHost(appPath, {
    work,
    home,
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_CAM_DEBUG_PNG: '1',
      TAVRIC_SCRIPTED_VIRTUAL_MIC: '1',
      TAVRIC_SCRIPTED_VIRTUAL_MIC_RECORD: recording,
      TAVRIC_SCRIPTED_VIRTUAL_CAMERA_RECORD: seen,
      ...mode,
    },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await tab.addInitScript(keepUplink);
    await signIn(tab, host, HUNG, page);
    await tab.waitForSelector('body[data-state="picture"], body[data-state="live"]', HUNG);

    // The side panel's buttons, as the person presses them.
    await tab.click('#btn-panel');
    await tab.click('#btn-mic');
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', HUNG);
    // Once the host hears it the connection drops: the host's session on the page's next connection hears it too.
    await until(() => lines(host, MIC_SINK).length > 0, 'the first microphone packet', host);
    await reconnect(tab);
    await until(() => lines(host, MIC_SINK).some((l) => /packets=500\b/.test(l)), 'five hundred microphone packets', host);
    const first = lines(host, MIC_SINK)[0];
    assert.match(first, /codec="opus"/, `${page || 'wt'}: Opus through AudioEncoder: ${first}`);
    // tavric-app's own last hop, while the page streams (and before the page is asked to decode its datagrams,
    // which holds up its sending): the sink's output stream plays into the plug-in's device, pulled through its
    // IO cycle, and the device's input, as a Mac application records it, holds the tone.
    assert.ok(
      lines(host, 'mic sink: output device').some((l) => l.includes('Tavric Desktop Microphone')),
      'the sink plays into the plug-in\'s device',
    );
    await until(() => existsSync(recording) && statSync(recording).size >= 4 * 144_000, 'three seconds of the device\'s input', host);
    // The last three seconds: one whole second of them (stepped by 100 ms) carries the tone unbroken, whatever
    // re-priming a late packet caused around it.
    const input = recordedTail(recording, 144_000);
    const seconds = stretchSnrs(input, 48_000, 4_800);
    const best = Math.max(...seconds);
    console.log(`# ${page || 'wt'}: the device's input, the last three seconds: the best second's SNR ${best.toFixed(1)} dB; ` +
      `100 ms stretches ${stretchSnrs(input, 4_800).map((w) => w.toFixed(0)).join(' ')}`);
    assert.ok(best > 20, `the tone on the device's input: SNR of each second, 100 ms apart: ${seconds.join(' ')}`);
    await tab.waitForFunction(() => window.__mic.length >= 250, null, HUNG);
    const heard = await tab.evaluate(decodeMicDatagrams);
    // Past the encoder's start.
    const snr = toneSnrDb(heard.slice(4_800, 4_800 + 96_000), 440);
    assert.ok(heard.length >= 100_000 && snr > 20, `the tone in the page's datagrams: SNR ${snr} dB over ${heard.length} samples`);
    // The same datagrams into the plug-in, heard on its input.
    await tab.waitForFunction(() => window.__mic.length >= 400, null, HUNG);
    const mic = replay(['mic', await keptRecords(tab, '__mic', `mic-${page || 'wt'}.rec`)]);
    console.log(`# ${page || 'wt'}: the plug-in's input ${JSON.stringify(mic)}`);
    assert.ok(Math.abs(mic.peak_hz - 440) <= 10 && mic.snr_db > 20, `the plug-in's input: ${JSON.stringify(mic)}`);
    assert.equal(mic.switched, 1, 'the default input is the virtual microphone while the capture is live');
    assert.equal(mic.restored, 1, 'the previous default input is put back after');

    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', HUNG);
    // The same for the camera: the next connection's session gets the configuration and decodes its frames.
    await until(() => lines(host, CAM_CONFIG).length > 0, 'the camera configuration', host);
    await reconnect(tab);
    const mark = { out: host.out.length, err: host.err.length };
    const since = (text) => lines({ out: host.out.slice(mark.out), err: host.err.slice(mark.err) }, text);
    await until(() => since(CAM_FRAMES).some((l) => /frames=60\b/.test(l)), 'sixty camera frames decoded', host);
    const config = lines(host, CAM_CONFIG)[0];
    assert.match(config, /decoder_ok=true/, config);
    assert.match(config, /w=640\b/, config);
    assert.match(config, /h=480\b/, config);
    // The camera extension was asked for once, however often the camera came on.
    assert.equal(lines(host, 'camera system extension activation request submitted').length, 1);
    const snapshot = join(home, 'tavric-cam-latest.png');
    await until(() => existsSync(snapshot), 'the camera snapshot', host);
    const want = barCentres(rgbOf(pattern));
    const got = barCentres(rgbOf(snapshot));
    expectBars(got, want, 'the host\'s snapshot');
    copyFileSync(snapshot, join(shoot.folder, `${page || 'wt'}-host-camera.png`));
    // tavric-app's own last hop, while the page streams: the producer found the extension's device and feeds its
    // sink stream, and the camera's source stream, as a Mac application reads it, shows the page's picture (its
    // 640 x 480, not the extension's 1280 x 720 idle frames) with the pattern's bars.
    assert.ok(lines(host, 'virtual camera producer: connected to output/sink stream').length > 0, 'the producer found the device');
    assert.equal(lines(host, 'virtual camera producer: Tavric device not found').length, 0);
    await until(() => existsSync(seen) && pngWidth(seen) === W, 'the page\'s picture on the camera\'s source stream', host);
    expectBars(barCentres(rgbOf(seen)), want, 'the camera\'s source stream in tavric-app');
    copyFileSync(seen, join(shoot.folder, `${page || 'wt'}-mac-camera.png`));
    await shoot(tab, `${page || 'wt'}-sending`);
    // The page's camera messages through the producer into the extension, whose source delivers them.
    await tab.waitForFunction(() => window.__camera.length >= 90, null, HUNG);
    const delivered = join(work, `camera-${page || 'wt'}.bgra`);
    const cam = replay(['camera', await keptRecords(tab, '__camera', `camera-${page || 'wt'}.rec`), delivered]);
    console.log(`# ${page || 'wt'}: the extension's source ${JSON.stringify(cam)}`);
    assert.ok(cam.frames >= 60 && cam.w === W && cam.h === H, `the extension's source: ${JSON.stringify(cam)}`);
    expectBars(barCentres(rgbOfBgra(delivered, cam.w, cam.h)), want, 'the extension\'s source');

    // Off again: the capture ends and the camera's decoder goes.
    await tab.click('#btn-mic');
    await tab.click('#btn-camera');
    await until(() => lines(host, 'camera passthrough: capture ended').length > 0, 'the camera ended', host);
    // The decoder's file goes as it is torn down, just after that line.
    await until(() => !existsSync(snapshot), 'the snapshot gone with the camera', host);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

// Runs in the page before its scripts: keeps every track the page captures.
function keepTracks() {
  window.__tracks = [];
  const gum = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = async function (constraints) {
    const stream = await gum.call(this, constraints);
    for (const t of stream.getTracks()) window.__tracks.push(t);
    return stream;
  };
}

/** How soon the page stops its microphone and camera once another viewer takes control. */
const STOP_MS = 1_000;

/**
 * A second viewer takes control: the first one's microphone and camera stop within STOP_MS of the
 * claim, the page says why, and the host's camera ends on the page's "off".
 */
async function stopsOnLosingControl(page) {
  const host = await startHost(appPath, {
    work,
    home: join(work, `home-claim-${page || 'wt'}`),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_VIRTUAL_MIC: '1' },
  });
  const contexts = [];
  const viewer = async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    const tab = await context.newPage();
    await tab.addInitScript(keepTracks);
    await signIn(tab, host, HUNG, page);
    await tab.waitForSelector('body[data-state="picture"], body[data-state="live"]', HUNG);
    await tab.click('#btn-panel');
    return tab;
  };
  try {
    const first = await viewer();
    await inRole(first, 'Controller');
    await first.click('#btn-mic');
    await first.click('#btn-camera');
    await first.waitForSelector('#btn-mic[aria-pressed="true"]', HUNG);
    await first.waitForSelector('#btn-camera[aria-pressed="true"]', HUNG);
    assert.equal(await first.textContent('#uplink-live'), '● Mic · Camera');
    await shoot(first, `${page || 'wt'}-live-before-claim`);
    await until(() => lines(host, MIC_SINK).length > 0 && lines(host, CAM_CONFIG).length > 0, 'the host hears and sees the page', host);

    const second = await viewer();
    await inRole(second, 'Watching');
    const claimed = Date.now();
    await second.click('#btn-claim');
    await first.waitForFunction(() => window.__tracks.length >= 2 && window.__tracks.every((t) => t.readyState === 'ended'), null, HUNG);
    const took = Date.now() - claimed;
    console.log(`# ${page || 'wt'}: the first viewer's microphone and camera stopped ${took} ms after the second took control`);
    assert.ok(took <= STOP_MS, `stopped ${took} ms after the claim`);
    await inRole(second, 'Controller');
    assert.match(await first.textContent('#send-note'), /no longer controls the computer/);
    assert.equal(await first.isVisible('#uplink-live'), false, 'the live mark is gone');
    assert.equal(await first.isDisabled('#btn-mic'), true, 'a watcher cannot start them again');
    await shoot(first, `${page || 'wt'}-stopped-on-claim`);
    // The host takes the page's "off" sent after the fact: the Mac's applications lose the camera too.
    await until(() => lines(host, 'camera passthrough: capture ended').length > 0, 'the host\'s camera ended', host);
  } finally {
    for (const c of contexts) await c.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

/**
 * A Mac without its virtual microphone (the scripted audio has no such device and the host carries no driver to
 * install): the host says so in its "camcaps", the page hides Mic with the reason and sends no "miccap", and the
 * camera is still offered and reaches the host.
 */
async function noVirtualMicrophone(page, mode = {}) {
  const tag = `${page || 'wt'}${mode.TAVRIC_HOST_CONTROL_MODE ? '-reference' : ''}`;
  const host = await startHost(appPath, {
    work,
    home: join(work, `home-nomic-${tag}`),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', ...mode },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await tab.addInitScript(keepTracks);
    await signIn(tab, host, HUNG, page);
    await tab.waitForSelector('body[data-state="picture"], body[data-state="live"]', HUNG);
    await tab.click('#btn-panel');
    await tab.waitForSelector('#btn-camera:not([hidden])', HUNG);
    assert.equal(await tab.isVisible('#btn-mic'), false, 'Mic hidden');
    assert.equal(await tab.isVisible('#mic-device'), false, 'no microphone list');
    assert.match(await tab.textContent('#send-why'), /virtual microphone is not installed/);
    assert.ok(await tab.isVisible('#send-why'), 'the reason is in sight');
    await shoot(tab, `${tag}-no-microphone`);
    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', HUNG);
    await until(() => lines(host, CAM_CONFIG).length > 0, 'the camera configuration', host);
    assert.equal(await tab.textContent('#uplink-live'), '● Camera');
    assert.deepEqual(await tab.evaluate(() => window.__tracks.map((t) => t.kind)), ['video'], 'no microphone was asked for');
    assert.equal(lines(host, MIC_SINK).length, 0, 'no microphone packet reached the host');
    assert.equal(lines(host, 'not offered to the viewer').length >= 1, true, 'the host said why it left the microphone out');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

/** Waits until the page's About panel names its role ("Controller", "Watching"). */
function inRole(tab, role) {
  return tab.waitForFunction((r) => document.getElementById('panel-role').textContent === r, role, HUNG);
}

// Each case waits for the host and the page (each wait bounded by HUNG), then replays what the page sent.
const CASE = { timeout: 2 * HUNG.timeout };

test('over WebTransport another viewer taking control stops the page\'s microphone and camera within 1 s', CASE, () =>
  stopsOnLosingControl(''),
);

test('over data channels another viewer taking control stops the page\'s microphone and camera within 1 s', CASE, () =>
  stopsOnLosingControl('webrtc'),
);

test('over WebTransport the page sends its microphone and camera to the host', CASE, () => sendsMicAndCamera(''));

test('over data channels the page sends its microphone and camera to the host', CASE, () =>
  sendsMicAndCamera('webrtc'),
);

test('over WebTransport a Mac without its virtual microphone: Mic hidden with the reason, the camera still sent', CASE, () =>
  noVirtualMicrophone(''),
);

test('over data channels a Mac without its virtual microphone: Mic hidden with the reason, the camera still sent', CASE, () =>
  noVirtualMicrophone('webrtc'),
);

// The reference mode takes the viewer's microphone and camera the same way.
const REFERENCE = { TAVRIC_HOST_CONTROL_MODE: 'reference' };

test('in reference mode over WebTransport the page sends its microphone and camera to the host', CASE, () =>
  sendsMicAndCamera('', REFERENCE),
);

test('in reference mode over WebTransport: Mic hidden with the reason, the camera sent to the host', CASE, () =>
  noVirtualMicrophone('', REFERENCE),
);

test('in reference mode over data channels: Mic hidden with the reason, the camera sent to the host', CASE, () =>
  noVirtualMicrophone('webrtc', REFERENCE),
);
