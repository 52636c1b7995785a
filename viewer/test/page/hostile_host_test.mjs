// The page against a hostile host, in headless Chromium with its fake capture
// devices, over a real peer connection to the WebRTC host double
// (test/page/rtc_host_harness.ts). On each of the session's capability
// messages the double sends what a broken or hostile host could: control
// frames that are not JSON, not objects, untagged or with fields out of
// range; "camcaps" of every wrong shape, out of turn and oversized; dictation
// frames for attempts never started; answers to stream requests never made;
// and a frame length no reader may take. Checks: the page says what happened
// in words (once per connection, the rest counted in its statistics), the
// picture goes on, the person's keys and camera still reach the host, the good
// message after the bad ones is the one acted on, and a broken stream of
// frames ends the connection with its reason and a wait before the next one.
// Screenshots of what the page says (the toast for the unreadable messages,
// the status line of the broken frame) go to TAVRIC_SCREENSHOTS, else
// screenshots/hostile_host beside the unit-tests folder.
//
//   node test/page/hostile_host_test.mjs <unit-tests folder holding rtc_host_harness.js>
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
  console.error('usage: TAVRIC_VIEWER_DIST=<dist> node hostile_host_test.mjs <folder with rtc_host_harness.js>');
  process.exit(2);
}

const WIDTH = 320;
const HEIGHT = 240;
const WAIT = { timeout: 60_000 };
const shoot = screenshots('hostile_host', harnessDir);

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
    await new Promise((r) => setTimeout(r, 20));
  }
}

const hostState = () =>
  hostTab.evaluate(() => {
    const h = window.rtcHost;
    return { received: h.received, broken: h.broken, cameraRows: h.cameraRows, micDatagrams: h.micDatagrams, offers: h.offers.length };
  });
const sendControl = (frames) => hostTab.evaluate((f) => window.rtcHost.sendControl(f), frames);
// Once the channel is open on the host's side too: the page may paint on a new connection a moment before it is.
const sendText = async (texts) => {
  await hostTab.waitForFunction(() => window.rtcHost.controlOpen(), null, WAIT);
  await hostTab.evaluate((t) => window.rtcHost.sendControlText(t), texts);
};
/** The page's messages of `kinds` from the `from`th the host received on. */
const sent = async (kinds, from = 0) => (await hostState()).received.slice(from).filter((r) => kinds.includes(r.msg.t)).map((r) => r.msg);

/** Painted frames and the statistics overlay's text. */
async function overlay() {
  const text = (await tab.textContent('#stats')) ?? '';
  return { text, painted: Number(/painted (\d+)/.exec(text)?.[1] ?? NaN), passedOver: Number(/host messages passed over (\d+)/.exec(text)?.[1] ?? NaN) };
}

async function paintsOn(what) {
  const painted = (await overlay()).painted;
  await waitFor(async () => (await overlay()).painted > painted + 10, `${what}: painting on`);
}

// Runs in the page before its scripts: keeps every track the page captures and every toast it shows.
function watchPage() {
  window.__tracks = [];
  const gum = MediaDevices.prototype.getUserMedia;
  MediaDevices.prototype.getUserMedia = async function (constraints) {
    const stream = await gum.call(this, constraints);
    for (const t of stream.getTracks()) window.__tracks.push(t);
    return stream;
  };
  window.__toasts = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll('.tv-toast')) {
      if (!t.__seen) {
        t.__seen = true;
        window.__toasts.push(t.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}
const toasts = () => tab.evaluate(() => window.__toasts.slice());

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tavric-hostile-page-'));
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
  await tab.addInitScript(watchPage);
});

