// The page's microphone and camera in headless Chromium with its fake capture
// devices, against the WebRTC host double (test/page/rtc_host_harness.ts) the
// fake host hands the page's offers to. The double plays the host's control
// frames by hand, so the test decides whether "camcaps" comes and who
// controls. Checks: without "camcaps" both buttons are hidden with the reason
// and nothing is announced; with it the person sends both, a live mark shows
// them, and the device lists name the fake devices; losing control stops both
// tracks within 1 s and says so; a chosen microphone is the one captured,
// again after the page was hidden (which stops both within 1 s), and another
// pick while it is sent switches to that one at once; a new
// connection whose host sends no "camcaps" stops what was sent without
// announcing it; a host that says its virtual microphone is missing ("mic":
// false) gets the camera alone. Screenshots of the panel (both hidden with
// their reasons, both sent under the live mark, stopped on losing control)
// go to TAVRIC_SCREENSHOTS, else screenshots/uplink beside the unit-tests folder.
//
//   node test/page/uplink_test.mjs <unit-tests folder holding rtc_host_harness.js>
// with TAVRIC_VIEWER_DIST naming the built viewer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { PASSWORD, screenshots, startFakeHost } from './fake_host.mjs';

const harnessDir = process.argv[2];
const dist = process.env.TAVRIC_VIEWER_DIST;
if (!harnessDir || !dist) {
  console.error('usage: TAVRIC_VIEWER_DIST=<dist> node uplink_test.mjs <folder with rtc_host_harness.js>');
  process.exit(2);
}

const shoot = screenshots('uplink', harnessDir);
const WIDTH = 320;
const HEIGHT = 240;
const WAIT = { timeout: 60_000 };
/** How soon a capture must stop once control is lost or the page is hidden. */
const STOP_MS = 1_000;

let work;
let host;
let harnessServer;
let browser;
let hostTab;
let tab;
const problems = [];

function h264Units(bytes) {
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((s, k) => bytes.subarray(s, starts[k + 1] ?? bytes.length));
}

function avcCodec(bytes) {
  for (let i = 0; i + 7 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      return `avc1.${[bytes[i + 4], bytes[i + 5], bytes[i + 6]].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('')}`;
    }
  }
  throw new Error('no sequence parameter set');
}

async function waitFor(cond, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const hostState = () =>
  hostTab.evaluate(() => {
    const h = window.rtcHost;
    return { received: h.received, broken: h.broken, micDatagrams: h.micDatagrams, cameraRows: h.cameraRows, offers: h.offers.length };
  });
const sendControl = (frames) => hostTab.evaluate((f) => window.rtcHost.sendControl(f), frames);
/** The page's "miccap" and "camcap" messages from the `from`th control message on. */
const announced = async (from = 0) =>
  (await hostState()).received.slice(from).filter((r) => r.msg.t === 'miccap' || r.msg.t === 'camcap').map((r) => r.msg);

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

/** The kinds of the page's tracks still live, and the device of the newest of each kind. */
const tracks = () =>
  tab.evaluate(() => {
    const live = window.__tracks.filter((t) => t.readyState === 'live').map((t) => t.kind);
    const newest = (kind) => window.__tracks.filter((t) => t.kind === kind).at(-1)?.getSettings().deviceId ?? null;
    return { live, all: window.__tracks.length, audioDevice: newest('audio') };
  });

/** The page as the person sees the Send row. */
const sendRow = () =>
  tab.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    const options = (id) => [...document.getElementById(id).options].map((o) => ({ id: o.value, label: o.textContent }));
    return {
      mic: shown('btn-mic'),
      camera: shown('btn-camera'),
      micPressed: document.getElementById('btn-mic').getAttribute('aria-pressed'),
      cameraPressed: document.getElementById('btn-camera').getAttribute('aria-pressed'),
      why: document.getElementById('send-why').textContent,
      note: document.getElementById('send-note').textContent,
      live: shown('uplink-live') ? document.getElementById('uplink-live').textContent : '',
      micOptions: options('mic-device'),
      micDisabled: document.getElementById('btn-mic').disabled,
    };
  });

/** Both tracks gone within STOP_MS of `act` (which makes the page stop them); the time it took. */
async function stopsWithin(act, what) {
  const started = Date.now();
  await act();
  await waitFor(async () => (await tracks()).live.length === 0, `${what}: the tracks ended`, 5_000);
  const took = Date.now() - started;
  console.log(`# ${what}: both stopped in ${took} ms`);
  assert.ok(took <= STOP_MS, `${what}: the microphone and camera stopped ${took} ms after`);
  return took;
}

