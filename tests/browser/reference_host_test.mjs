// The host in reference mode as a person uses it: tavric-app started with
// TAVRIC_HOST_CONTROL_MODE=reference serves its scripted display with every
// session decided in process (no host-control actor). Headless Chromium opens
// the address it prints, signs in, opens "wt" and paints the scripted picture
// within 2 s of the session opening; the picture keeps changing. A second
// viewer after the first left is served the same way, and SIGINT ends the
// host cleanly, with one primary lane per session or (TAVRIC_MULTISTREAM=1)
// the supervised forwarder set; the actor mode runs none of these parts.
// With two viewers at once the first controls and its keys
// reach the Mac (the event layer's stand-in writes every posted event to
// TAVRIC_POSTED_EVENTS_FILE), the rider's do not; when the first hides, the
// second controls, and the first's "claim" once shown takes control back.
// The scripted 1 kHz tone reaches the page as Opus and decodes as the tone;
// muting stops the lane's packets and sound on brings them back. The
// "webrtc" page's offer is answered (200 "application/sdp") and its data
// channels paint the same picture within 2 s of the page's peer connection,
// as H.264 that ffprobe reads; a native RTP offer beside that session is
// refused with why and the session paints on; a key the page asks for on its
// "feedback" channel is encoded; python3-aiortc offering there the same way
// is answered too, gets units on "video-0" and, with its sound wish on, the
// tone as 20 ms Opus frames. With TAVRIC_B3_ZEROCOPY=0 each session
// ends at once with why, and the host serves the next viewer all the same.
// The Mac's pointer shape and copied text (driven through the AppKit
// stand-in's scripted desktop folder) reach the controller's page, and the
// viewer's clipboard text reaches the Mac's pasteboard. The listener reports
// the QUIC tuning its switches chose (TAVRIC_WT_SEND_WINDOW_KB, TAVRIC_WT_BBR,
// TAVRIC_WT_SEND_FAIRNESS).
//
//   node tests/browser/reference_host_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

import { instrumentRtc } from './join_probe.mjs';
import { listenToDecoder, toneSnrDb } from './sound_probe.mjs';
import { instrument, readPicture } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node reference_host_test.mjs <tavric-app>');
  process.exit(2);
}

// The scripted display (tavric-app/host_start.cpp) showing the bar picture
// (platform/mac/screencapturekit/bar_picture.h).
const WIDTH = 640;
const HEIGHT = 352;
const BAR_WIDTH = Math.max(16, WIDTH / 16);
const FIRST_PICTURE_MS = 2000;
// Why the reference host refuses a native RTP offer.
const NATIVE_NOT_SERVED = 'native RTP video is not served by reference sessions in this build — connect without native video';