after(async () => {
  await browser?.close();
  await host?.close();
  await new Promise((r) => (harnessServer ? harnessServer.close(r) : r()));
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the page against a hostile host double', () => {
  test('unreadable control messages: said once in words, counted, and the session, its keys and the good message after them go on', async () => {
    await tab.goto(`${host.url}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', WAIT);
    await tab.fill('#password', PASSWORD);
    await tab.click('#signin-submit');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    await tab.click('#btn-stats');
    await waitFor(async () => (await overlay()).painted > 0, 'the first picture');
    const bad = [
      'not json at all',
      '[1,2,3]',
      '"a string"',
      '{"no":"tag"}',
      '{"t":7}',
      '{"t":"role","role":"owner","gen":1}',
      '{"t":"cursor","shape":-3}',
      `{"t":"clipboard","text":"${'x'.repeat(10)}"`,
      '\u00ff\u00fe',
    ];
    await sendText(bad);
    await sendControl([{ t: 'role', role: 'controller', gen: 2 }]);
    await waitFor(async () => (await tab.textContent('#panel-role')) === 'Controller', 'the good role after the bad ones');
    await waitFor(async () => (await overlay()).passedOver >= bad.length - 1, 'the messages passed over, counted');
    const { passedOver } = await overlay();
    const said = (await toasts()).filter((t) => t.includes('cannot read'));
    assert.equal(said.length, 1, `said once: ${JSON.stringify(await toasts())}`);
    await shoot(tab, 'unreadable-messages');
    assert.match(said[0], /^The host sent a message this page cannot read \(control message is not JSON: .*\); it was passed over and the session goes on\.$/);
    // A second volley on the same connection is counted, not said again.
    await sendText(bad.slice(0, 3));
    await waitFor(async () => (await overlay()).passedOver === passedOver + 3, 'the second volley counted');
    assert.equal((await toasts()).filter((t) => t.includes('cannot read')).length, 1, 'not said again on this connection');
    await paintsOn('after the unreadable messages');
    assert.equal(await tab.getAttribute('body', 'data-state'), 'picture');
    // The person's keys still reach the host.
    const from = (await hostState()).received.length;
    await tab.keyboard.press('KeyQ');
    await waitFor(async () => (await sent(['key'], from)).length >= 2, 'the key down and up at the host');
    assert.deepEqual(problems, []);
  });

  test('"camcaps" of every wrong shape, out of turn and oversized: the offer follows the last good one and the camera reaches the host', async () => {
    // Out of turn: before this connection named a controller the buttons are the watcher's (off).
    await sendControl([{ t: 'role', role: 'rider', gen: 3 }]);
    await tab.click('#btn-panel');
    const hostile = [
      { t: 'camcaps', codecs: 'avc1' },
      { t: 'camcaps', codecs: [1, {}, null, ['avc1']] },
      { t: 'camcaps' },
      { t: 'camcaps', codecs: Array.from({ length: 5000 }, (_, i) => (i % 2 ? 'avc1' : `x${i}`)) },
      { t: 'camcaps', codecs: ['avc1'], mic: 'no' },
      { t: 'camcaps', codecs: ['vp09'], mic: 0 },
    ];
    await sendControl(hostile);
    // The last: no codec this page sends, so the camera alone is not offered; the microphone is ("mic" is not false).
    await waitFor(async () => (await tab.textContent('#send-why')).includes('decodes none of the camera formats'), 'the last camcaps read');
    assert.equal(await tab.isVisible('#btn-mic'), true);
    assert.equal(await tab.isVisible('#btn-camera'), false);
    assert.equal(await tab.isDisabled('#btn-mic'), true, 'a watcher sends nothing');
    const from = (await hostState()).received.length;
    const rowsFrom = (await hostState()).cameraRows.length;
    await sendControl([{ t: 'role', role: 'controller', gen: 4 }, { t: 'camcaps', codecs: ['avc1'], mic: false }]);
    await tab.waitForSelector('#btn-camera:not([hidden]):not([disabled])', WAIT);
    assert.equal(await tab.isVisible('#btn-mic'), false, 'no microphone where the host has none');
    assert.match(await tab.textContent('#send-why'), /virtual microphone is not installed/);
    await tab.click('#btn-camera');
    await waitFor(async () => (await hostState()).cameraRows.slice(rowsFrom).filter((k) => k === 0xc1).length > 5, 'camera rows at the host');
    assert.deepEqual(await sent(['miccap', 'camcap'], from), [{ t: 'camcap', on: true, codec: 'avc1' }]);
    await tab.click('#btn-camera');
    await waitFor(async () => (await sent(['camcap'], from)).length === 2, 'the camera off');
    await paintsOn('after the hostile camcaps');
    assert.deepEqual(problems, []);
  });

  test('answers to nothing: dictation frames of attempts never started and stream answers never asked for change nothing', async () => {
    const from = (await hostState()).received.length;
    await sendControl([
      { t: 'dictation', id: 99, state: 'result', text: 'typed by nobody', final: true },
      { t: 'dictation', id: 99, state: 'error', reason: 'x'.repeat(100_000) },
      { t: 'dictation', id: -1, state: 'ready' },
      { t: 'dictation', id: 1.5, state: 'done' },
      { t: 'stream_ack', op: 'op-never-sent', ok: true, sids: [1, 2, 3], reason: '' },
      { t: 'stream_ack', op: 'op-never-sent', ok: false, sids: [], reason: 'rate_limited' },
      { t: 'wd_reply', id: 123456, status: 200, body: '{}' },
      { t: 'native_present_cap', version: 99 },
      { t: 'no_such_message', value: [1, 2, 3] },
    ]);
    await paintsOn('after the answers to nothing');
    await new Promise((r) => setTimeout(r, 300));
    const after = (await hostState()).received.slice(from).map((r) => r.msg.t);
    assert.equal(after.filter((t) => t === 'key' || t === 'text' || t === 'paste').length, 0, `nothing typed: ${after}`);
    assert.equal(await tab.textContent('#dictation').catch(() => ''), '', 'no dictation text shown');
    assert.equal(await tab.getAttribute('body', 'data-state'), 'picture');
    assert.deepEqual(problems, []);
  });

  test('a frame length no reader may take ends the connection with its reason; the page waits, connects again and paints', async () => {
    const offers = (await hostState()).offers;
    // 0x7fffffff: far past the largest control message.
    await hostTab.evaluate(() => window.rtcHost.sendControlBytes(btoa(String.fromCharCode(0x7f, 0xff, 0xff, 0xff, 0x7b))));
    // The page tries again after a short wait, saying "Reconnecting…" meanwhile, so the test waits for the reason.
    const said = await (await tab.waitForFunction(() => {
      const text = document.getElementById('status-text').textContent;
      return document.body.dataset.state === 'reconnecting' && text.startsWith('The host sent') ? text : null;
    }, null, WAIT)).jsonValue();
    await shoot(tab, 'broken-frame');
    assert.match(said ?? '', /^The host sent a broken control message \(control message length 2147483647 out of range\)\. Reconnecting in \d+ s…$/);
    await waitFor(async () => (await hostState()).offers === offers + 1, 'one new offer');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    await paintsOn('after the reconnect');
    // The new connection says its own first unreadable message again.
    await sendText(['still not json']);
    await waitFor(async () => (await toasts()).filter((t) => t.includes('cannot read')).length === 2, 'said on the new connection');
    assert.deepEqual(problems, []);
  });
});
