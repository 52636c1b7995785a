// The WebRTC viewer page in headless Chromium over a real peer connection. The
// fake host serves the built page and its sign-in routes and hands each POST of
// "webrtc/offer" to a test double of the host's WebRTC side running in a second
// tab (test/page/rtc_host_harness.ts): it answers once, complete, reads the
// page's channels and messages, writes control frames cut into 16,384-byte
// messages, and sends ffmpeg's H.264 of a scripted pattern (left half red,
// right half blue) as a chunked "video-N" lane, chunks last first with a
// repeat. Checks: sign-in, the offer and its three channels, the greeting,
// the picture by pixel within 3 s of the offer, frames spanning control
// messages, feedback unframed on "feedback", a key frame's chunk lost past
// the lifetime (the unit dropped, one key asked for, the picture goes on), the
// same on a lane announced repairable (the chunk asked for again and resent,
// no key asked for),
// hostile chunks counted while the page lives, a lane the host closes, a
// closed peer connection reconnecting with a fresh offer, floods of notices
// that the host gave up the picture ("Picture lost, reconnecting", counted
// once each, the second flood soon after waiting longer), and the native
// page ("webrtc?native", a canvas track from the double) proving the
// presentation binding, reporting each presented picture's RTP timestamp and
// pinning the announced anchor picture. Screenshots of the status line after
// each flood go to TAVRIC_SCREENSHOTS, else screenshots/webrtc beside the
// unit-tests folder.
//
//   node test/page/webrtc_test.mjs <unit-tests folder holding rtc_host_harness.js>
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
  console.error('usage: TAVRIC_VIEWER_DIST=<dist> node webrtc_test.mjs <folder with rtc_host_harness.js>');
  process.exit(2);
}

const shoot = screenshots('webrtc', harnessDir);
const WIDTH = 320;
const HEIGHT = 240;
// Two seconds a loop: a key cut at its start is given up (1 s lifetime) well before the next loop's KEY
// would have started the picture afresh (a unit the lane already moved past costs no key request).
const FRAMES = 60;
const PATTERN = `color=c=red:s=${WIDTH / 2}x${HEIGHT}:r=30[a];color=c=blue:s=${WIDTH / 2}x${HEIGHT}:r=30[b];[a][b]hstack`;
const WAIT = { timeout: 60_000 };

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

/** Polls the test's side until `cond` holds (the timeout only bounds a failing run). */
async function waitFor(cond, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const hostState = () => hostTab.evaluate(() => {
  const h = window.rtcHost;
  return { controlSizes: h.controlSizes, offers: h.offers, channels: h.channels, received: h.received, broken: h.broken, keyRequests: h.keyRequests, unitsSent: h.unitsSent, lanesOpened: h.lanesOpened, keysCut: h.keysCut, repairsSent: h.repairsSent, unitsCut: h.unitsCut, wholeSent: h.wholeSent, nextSeq: h.nextSeq };
});

/** Painted frames and the transport's counters, from the page's statistics overlay. */
async function overlay() {
  const text = (await tab.textContent('#stats')) ?? '';
  const num = (re) => Number(re.exec(text)?.[1] ?? NaN);
  return {
    text,
    painted: num(/painted (\d+)/),
    lost: num(/lost (\d+)/),
    refused: num(/refused (\d+)/),
    repeated: num(/repeated (\d+)/),
    repaired: num(/repaired (\d+)/),
    asked: num(/of (\d+) asked/),
  };
}

/** The canvas's pixels a quarter in from each side, read in the page. */
const halves = () =>
  tab.evaluate(() => {
    const c = document.getElementById('screen');
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext('2d');
    g.drawImage(c, 0, 0);
    const at = (x) => [...g.getImageData(Math.floor(c.width * x), Math.floor(c.height / 2), 1, 1).data];
    return { width: c.width, height: c.height, left: at(0.25), right: at(0.75) };
  });

const near = (px, want) => px.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 40);

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tavric-webrtc-'));
  const out = join(work, 'p.h264');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', PATTERN, '-frames:v', String(FRAMES), '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-profile:v', 'high', '-bf', '0', '-g', '600', '-tune', 'zerolatency', '-x264-params', 'aud=1', '-f', 'h264', '-y', out], { stdio: ['ignore', 'ignore', 'pipe'] });
  const raw = readFileSync(out);
  const units = h264Units(raw);
  assert.equal(units.length, FRAMES);
  // The key frame padded with trailing zero bytes (allowed after a NAL unit) so it takes three chunks.
  units[0] = Buffer.concat([units[0], Buffer.alloc(40_000)]);
  const plan = { codec: avcCodec(raw), width: WIDTH, height: HEIGHT, fps: 30, units: units.map((u) => Buffer.from(u).toString('base64')) };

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
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  hostTab = await (await browser.newContext()).newPage();
  await hostTab.goto(`http://localhost:${harnessServer.address().port}/`);
  await hostTab.evaluate((p) => window.rtcHost.stream(p), plan);
  host.offer = async (sdp) => ({ body: await hostTab.evaluate((s) => window.rtcHost.answer(s), sdp) });
  tab = await (await browser.newContext()).newPage();
  tab.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  tab.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
});