const work = mkdtempSync(join(tmpdir(), 'tavric-reference-host-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// One viewer signs in, paints the moving picture, and leaves.
async function watch(host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await signIn(tab, host);

    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    const first = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
    const firstMs = first.painted - first.opened;
    console.log(`first picture ${firstMs.toFixed(0)} ms after the session opened`);
    const a = await tab.evaluate(readPicture);
    assert.deepEqual([a.width, a.height], [WIDTH, HEIGHT], 'the canvas has the picture size');
    assert.ok(a.left[0] > 150 && a.left[1] < 90 && a.left[2] < 90, `left half red: ${a.left}`);
    assert.ok(a.right[2] > 150 && a.right[0] < 90 && a.right[1] < 90, `right half blue: ${a.right}`);
    assert.ok(Math.abs(a.barRun - BAR_WIDTH) <= 4, `one white bar (${JSON.stringify(a)})`);
    assert.ok(firstMs < FIRST_PICTURE_MS, `the first picture was painted ${firstMs.toFixed(0)} ms after the session opened`);

    const seen = await tab.evaluate(() => window.__marks.paints.length);
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
    const b = await tab.evaluate(readPicture);
    assert.notEqual(b.barFrom, a.barFrom, 'the bar moved');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

// Each session's media runs one primary lane, or with TAVRIC_MULTISTREAM=1
// the supervised forwarder set that owns the primary lane too; only exactly
// "1" turns the switch on.
const MEDIA_MODES = [
  { name: 'one primary lane', env: {}, supervised: false },
  { name: 'the supervised forwarder set', env: { TAVRIC_MULTISTREAM: '1' }, supervised: true },
  { name: 'one primary lane, TAVRIC_MULTISTREAM "true"', env: { TAVRIC_MULTISTREAM: 'true' }, supervised: false },
  { name: 'one primary lane, TAVRIC_MULTISTREAM " 1"', env: { TAVRIC_MULTISTREAM: ' 1' }, supervised: false },
];

for (const mode of MEDIA_MODES) {
  test(`in reference mode (${mode.name}) the host serves its scripted display to one viewer after another and stops on SIGINT`, async () => {
    const host = await startHost(appPath, {
      work,
      settings: { page_port: 0 },
      env: { TAVRIC_HOST_CONTROL_MODE: 'reference', ...mode.env },
    });
    assert.ok(host.port > 0, host.out);
    assert.match(host.out + host.err, /► serving via Velid web \(sole listener\) — open https:\/\/<this-host>:\d+\//);
    assert.doesNotMatch(host.out + host.err, /host actor|Actor listener bound/, 'no host-control actor runs');

    await watch(host);
    // The first viewer's session ended and gave everything back: the next is served as the first was.
    await watch(host);

    host.child.kill('SIGINT');
    const exit = await host.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
    assert.match(host.out, /Tavric Desktop stopped\./);
    assert.doesNotMatch(host.out + host.err, /host actor/, 'no host-control actor ran');
    const supervised = /session media: supervised \(R4f forwarder set owns the primary lane\)/.test(host.out + host.err);
    assert.equal(supervised, mode.supervised, 'the media mode the switch chose');
    // One primary lane: the second viewer starts from the key the first one's lane left cached.
    if (!mode.supervised) assert.match(host.out + host.err, /seeded client with cached keyframe/, host.out + host.err);
    // Each session's media children were reaped and its one result folded: the media loop's record
    // (supervised), or the single lane's estimator and audio joined beside it. Each session ran its
    // link estimator, cancelled at the teardown.
    const ended = mode.supervised ? /session media ended/g : /unsupervised pump children joined/g;
    assert.ok((host.out + host.err).match(ended)?.length >= 2, host.out + host.err);
    const endLine = new RegExp(ended.source);
    const ends = (host.out + host.err).split('\n').filter((l) => endLine.test(l));
    assert.ok(ends.length >= 2 && ends.every((l) => /est_end="?Cancelled/.test(l)), ends.join('\n'));
  });
}

// The actor mode starts none of the reference host's parts: no session
// registry, no reference listener.
test('in actor mode a viewer is served without the reference host\'s parts', async () => {
  const host = await startHost(appPath, { work, settings: { page_port: 0 } });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    await context.close();
  } finally {
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
  assert.doesNotMatch(host.out + host.err, /serving via Velid web|tavric_host::session_registry|session media: supervised/);
});

// The listener's QUIC tuning as the host reports it: the send window in KiB
// (unsigned decimal, one leading "+", not trimmed; 0 keeps the library's own)
// and BBR and send fairness on unless exactly "0".
const TUNING = [
  { env: { TAVRIC_WT_BBR: 'false', TAVRIC_WT_SEND_WINDOW_KB: '+2048' }, line: 'send_window_kb=2048 send_fairness=true bbr=true congestion="bbr3"' },
  { env: { TAVRIC_WT_BBR: '0', TAVRIC_WT_SEND_WINDOW_KB: ' 2048', TAVRIC_WT_SEND_FAIRNESS: '0' }, line: 'send_window_kb=1024 send_fairness=false bbr=false congestion="cubic" bbr_loss_threshold="n/a"' },
  { env: { TAVRIC_WT_SEND_WINDOW_KB: '0', TAVRIC_WT_SEND_FAIRNESS: 'false' }, line: 'send_window_kb=0 send_fairness=true bbr=true congestion="bbr3"' },
];

test('in reference mode the listener reports the QUIC tuning its switches chose', async () => {
  for (const row of TUNING) {
    const host = await startHost(appPath, { work, settings: { page_port: 0 }, env: { TAVRIC_HOST_CONTROL_MODE: 'reference', ...row.env } });
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
    const tuning = (host.out + host.err).split('\n').filter((l) => l.includes('WT transport tuning'));
    assert.equal(tuning.length, 1, `${JSON.stringify(row.env)}: ${host.out}${host.err}`);
    assert.ok(tuning[0].includes(row.line), `${JSON.stringify(row.env)}: ${tuning[0]}`);
    // Before binding, the listener names its address and the certificate the pages pin.
    const lines = (host.out + host.err).split('\n');
    const listening = lines.findIndex((l) => l.includes('► web listening (Task 2 — page + auth + /wt + /webrtc on one listener): open https://<host>:0/'));
    assert.ok(listening >= 0 && listening < lines.findIndex((l) => l.includes('WT transport tuning')), host.out + host.err);
    assert.match(lines[listening], /port=0 bind="\[::\]:0" cert_sha256="[0-9a-f]{64}"/);
  }
});

// CoreGraphics key events (platform/mac/coregraphics/event.h) and the Mac's
// virtual key codes of the keys typed below.
const KEY_DOWN = 10;
const VK = { a: 0, b: 11, c: 8, d: 2, e: 14 };

// Runs in the page before its scripts: keeps the control stream's writer, so
// the test can send what the page itself does not ("vis", "claim").
function keepControlWriter() {
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (!window.__control && chunk instanceof Uint8Array && chunk.length > 4 && text.decode(chunk.subarray(4, 9)) === '{"t":') {
      window.__control = this;
    }
    return write.call(this, chunk);
  };
  window.__send = (message) => {
    const body = new TextEncoder().encode(JSON.stringify(message));
    const frame = new Uint8Array(4 + body.length);
    new DataView(frame.buffer).setUint32(0, body.length);
    frame.set(body, 4);
    return window.__control.write(frame);
  };
}

test('in reference mode the controller\'s keys reach the Mac, the rider\'s do not, and hiding or claiming moves control', async () => {
  const eventsFile = join(work, 'posted.jsonl');
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_POSTED_EVENTS_FILE: eventsFile },
  });
  const downs = () => {
    if (!existsSync(eventsFile)) return [];
    const lines = readFileSync(eventsFile, 'utf8').split('\n');
    lines.pop();
    return lines.map((l) => JSON.parse(l)).filter((e) => e.type === KEY_DOWN).map((e) => e.keycode);
  };
  const posted = async (keycode) => {
    const deadline = Date.now() + HUNG.timeout;
    while (!downs().includes(keycode)) {
      if (Date.now() > deadline) throw new Error(`key ${keycode} was not posted: ${JSON.stringify(downs())}\n${host.out}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  };
  const role = (v, text) => v.tab.waitForFunction((t) => document.getElementById('panel-role')?.textContent === t, text, HUNG);
  const contexts = [];
  const viewer = async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    await context.addInitScript(keepControlWriter);
    const tab = await context.newPage();
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__control !== undefined, null, HUNG);
    await tab.waitForFunction(() => document.getElementById('screen')?.width > 0, null, HUNG);
    return { tab };
  };
  try {
    const a = await viewer();
    await role(a, 'Controller');
    const b = await viewer();
    await role(b, 'Watching');

    await a.tab.keyboard.press('KeyA');
    await posted(VK.a);
    // The rider's key goes nowhere: the controller's next key is posted, the rider's never.
    await b.tab.keyboard.press('KeyB');
    await a.tab.keyboard.press('KeyC');
    await posted(VK.c);
    assert.ok(!downs().includes(VK.b), `the rider's key was posted: ${JSON.stringify(downs())}`);

    // The controller hides: the rider controls, and its keys reach the Mac.
    await a.tab.evaluate(() => window.__send({ t: 'vis', on: false }));
    await role(b, 'Controller');
    await role(a, 'Watching');
    await b.tab.keyboard.press('KeyD');
    await posted(VK.d);

    // Shown again, the first viewer's "Take control" takes control back; the
    // viewer in control is offered none.
    await a.tab.evaluate(() => window.__send({ t: 'vis', on: true }));
    await a.tab.click('#btn-panel');
    await a.tab.click('#btn-claim');
    await role(a, 'Controller');
    await role(b, 'Watching');
    await b.tab.click('#btn-panel');
    assert.equal(await b.tab.isVisible('#btn-claim'), true, 'the viewer control was taken from is offered "Take control"');
    assert.equal(await a.tab.isVisible('#btn-claim'), false, 'the viewer in control is offered no "Take control"');
    await a.tab.keyboard.press('KeyE');
    await posted(VK.e);
  } finally {
    for (const c of contexts) await c.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});

// Runs in the page before its scripts: counts the bytes that arrive on the
// sound lane (below the player, which a mute closes).
function watchLane() {
  window.__laneBytes = 0;
  const text = new TextDecoder();
  const isAudio = new WeakMap();
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = async function () {
    const r = await read.call(this);
    if (!r.done && r.value instanceof Uint8Array) {
      if (!isAudio.has(this)) isAudio.set(this, text.decode(r.value.subarray(0, 256)).includes('"role":"audio"'));
      if (isAudio.get(this)) window.__laneBytes += r.value.length;
    }
    return r;
  };
}

// Runs in the page before its scripts: an analyser beside the player's output
// hears every buffer it plays; `__peak` is the loudest bin of the newest.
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

test('in reference mode the Mac\'s sound plays in the page as the 1 kHz tone, and muting stops it', async () => {
  const TONE_HZ = 1000;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_SCRIPTED_AUDIO: 'sine' },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(listenToDecoder);
    await tab.addInitScript(watchLane);
    await tab.addInitScript(analyse);
    await signIn(tab, host);
    await tab.waitForSelector('#btn-sound', { state: 'visible', ...HUNG });
    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__sound.packets.length >= 50, null, HUNG);
    const got = await tab.evaluate(() => ({ decoded: window.__sound.decoded, errors: window.__sound.errors }));
    assert.deepEqual(got.errors, []);
    const mid = Math.floor(got.decoded.length / 2);
    const stretch = got.decoded.slice(mid - 10, mid + 10).flat();
    assert.equal(stretch.length, 20 * 960, 'each packet decodes to 20 ms');
    const snr = toneSnrDb(stretch, TONE_HZ, 48000);
    assert.ok(snr > 20, `the decoded sound is the tone (SNR ${snr.toFixed(1)} dB)`);
    const toneAt = (tone) => {
      const p = window.__peak();
      return p && Math.abs(p.hz - tone) < 24 && p.db > -60;
    };
    await tab.waitForFunction(toneAt, TONE_HZ, { ...HUNG, polling: 50 });

    // Muted, the host stops writing the lane: after what was in flight, nothing more arrives on it.
    assert.ok((await tab.evaluate(() => window.__laneBytes)) > 0, 'the lane was counted while it ran');
    await tab.click('#btn-sound');
    const laneOver = async (ms) => {
      const before = await tab.evaluate(() => window.__laneBytes);
      await tab.waitForTimeout(ms);
      return { before, after: await tab.evaluate(() => window.__laneBytes) };
    };
    await laneOver(500);
    const held = await laneOver(1000);
    assert.equal(held.after, held.before, 'nothing arrives on the lane while muted');
    // Sound on again brings the packets back.
    await tab.click('#btn-sound');
    await tab.waitForFunction((n) => window.__laneBytes > n, held.after, HUNG);
    const playing = await tab.evaluate(() => window.__sound.packets.length);
    await tab.waitForFunction((n) => window.__sound.packets.length >= n + 25, playing, HUNG);
    // The connection's path telemetry says how lately any session wrote audio.
    const heardAt = Date.now();
    const wrote = /WT path_stats .*any_audio_write_ms_ago=(\d+)/;
    while (!wrote.test(host.out + host.err)) {
      assert.ok(Date.now() - heardAt < HUNG.timeout, `no path_stats line with a recent audio write:\n${host.out.slice(-4000)}`);
      await tab.waitForTimeout(200);
    }
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});

// Runs in the page before its scripts: keeps the bytes of the first units
// the page hands its video decoder, from the first key on.
function keepDecoded() {
  window.__decoded = [];
  const Real = window.EncodedVideoChunk;
  window.EncodedVideoChunk = class extends Real {
    constructor(init) {
      super(init);
      const kept = window.__decoded;
      if ((kept.length > 0 || init.type === 'key') && kept.length < 30) {
        const d = init.data;
        kept.push(Array.from(d instanceof ArrayBuffer ? new Uint8Array(d) : new Uint8Array(d.buffer, d.byteOffset, d.byteLength)));
      }
    }
  };
}

// Runs in the page: posts an offer of the native RTP page's kind (a video
// transceiver beside the data channels) to "webrtc/offer?native" with the
// page's sign-in, and resolves with the reply's status and text.
async function postNativeOffer() {
  const pc = new RTCPeerConnection();
  try {
    pc.createDataChannel('control');
    pc.addTransceiver('video', { direction: 'recvonly' });
    await pc.setLocalDescription(await pc.createOffer());
    const reply = await fetch('/webrtc/offer?native', {
      method: 'POST',
      headers: { 'content-type': 'application/sdp' },
      body: pc.localDescription.sdp,
      credentials: 'same-origin',
      cache: 'no-store',
    });
    return { status: reply.status, text: await reply.text() };
  } finally {
    pc.close();
  }
}

test('in reference mode the "webrtc" page\'s offer is answered, its data channels paint the display within 2 s, and a native offer beside it is refused', async () => {
  const host = await startHost(appPath, { work, settings: { page_port: 0 }, env: { TAVRIC_HOST_CONTROL_MODE: 'reference' } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    // The session opens when the page makes its peer connection.
    await tab.addInitScript(instrumentRtc);
    await tab.addInitScript(keepDecoded);
    await tab.goto(`https://localhost:${host.port}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const response = await answered;
    assert.equal(response.status(), 200, await response.text());
    assert.match(response.headers()['content-type'] ?? '', /^application\/sdp/);
    assert.match(await response.text(), /^m=application \d+ UDP\/DTLS\/SCTP webrtc-datachannel/m);
    await until(() => (host.out + host.err).includes('webrtc: answered offer (direct) — session starting'), 'the answered offer in the log');

    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    // The viewer's capabilities reach the session as they do in actor mode;
    // the repair wires they ask for leave a lane opened before them as it is.
    await until(() => (host.out + host.err).includes('control: viewer caps (av1 + hevc decode)'), 'the viewer caps in the log');
    assert.doesNotMatch(host.out + host.err, /caps changed the multistream advertisement/);
    const first = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
    const firstMs = first.painted - first.opened;
    console.log(`webrtc: first picture ${firstMs.toFixed(0)} ms after the session opened`);
    assert.ok(firstMs < FIRST_PICTURE_MS, `the first picture was painted ${firstMs.toFixed(0)} ms after the session opened`);
    const p = await tab.evaluate(readPicture);
    assert.deepEqual([p.width, p.height], [WIDTH, HEIGHT], 'the canvas has the picture size');
    assert.ok(p.left[0] > 150 && p.left[1] < 90 && p.left[2] < 90, `left half red: ${p.left}`);
    assert.ok(p.right[2] > 150 && p.right[0] < 90 && p.right[1] < 90, `right half blue: ${p.right}`);

    // What the lane carried is H.264 a standard tool reads: the units from
    // the first key on, as the page decoded them, are that many pictures of
    // the display's size.
    await tab.waitForFunction(() => window.__decoded.length >= 30, null, HUNG);
    const units = await tab.evaluate(() => window.__decoded);
    const stream = join(work, 'webrtc-lane.h264');
    writeFileSync(stream, Buffer.concat(units.map((u) => Buffer.from(u))));
    const probed = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-f', 'h264', '-count_frames', '-show_entries',
        'stream=codec_name,width,height,nb_read_frames', '-of', 'json', stream]).toString(),
    ).streams[0];
    assert.deepEqual(
      [probed.codec_name, probed.width, probed.height, Number(probed.nb_read_frames)],
      ['h264', WIDTH, HEIGHT, units.length],
      JSON.stringify(probed),
    );

    // A native RTP offer while the data-channel session runs is refused with
    // why, before anything is negotiated, and the running session paints on.
    const refused = await tab.evaluate(postNativeOffer);
    assert.equal(refused.status, 500, JSON.stringify(refused));
    assert.equal(refused.text, NATIVE_NOT_SERVED);
    await until(() => (host.out + host.err).includes(`webrtc offer failed: ${NATIVE_NOT_SERVED}`), 'the refusal in the log');
    const seen = await tab.evaluate(() => window.__marks.paints.length);
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});

/** Resolves once `check` holds; fails naming `what` after `ms`. */
async function until(check, what, ms = HUNG.timeout) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The page's own data channels, by label, for a test to speak on.
function keepChannels() {
  window.__channels = {};
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, options) {
    const channel = create.call(this, label, options);
    window.__channels[label] = channel;
    return channel;
  };
}

test('in reference mode a key the data-channel page asks for on its "feedback" channel is encoded', async () => {
  const host = await startHost(appPath, { work, settings: { page_port: 0 }, env: { TAVRIC_HOST_CONTROL_MODE: 'reference' } });
  const log = () => host.out + host.err;
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await tab.addInitScript(keepChannels);
    await signIn(tab, host, HUNG, 'webrtc');
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    const epoch = Number(/video datachannel open label="video-0".* epoch=(\d+)/.exec(log())?.[1]);
    assert.ok(epoch > 0, `the primary lane's epoch: ${log()}`);
    // Asked again until it is taken, as the page asks on: the host takes no
    // request while the lane still waits for its key's receipt.
    const armed = /force_zc_keyframe why="viewer-keyframe-request" target="Stream\(0\)"/;
    await until(async () => {
      if (armed.test(log())) return true;
      await tab.evaluate((e) => {
        window.__channels.feedback.send(new TextEncoder().encode(JSON.stringify({ t: 'request_keyframe', epoch: e })));
      }, epoch);
      await new Promise((r) => setTimeout(r, 300));
      return false;
    }, 'the request armed on the primary');
    // The primary's next picture is a key.
    await until(() => {
      const lines = log().split('\n');
      return lines.slice(lines.findIndex((l) => armed.test(l))).some((l) => /VT: IDR emitted/.test(l));
    }, 'a key encoded after the request');
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, log());
});

const AIORTC_VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');
const hasAiortc = spawnSync('/usr/bin/python3', ['-c', 'import aiortc'], { stdio: 'ignore' }).status === 0;

test('in reference mode python3-aiortc offering to "webrtc/offer" is answered, gets the units and hears 20 ms Opus', { skip: !hasAiortc && 'no python3-aiortc' }, async () => {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_AUDIO: 'sine' },
  });
  const aiortc = (...args) =>
    new Promise((resolve, reject) =>
      execFile('/usr/bin/python3', [AIORTC_VIEWER, String(host.port), join(work, 'session-password'), ...args], { timeout: HUNG.timeout },
        (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${host.out}${host.err}`)) : resolve(out))),
    );
  try {
    // Pictures: the units of the primary on its lane.
    const watched = await aiortc('5');
    const seen = JSON.parse(watched.trim().split('\n').at(-1));
    assert.equal(seen.status, 200, watched);
    assert.match(seen.type, /^application\/sdp/);
    assert.deepEqual(Object.keys(seen.lanes).filter((l) => /^video-/.test(l)), ['video-0'], watched);
    assert.ok(seen.lanes['video-0'].messages >= 5, watched);

    // Sound: every frame 20 ms (960 samples at 48 kHz, the RTP clock 960 on between frames), and the tone.
    const heard = await aiortc('50', 'sound');
    const { status, audio } = JSON.parse(heard.trim().split('\n').at(-1));
    assert.equal(status, 200, heard);
    assert.ok(audio.frames >= 50, heard);
    assert.deepEqual(Object.keys(audio.samples), ['960'], heard);
    assert.deepEqual(Object.keys(audio.rates), ['48000'], heard);
    const steps = Object.keys(audio.steps).map(Number);
    assert.ok(steps.every((step) => step >= 960 && step % 960 === 0), heard);
    assert.ok((audio.steps['960'] ?? 0) >= 0.9 * (audio.frames - 1), `nearly every step 960: ${heard}`);
    assert.ok(audio.loud >= audio.frames / 2, `the tone, not silence: ${heard}`);
  } finally {
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});

test('in reference mode without the zero-copy pipeline each session ends with why and the host serves on', async () => {
  const ZERO_COPY_ONLY =
    'macOS build captures via zero-copy VideoToolbox only — enable capture and keep B3 zero-copy on ' +
    '(TAVRIC_B3_ZEROCOPY=1); there is no ffmpeg fallback in this build';
  let ended = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_B3_ZEROCOPY: '0' },
    onLine: (line) => {
      // One line for each session that ended with an error.
      if (line.includes('session ended with error') && line.includes(ZERO_COPY_ONLY)) ended++;
    },
  });
  const contexts = [];
  try {
    for (let viewer = 1; viewer <= 2; viewer++) {
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
      contexts.push(context);
      const tab = await context.newPage();
      await signIn(tab, host);
      const deadline = Date.now() + HUNG.timeout;
      while (ended < viewer) {
        if (Date.now() > deadline) throw new Error(`session ${viewer} did not end with why:\n${host.out}${host.err}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    assert.equal(host.child.exitCode, null, 'the host still serves');
  } finally {
    for (const c of contexts) await c.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});

test('in reference mode SIGINT while a viewer watches ends the session and the host cleanly', async () => {
  const host = await startHost(appPath, { work, settings: { page_port: 0 }, env: { TAVRIC_HOST_CONTROL_MODE: 'reference' } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
    assert.match(host.out, /Tavric Desktop stopped\./);
  } finally {
    await context.close();
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
});

test("in reference mode the Mac's pointer shape and copied text reach the viewer page, and its text the Mac", async () => {
  const desktop = join(work, 'desktop');
  mkdirSync(desktop, { recursive: true });
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_SCRIPTED_DESKTOP: desktop },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await tab.addInitScript(keepControlWriter);
    // Headless Chromium has no system clipboard to read back: the page's writes are recorded.
    await tab.addInitScript(() => {
      window.__clipboardWrites = [];
      if (navigator.clipboard) navigator.clipboard.writeText = async (text) => window.__clipboardWrites.push(text);
    });
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);

    writeFileSync(join(desktop, 'cursor'), 'IBeamCursor');
    await tab.waitForFunction(() => document.getElementById('screen').style.cursor === 'text', null, HUNG);
    writeFileSync(join(desktop, 'copy'), 'copied on the Mac');
    await tab.waitForFunction(() => window.__clipboardWrites.length > 0, null, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__clipboardWrites), ['copied on the Mac']);

    // The viewer's text goes to the Mac's pasteboard, and does not come back to the page.
    await tab.waitForFunction(() => window.__control !== undefined, null, HUNG);
    await tab.evaluate(() => window.__send({ t: 'clipboard', text: 'pasted from the viewer' }));
    const pasteboard = join(desktop, 'pasteboard');
    const deadline = Date.now() + HUNG.timeout;
    while (!existsSync(pasteboard) || readFileSync(pasteboard, 'utf8') !== 'pasted from the viewer') {
      if (Date.now() > deadline) throw new Error(`the pasteboard never held the viewer's text:\n${host.out}`);
      await new Promise((r) => setTimeout(r, 10));
    }
    // A later copy on the Mac arrives after anything the viewer's text could have sent back.
    writeFileSync(join(desktop, 'copy'), 'and then this');
    await tab.waitForFunction(() => window.__clipboardWrites.length > 1, null, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__clipboardWrites), ['copied on the Mac', 'and then this']);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
});