async function setHidden(hidden) {
  await tab.evaluate((h) => {
    if (h) {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    } else {
      delete document.visibilityState;
      delete document.hidden;
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tavric-uplink-page-'));
  const out = join(work, 'p.h264');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=${WIDTH}x${HEIGHT}:rate=30`, '-frames:v', '60',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-profile:v', 'high', '-bf', '0', '-g', '600', '-tune', 'zerolatency', '-x264-params', 'aud=1',
    '-f', 'h264', '-y', out], { stdio: ['ignore', 'ignore', 'pipe'] });
  const raw = readFileSync(out);
  const plan = { codec: avcCodec(raw), width: WIDTH, height: HEIGHT, fps: 30, units: h264Units(raw).map((u) => Buffer.from(u).toString('base64')) };

  harnessServer = createServer((req, res) => {
    if (req.url === '/rtc_host_harness.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, 'rtc_host_harness.js')));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><title>host double</title><script src="/rtc_host_harness.js"></script>');
  });
  await new Promise((resolve) => harnessServer.listen(0, '127.0.0.1', resolve));
  host = await startFakeHost(dist);
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  hostTab = await (await browser.newContext()).newPage();
  await hostTab.goto(`http://localhost:${harnessServer.address().port}/`);
  await hostTab.evaluate((p) => window.rtcHost.stream(p), plan);
  host.offer = async (sdp) => ({ body: await hostTab.evaluate((s) => window.rtcHost.answer(s), sdp) });
  const context = await browser.newContext({ permissions: ['microphone', 'camera'] });
  tab = await context.newPage();
  tab.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  tab.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  await tab.addInitScript(keepTracks);
});

after(async () => {
  await browser?.close();
  await host?.close();
  await new Promise((r) => (harnessServer ? harnessServer.close(r) : r()));
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the microphone and camera the page sends, against a host double', () => {
  test('no "camcaps" from the host: Mic and Camera hidden, each reason said, nothing announced', async () => {
    await tab.goto(`${host.url}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', WAIT);
    await tab.fill('#password', PASSWORD);
    await tab.click('#signin-submit');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    await sendControl([{ t: 'role', role: 'controller', gen: 1 }]);
    await tab.click('#btn-panel');
    await tab.waitForFunction(() => document.getElementById('send-why').textContent !== '', null, WAIT);
    const row = await sendRow();
    assert.equal(row.mic, false, 'Mic hidden');
    assert.equal(row.camera, false, 'Camera hidden');
    assert.match(row.why, /no virtual microphone/);
    assert.match(row.why, /takes no camera/);
    assert.ok(await tab.isVisible('#send-why'), 'the reason is in sight in the panel');
    await shoot(tab, 'no-camcaps');
    assert.equal(row.live, '');
    assert.deepEqual(await announced(), []);
    assert.equal((await tracks()).all, 0, 'no device was asked for');
  });

  test('with "camcaps" both are offered; pressed, both are sent under a live mark, the devices named', async () => {
    await sendControl([{ t: 'camcaps', codecs: ['avc1'] }]);
    await tab.waitForSelector('#btn-camera:not([hidden])', WAIT);
    assert.equal((await sendRow()).why, '', 'no reason left once the host takes them');
    await tab.click('#btn-mic');
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', WAIT);
    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', WAIT);
    await waitFor(async () => {
      const s = await hostState();
      return s.micDatagrams > 20 && s.cameraRows.includes(0xc2) && s.cameraRows.filter((k) => k === 0xc1).length > 5;
    }, 'microphone datagrams and camera rows at the host');
    assert.deepEqual(await announced(), [{ t: 'miccap', on: true }, { t: 'camcap', on: true, codec: 'avc1' }]);
    const row = await sendRow();
    assert.equal(row.live, '● Mic · Camera');
    assert.equal((await tracks()).live.sort().join(), 'audio,video');
    // Allowed now, the browser names its fake microphones.
    assert.ok(row.micOptions.length >= 3, `the microphones: ${JSON.stringify(row.micOptions)}`);
    assert.deepEqual(row.micOptions[0], { id: '', label: 'Default microphone' });
    assert.ok(row.micOptions.slice(1).every((o) => o.id !== '' && /fake/i.test(o.label)), JSON.stringify(row.micOptions));
    assert.ok((await tab.textContent('#camera-device')).match(/fake/i), 'the camera by its label');
    await shoot(tab, 'both-sent');
  });

  test('losing control stops both within 1 s, says so and tells the host', async () => {
    const from = (await hostState()).received.length;
    await stopsWithin(() => sendControl([{ t: 'role', role: 'rider', gen: 2 }]), 'losing control');
    const row = await sendRow();
    assert.equal(row.live, '', 'the live mark is gone');
    assert.equal(row.micPressed, 'false');
    assert.equal(row.cameraPressed, 'false');
    assert.match(row.note, /microphone and camera stopped: this viewer no longer controls/);
    assert.equal(row.micDisabled, true, 'a watcher cannot start them');
    await shoot(tab, 'control-lost');
    await waitFor(async () => (await announced(from)).length === 2, 'the stops announced');
    assert.deepEqual(await announced(from), [{ t: 'miccap', on: false }, { t: 'camcap', on: false, codec: 'avc1' }]);
    const datagrams = (await hostState()).micDatagrams;
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await hostState()).micDatagrams, datagrams, 'no microphone datagram after the stop');
  });

  test('the chosen microphone is the one captured, again after hiding the page stopped both within 1 s', async () => {
    await sendControl([{ t: 'role', role: 'controller', gen: 3 }]);
    await tab.waitForSelector('#btn-mic:not([disabled])', WAIT);
    const { micOptions } = await sendRow();
    const pick = micOptions.at(-1);
    await tab.selectOption('#mic-device', pick.id);
    await tab.click('#btn-mic');
    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', WAIT);
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', WAIT);
    assert.equal((await tracks()).audioDevice, pick.id, `the chosen microphone (${pick.label}) is captured`);

    await stopsWithin(() => setHidden(true), 'hiding the page');
    assert.match((await sendRow()).note, /stopped while this page was hidden/);
    await setHidden(false);
    // Kept for the page's life: the next start takes the same one.
    assert.equal(await tab.inputValue('#mic-device'), pick.id);
    await tab.click('#btn-mic');
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', WAIT);
    assert.equal((await tracks()).audioDevice, pick.id, 'the choice kept');
    assert.equal((await sendRow()).live, '● Mic');

    // Another pick while the microphone is sent switches to it at once, the host told nothing but "on".
    const from = (await hostState()).received.length;
    const other = micOptions.find((o) => o.id !== '' && o.id !== pick.id);
    await tab.selectOption('#mic-device', other.id);
    await waitFor(async () => (await tracks()).audioDevice === other.id, 'the other microphone captured');
    await waitFor(async () => (await tracks()).live.length === 1, 'the first microphone let go');
    await waitFor(async () => (await announced(from)).length > 0, 'the switch announced');
    assert.deepEqual(await announced(from), [{ t: 'miccap', on: true }]);
    assert.equal((await sendRow()).live, '● Mic');
  });

  test('a new connection whose host sends no "camcaps" stops the microphone and never announces it', async () => {
    const offers = (await hostState()).offers;
    await hostTab.evaluate(() => window.rtcHost.closePeer());
    await waitFor(async () => (await hostState()).offers > offers, 'the page offers again');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    const from = (await hostState()).received.length;
    await sendControl([{ t: 'role', role: 'controller', gen: 1 }]);
    await waitFor(async () => (await tracks()).live.length === 0, 'the microphone stopped');
    const row = await sendRow();
    assert.equal(row.mic, false);
    assert.equal(row.camera, false);
    assert.match(row.note, /does not take them/);
    assert.match(row.why, /no virtual microphone/);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await announced(from), [], 'not a "miccap" to a host that takes none');
    assert.deepEqual(problems, []);
  });

  test('a host whose virtual microphone is missing: Mic hidden with the reason, a live microphone stopped unannounced, Camera still sent', async () => {
    await sendControl([{ t: 'camcaps', codecs: ['avc1'] }]);
    await tab.waitForSelector('#btn-mic:not([hidden])', WAIT);
    await tab.click('#btn-mic');
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', WAIT);
    const offers = (await hostState()).offers;
    await hostTab.evaluate(() => window.rtcHost.closePeer());
    await waitFor(async () => (await hostState()).offers > offers, 'the page offers again');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    const { received: { length: from }, cameraRows: { length: rowsFrom } } = await hostState();
    await sendControl([{ t: 'role', role: 'controller', gen: 1 }, { t: 'camcaps', codecs: ['avc1'], mic: false }]);
    await waitFor(async () => (await tracks()).live.length === 0, 'the microphone stopped');
    let row = await sendRow();
    assert.equal(row.mic, false, 'Mic hidden');
    assert.equal(row.camera, true, 'Camera offered');
    assert.match(row.why, /virtual microphone is not installed/);
    assert.doesNotMatch(row.why, /camera/);
    assert.match(row.note, /does not take/);
    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', WAIT);
    await waitFor(async () => (await announced(from)).length > 0, 'the camera announced');
    await waitFor(async () => (await hostState()).cameraRows.slice(rowsFrom).filter((k) => k === 0xc1).length > 5, 'camera rows at the host');
    row = await sendRow();
    assert.equal(row.live, '● Camera');
    assert.deepEqual(await announced(from), [{ t: 'camcap', on: true, codec: 'avc1' }], 'no "miccap" to a host without a virtual microphone');
    const datagrams = (await hostState()).micDatagrams;
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await hostState()).micDatagrams, datagrams, 'no microphone datagram on this connection');
    assert.deepEqual(problems, []);
  });
});