after(async () => {
  await browser?.close();
  await host?.close();
  await new Promise((r) => (harnessServer ? harnessServer.close(r) : r()));
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the WebRTC viewer page against a host double over a real peer connection', () => {
  test('signs in, offers the three channels in one complete offer, greets the host and paints the picture within 3 s', async () => {
    await tab.goto(`${host.url}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', WAIT);
    await tab.fill('#password', PASSWORD);
    await tab.click('#signin-submit');
    const offered = await waitFor(() => host.offers.length > 0 && Date.now(), 'the offer');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    const paintedAfterMs = Date.now() - offered;
    assert.ok(paintedAfterMs <= 3000, `the picture came ${paintedAfterMs} ms after the offer`);

    const px = await waitFor(async () => {
      const p = await halves();
      return near(p.left, [255, 0, 0]) && near(p.right, [0, 0, 255]) ? p : null;
    }, 'the red and blue halves', 10_000);
    assert.deepEqual([px.width, px.height], [WIDTH, HEIGHT]);

    assert.equal(host.offers[0].type, 'application/sdp');
    assert.equal(host.offers[0].query, '', 'no "native" query');
    const s = await hostState();
    assert.ok(s.offers[0].candidates >= 1, 'the offer carries its candidates');
    const ch = s.channels.map((c) => `${c.label} ${c.ordered ? 'ordered' : 'unordered'} ${c.maxRetransmits ?? '-'} ${c.maxPacketLifeTime ?? '-'}`);
    assert.deepEqual(ch.sort(), ['bulk ordered - -', 'control ordered - -', 'feedback unordered 0 -']);
    const control = s.received.filter((r) => r.on === 'control').map((r) => r.msg);
    assert.deepEqual(control.slice(0, 3).map((m) => m.t), ['hello', 'caps', 'stream_sub']);
    // The greeting went out in one turn of the page's event loop: one message holds all of it,
    // ending with whether the page can be seen.
    assert.deepEqual(control.slice(3, 5), [{ t: 'audio', on: false }, { t: 'vis', on: true }]);
    const greeting = control.slice(0, 5).reduce((n, m) => n + 4 + new TextEncoder().encode(JSON.stringify(m)).length, 0);
    assert.equal(s.controlSizes[0], greeting, 'hello, caps, stream_sub, audio and vis in one message');
    const caps = control[1];
    assert.equal(caps.multistream, true);
    assert.equal(caps.max_streams, 4);
    assert.equal(caps.dc_chunk_repair_v2, true);
    assert.equal(caps.dc_chunk_repair_whole, true);
    assert.equal(caps.dc_outage_holes, true);
    assert.deepEqual(s.broken, []);
    assert.equal(s.keyRequests, 0, 'a clean lane needs no key frame');
  });

  test('control frames spanning messages are read, and feedback goes unframed on "feedback"', async () => {
    const binding = 'b'.repeat(30_000);
    await hostTab.evaluate((b) => window.rtcHost.sendControl([
      { t: 'role', role: 'controller', gen: 1 },
      { t: 'control_cap', version: 1, binding: b, lease_ms: 5000 },
      { t: 'control_challenge', binding: b, id: '42' },
      { t: 'ladder', step: 2, maxStep: 5, rungKbps: 3000, topKbps: 8000, codec: 'h264', fpsCap: 30, ecoDefault: false },
    ]), binding);
    await waitFor(async () => (await hostState()).received.some((r) => r.msg.t === 'control_pong'), 'the lease answered');
    // Link feedback goes out on the session's tick (every 250 ms).
    await waitFor(async () => (await hostState()).received.some((r) => r.msg.t === 'link_fb' && r.on === 'feedback' && r.msg.rfid > 0), 'link feedback');
    const s = await hostState();
    const ready = s.received.find((r) => r.msg.t === 'control_ready');
    assert.equal(ready.on, 'control');
    assert.equal(ready.msg.binding, binding);
    assert.deepEqual(s.received.find((r) => r.msg.t === 'control_pong').msg, { t: 'control_pong', binding, id: '42' });
    assert.match(await tab.textContent('#panel-role'), /Controller/);
    assert.match(await tab.textContent('#panel-quality'), /H264 · step 2\/5 · 3000 kbit\/s/);
    const fb = s.received.filter((r) => r.msg.t === 'link_fb');
    // On "control" only while "feedback" was still opening.
    const firstOnFeedback = fb.findIndex((r) => r.on === 'feedback');
    assert.ok(firstOnFeedback >= 0, `link feedback on "feedback": ${fb.map((r) => r.on)}`);
    assert.ok(fb.slice(firstOnFeedback).every((r) => r.on === 'feedback'), 'and only there once it is open');
    assert.ok(fb.some((r) => r.msg.rfid > 0), 'naming a frame received');
    assert.deepEqual(s.broken, []);
  });

  test('a key frame missing a chunk past the lane’s lifetime is dropped whole; one key is asked for and the picture goes on', async () => {
    await tab.click('#btn-stats');
    const before = await waitFor(async () => ((await overlay()).painted > 0 ? overlay() : null), 'the overlay');
    assert.match(before.text, /WebRTC data channels/, 'the overlay names the transport');
    await hostTab.evaluate(() => (window.rtcHost.dropKeyChunk = 1));
    // The cut key comes with the next loop of the pattern; the request follows its lifetime (1 s).
    await waitFor(async () => (await hostState()).keyRequests > 0, 'the key request');
    const s = await hostState();
    assert.equal(s.keysCut, 1);
    const requests = s.received.filter((r) => r.msg.t === 'request_keyframe');
    assert.equal(requests[0].on, 'feedback');
    assert.equal(requests[0].msg.epoch, 1);
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting after the new key');
    const after = await overlay();
    assert.ok(after.lost >= 1, after.text);
    assert.equal((await hostState()).keyRequests, 1, 'one key for one lost unit');
    const p = await halves();
    assert.ok(near(p.left, [255, 0, 0]) && near(p.right, [0, 0, 255]), `no torn picture: ${p.left} ${p.right}`);
  });

  test('on a lane announced repairable, a key frame missing a chunk is asked for again and comes whole; no key is asked for', async () => {
    await hostTab.evaluate(() => window.rtcHost.announceRepair());
    const keys = (await hostState()).keyRequests;
    const before = await overlay();
    await hostTab.evaluate(() => (window.rtcHost.dropKeyChunk = 1));
    await waitFor(async () => (await hostState()).repairsSent > 0, 'the chunk sent again');
    const s = await hostState();
    const asks = s.received.filter((r) => r.msg.t === 'dc_repair');
    assert.equal(asks.length, 1, JSON.stringify(asks));
    assert.equal(asks[0].on, 'control');
    const ask = asks[0].msg;
    assert.deepEqual(
      [ask.chunk_version, ask.session, ask.clock, ask.lane_inc, ask.sid, ask.epoch, ask.source_gen, ask.wire_gen, ask.missing, ask.request],
      [2, '9', '9', '72623859790382856', 0, 1, '0', '1', [1], 1],
    );
    await waitFor(async () => ((await overlay()).repaired > before.repaired ? true : null), 'the unit whole again');
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting on');
    const after = await overlay();
    assert.equal(after.lost, before.lost, after.text);
    assert.equal(after.asked, before.asked + 1, after.text);
    assert.equal((await hostState()).keyRequests, keys, 'no key frame asked for');
  });

  test('on a lane announced whole, a unit none of whose chunks came is asked for whole and comes; no key is asked for', async () => {
    await hostTab.evaluate(() => window.rtcHost.announceRepair(true));
    const keys = (await hostState()).keyRequests;
    const before = await overlay();
    await hostTab.evaluate(() => (window.rtcHost.dropNextDelta = true));
    await waitFor(async () => (await hostState()).wholeSent > 0, 'the unit sent again whole');
    const s = await hostState();
    const asks = s.received.filter((r) => r.msg.t === 'dc_repair' && r.msg.whole !== undefined);
    assert.equal(asks.length, 1, JSON.stringify(asks));
    const ask = asks[0].msg;
    assert.deepEqual(
      [ask.chunk_version, ask.lane_inc, ask.source_gen, ask.wire_gen, ask.seq, ask.whole, ask.count, ask.missing, ask.request],
      [2, '72623859790382856', '0', '1', s.unitsCut[0], 1, undefined, undefined, 1],
    );
    await waitFor(async () => ((await overlay()).repaired > before.repaired ? true : null), 'the unit whole again');
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting on');
    const after = await overlay();
    assert.equal(after.lost, before.lost, after.text);
    assert.equal((await hostState()).keyRequests, keys, 'no key frame asked for');
  });

  test('a streaming lane gone silent reports the unit it waits for as an outage hole, once, and the picture goes on', async () => {
    const keys = (await hostState()).keyRequests;
    const seq = await hostTab.evaluate(() => {
      window.rtcHost.silence(2500);
      return window.rtcHost.nextSeq;
    });
    await waitFor(async () => (await hostState()).keyRequests > keys, 'the hole reported');
    const s = await hostState();
    const reports = s.received.filter((r) => r.msg.t === 'request_keyframe').slice(keys);
    assert.equal(reports.length, 1, JSON.stringify(reports));
    assert.equal(reports[0].on, 'feedback');
    assert.deepEqual(reports[0].msg.hole, { session: '9', clock: '9', lane_inc: '72623859790382856', source_gen: '0', wire_gen: '1', seq });
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting after the silence');
    assert.match((await overlay()).text, /silences reported 1/);
  });

  test('hostile chunks are dropped and counted, and the page lives on', async () => {
    const before = await overlay();
    const sent = await hostTab.evaluate(() => window.rtcHost.sendHostile());
    await waitFor(async () => (await overlay()).refused >= before.refused + sent - 1, 'the refusals counted');
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting on');
    assert.deepEqual(problems, []);
  });

  test('a lane the host closes ends; the next lane paints', async () => {
    await hostTab.evaluate(() => window.rtcHost.replaceLane());
    assert.equal((await hostState()).lanesOpened, 2);
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting over the new lane');
    assert.equal(await tab.getAttribute('body', 'data-state'), 'picture');
  });

  test('with the page\'s CPU throttled 4×, every unit comes whole or is dropped whole with a key request, and no torn frame is painted', async () => {
    const cdp = await tab.context().newCDPSession(tab);
    const sentBefore = (await hostState()).unitsSent;
    const before = await overlay();
    const unitsBefore = Number(/units (\d+)/.exec(before.text)[1]);
    const keysBefore = (await hostState()).keyRequests;
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    try {
      const painted = before.painted;
      await waitFor(async () => (await overlay()).painted > painted + 30, 'painting while throttled');
      for (let i = 0; i < 5; i++) {
        const p = await halves();
        assert.ok(near(p.left, [255, 0, 0]) && near(p.right, [0, 0, 255]), `no torn picture: ${p.left} ${p.right}`);
      }
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }
    // Let what is in flight land (or pass its lifetime), then count.
    const sent = (await hostState()).unitsSent - sentBefore;
    await new Promise((r) => setTimeout(r, 1500));
    const after = await overlay();
    const units = Number(/units (\d+)/.exec(after.text)[1]) - unitsBefore;
    const lost = after.lost - before.lost;
    assert.ok(units + lost >= sent, `sent ${sent}, whole ${units}, lost ${lost}`);
    if (lost > 0) assert.ok((await hostState()).keyRequests > keysBefore, 'a lost unit asked for a key');
  });

  test('a reliable lane (the host\'s TAVRIC_RTC_PARTIAL=0) is read as a byte pipe of frames', async () => {
    await hostTab.evaluate(() => {
      window.rtcHost.reliable = true;
      return window.rtcHost.replaceLane();
    });
    const s = await hostState();
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting over the byte pipe');
    const p = await halves();
    assert.ok(near(p.left, [255, 0, 0]) && near(p.right, [0, 0, 255]), `${p.left} ${p.right}`);
    assert.equal(s.lanesOpened, 3);
    await hostTab.evaluate(() => (window.rtcHost.reliable = false));
  });

  test('a closed peer connection shows reconnecting; a fresh offer resumes the picture', async () => {
    await hostTab.evaluate(() => window.rtcHost.closePeer());
    await tab.waitForSelector('body[data-state="reconnecting"]', WAIT);
    await waitFor(() => host.offers.length >= 2, 'a second offer');
    await tab.waitForSelector('body[data-state="picture"]', WAIT);
    const s = await hostState();
    assert.equal(s.offers.length, 2);
    const painted = (await overlay()).painted;
    await waitFor(async () => (await overlay()).painted > painted + 10, 'painting after the reconnect');
    assert.deepEqual(problems, []);
  });

  test('a flood of "the picture cannot recover" notices: said in words, counted once, and a second flood soon after waits longer', async () => {
    const notice = (fid) => ({
      clock: '7', dc_id: 3, epoch: 1, fid, label: 'video-0', media_incarnation: '4', media_revision: '2',
      reason: 'recovery-exhausted', session: '7', sid: 0, source_gen: '2', t: 'dc_recovery_exhausted',
    });
    const waits = [];
    for (const round of [1, 2]) {
      const offers = host.offers.length;
      // Notices, some broken, on the current connection.
      await hostTab.evaluate((flood) => window.rtcHost.sendControl(flood),
        Array.from({ length: 400 }, (_, i) => (i % 7 ? notice(i) : { t: 'dc_recovery_exhausted', sid: 'x' })));
      // The page tries again after a short wait, saying "Reconnecting…" meanwhile, so the test waits for the reason.
      const said = await (await tab.waitForFunction(() => {
        const text = document.getElementById('status-text').textContent;
        return document.body.dataset.state === 'reconnecting' && text.startsWith('Picture lost') ? text : null;
      }, null, WAIT)).jsonValue();
      const m = /^Picture lost, reconnecting in (\d+) s…$/.exec(said ?? '');
      assert.ok(m, `round ${round}: ${said}`);
      await shoot(tab, `recovery-flood-${round}`);
      waits.push(Number(m[1]));
      await waitFor(() => host.offers.length === offers + 1, `round ${round}: one new offer`);
      await tab.waitForSelector('body[data-state="picture"]', WAIT);
      const painted = (await overlay()).painted;
      await waitFor(async () => (await overlay()).painted > painted + 5, `round ${round}: painting after the reconnect`);
      assert.match((await overlay()).text, new RegExp(`pictures lost and reconnected ${round}\\b`));
    }
    // The second connection ended soon after it opened: the page waits longer before the next.
    assert.ok(waits[1] > waits[0], `waits ${waits.join(', ')} s`);
    assert.equal(host.offers.length >= 4, true);
    assert.deepEqual(problems, []);
  });

  test('signing out asks the host to end the session over "control" and returns to the sign-in', async () => {
    await tab.click('#btn-signout');
    await tab.waitForSelector('body[data-state="signin"]', WAIT);
    assert.match(await tab.textContent('#signin-error'), /You have signed out/);
    const s = await hostState();
    assert.ok(s.received.some((r) => r.on === 'control' && r.msg.t === 'logout'));
    assert.ok(host.requests.some((r) => r.method === 'POST' && r.path === '/logout'));
    assert.deepEqual(s.broken, []);
    assert.deepEqual(problems, []);
  });
});

describe('the native page reports what it presents', () => {
  test('proves the binding, reports each picture\'s RTP timestamp, and pins the announced anchor picture', async () => {
    const binding = '00112233445566778899aabbccddeeff';
    await hostTab.evaluate(() => {
      window.rtcHost.native = true;
      window.rtcHost.received.length = 0;
    });
    const nativeTab = await (await browser.newContext()).newPage();
    nativeTab.on('pageerror', (e) => problems.push(`native exception: ${e.message}`));
    try {
      await nativeTab.goto(`${host.url}/webrtc?native`);
      await nativeTab.waitForSelector('body[data-state="signin"]', WAIT);
      await nativeTab.fill('#password', PASSWORD);
      await nativeTab.click('#signin-submit');
      const sent = async (t) => (await hostState()).received.filter((r) => r.msg.t === t).map((r) => r.msg);
      await waitFor(async () => (await hostState()).received.some((r) => r.msg.t === 'caps'), 'the native page\'s caps');
      await hostTab.evaluate((b) => window.rtcHost.sendControl([{ t: 'native_present_cap', binding: b, on: true, version: 1 }]), binding);
      const ready = await waitFor(async () => (await sent('native_present_ready'))[0], 'native_present_ready');
      assert.deepEqual(ready, { t: 'native_present_ready', version: 1, binding });
      await hostTab.evaluate((b) => window.rtcHost.sendControl([{ t: 'native_present_bound', binding: b, version: 1 }]), binding);
      const reports = await waitFor(async () => {
        const r = await sent('native_present_report');
        return r.length >= 3 ? r : null;
      }, 'reports of presented pictures');
      for (const r of reports) {
        assert.equal(r.binding, binding);
        assert.equal(r.episode, null);
        assert.equal(BigInt(r.id) % 2n, 0n, `even id ${r.id}`);
        assert.ok(Number.isInteger(r.rtp_ts) && r.rtp_ts >= 0, `rtp_ts ${r.rtp_ts}`);
      }
      assert.notEqual(reports[0].rtp_ts, reports[2].rtp_ts, 'each picture its own timestamp');
      const shown = reports.at(-1).rtp_ts;
      await hostTab.evaluate(
        ([b, ts]) => window.rtcHost.sendControl([{ t: 'native_present_anchor', binding: b, episode: '7', remaining_ms: 2000, rtp_ts: ts }]),
        [binding, shown],
      );
      const pinned = await waitFor(async () => (await sent('native_present_report')).find((r) => r.episode === '7'), 'the pinned report');
      assert.equal(pinned.rtp_ts, shown);
      assert.equal(pinned.unavailable, false);
      assert.equal(BigInt(pinned.id) % 2n, 1n, `odd id ${pinned.id}`);
    } finally {
      await nativeTab.context().close();
      await hostTab.evaluate(() => (window.rtcHost.native = false));
    }
  });
});
