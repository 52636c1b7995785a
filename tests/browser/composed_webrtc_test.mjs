// The composed host's WebRTC viewer end to end: tavric-app serves its
// scripted display; headless Chromium opens the viewer's own "webrtc" page,
// signs in, and the page's offer is answered (200 "application/sdp",
// "cache-control: no-store", the data channels' section); the host opens
// its lanes on the page's peer connection ("video-N", the picture's and the
// sound's), the scripted display's units arrive and the page paints the
// picture. Then the tab closes: the
// session's root ends, and the next viewers — one over WebRTC, one over
// WebTransport — are served on the same host; between them, with nobody
// watching, the capture chain idles. A viewer gone as soon as it has its
// answer ends its session too, and SIGINT while a WebRTC viewer watches
// drains the host cleanly. Beside a WebTransport viewer, a WebRTC viewer
// that signs out, or the WebTransport one leaving, leaves the other painting.
// A WebRTC viewer who turns the sound on hears the scripted tone: Opus on the
// sound's lane, decoded by the page; sound off stops the lane's packets.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine.
//
//   node tests/browser/composed_webrtc_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';
import { listenToDecoder, toneSnrDb } from './sound_probe.mjs';

import { instrument, readPicture } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node composed_webrtc_test.mjs <tavric-app>');
  process.exit(2);
}

// The scripted display's bar picture (see composed_host_test.mjs).
const WIDTH = 640;
const HEIGHT = 352;
const ROOT_ENDED = 'Actor root ending before carrier close';
const CHAIN_IDLED = 'capture idled — stream and encoder released';

const work = mkdtempSync(join(tmpdir(), 'tavric-composed-webrtc-'));
let browser;

before(async () => {
  // Plain host candidates instead of mDNS names the host cannot resolve.
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Page instrumentation: when the peer connection was made, what arrived on each channel the host opened (a
 * lane whose units carry the audio INIT counted as the sound's), and every "audio" wish the page wrote on
 * "control".
 */
function instrumentRtc() {
  const lanes = {};
  const wishes = [];
  window.__lanes = lanes;
  window.__wishes = wishes;
  const text = new TextDecoder();
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      window.__marks.opened ??= performance.now();
      this.addEventListener('datachannel', (e) => {
        const ch = e.channel;
        const seen = (lanes[ch.label] ??= { messages: 0, bytes: 0, protocol: ch.protocol, ordered: ch.ordered, audio: false });
        ch.addEventListener('message', (m) => {
          seen.messages++;
          seen.bytes += m.data.byteLength ?? m.data.size ?? 0;
          if (!seen.audio && m.data instanceof ArrayBuffer && m.data.byteLength < 512)
            seen.audio = text.decode(new Uint8Array(m.data)).includes('"role":"audio"');
        });
      });
    }
  };
  // "control" carries frames of [u32 BE length][JSON], several to a message.
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'control' && data instanceof Uint8Array) {
      const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
      for (let at = 0; at + 4 <= data.length; ) {
        const len = view.getUint32(at);
        const body = text.decode(data.subarray(at + 4, at + 4 + len));
        if (body.startsWith('{"t":"audio"')) wishes.push(JSON.parse(body).on);
        at += 4 + len;
      }
    }
    return send.call(this, data);
  };
}

/** The lanes the host opened on the page, by what they carry: [label, counts] of the picture's, and of the sound's. */
async function lanesOf(tab) {
  const lanes = Object.entries(await tab.evaluate(() => window.__lanes)).filter(([label]) => /^video-\d+$/.test(label));
  return { video: lanes.filter(([, l]) => !l.audio), audio: lanes.filter(([, l]) => l.audio) };
}

function problemsOf(tab) {
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

/** A signed-in "webrtc" page of its own context; resolves with the offer's response once it is answered. */
async function openWebRtcViewer(host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  const errors = problemsOf(tab);
  await tab.addInitScript(instrument);
  await tab.addInitScript(instrumentRtc);
  await tab.addInitScript(listenToDecoder);
  await tab.goto(`https://localhost:${host.port}/webrtc`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  const response = await answered;
  return { context, tab, errors, response };
}

async function paintsTheDisplay(tab, errors, label, host) {
  try {
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
  } catch (e) {
    const seen = await tab.evaluate(() => ({
      state: document.body.dataset.state,
      status: document.body.innerText.slice(0, 400),
      lanes: window.__lanes,
      paints: window.__marks.paints.length,
    }));
    const tail = (host.out + host.err).split('\n').slice(-80).join('\n');
    throw new Error(`${label}: no picture (${e.message}): ${JSON.stringify(seen)}\n${tail}`);
  }
  const p = await tab.evaluate(readPicture);
  assert.deepEqual([p.width, p.height], [WIDTH, HEIGHT], `${label}: the canvas has the picture size`);
  assert.ok(p.left[0] > 150 && p.left[1] < 90 && p.left[2] < 90, `${label}: left half red: ${p.left}`);
  assert.ok(p.right[2] > 150 && p.right[0] < 90 && p.right[1] < 90, `${label}: right half blue: ${p.right}`);
  assert.ok(p.barRun > 0, `${label}: the bar is there (${JSON.stringify(p)})`);
  assert.deepEqual(errors, [], `${label}: no page error`);
}

async function until(cond, what) {
  const end = Date.now() + HUNG.timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a WebRTC viewer of the composed host is answered, painted, ended, and the next viewers are served', async () => {
  let ended = 0;
  let idled = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '' },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
      if (line.includes(CHAIN_IDLED)) idled++;
    },
  });
  try {
    const first = await openWebRtcViewer(host);
    const { response, tab } = first;
    assert.equal(response.status(), 200, await response.text());
    const headers = response.headers();
    assert.match(headers['content-type'] ?? '', /^application\/sdp/);
    assert.equal(headers['cache-control'], 'no-store');
    const answer = await response.text();
    assert.match(answer, /^m=application \d+ UDP\/DTLS\/SCTP webrtc-datachannel/m, answer);
    assert.match(answer, /^a=candidate:/m, 'the answer carries its candidates');

    await paintsTheDisplay(tab, first.errors, 'the first WebRTC viewer', host);
    // Two lanes, "video-N" both (numbered in the order they opened): the picture's and the sound's.
    const lanes = await lanesOf(tab);
    assert.equal(lanes.video.length, 1, `one picture lane: ${JSON.stringify(lanes)}`);
    assert.equal(lanes.audio.length, 1, `one sound lane: ${JSON.stringify(lanes)}`);
    const [, picture] = lanes.video[0];
    assert.equal(picture.ordered, false, 'the picture lane is unordered');
    assert.equal(lanes.audio[0][1].ordered, false, 'the sound lane is unordered');
    // Five pictures: at least the INIT, the key and three more units, each a message or more.
    assert.ok(picture.messages >= 5, JSON.stringify(lanes));
    assert.ok(ended === 0, 'no root ended while the viewer watched');

    // The tab goes away: the peer connection closes and the session's root ends.
    await first.context.close();
    await until(() => ended >= 1, 'the closed viewer\'s session root ended');

    // The next viewer over WebRTC, then one over WebTransport, on the same host.
    const second = await openWebRtcViewer(host);
    assert.equal(second.response.status(), 200, await second.response.text());
    await paintsTheDisplay(second.tab, second.errors, 'the next WebRTC viewer', host);
    await second.context.close();
    await until(() => ended >= 2, 'the second viewer\'s session root ended');
    // With nobody watching, the capture chain lets its stream and encoder go:
    // the ended sessions hold no subscription.
    await until(() => idled >= 1, 'the capture chain idled after the last WebRTC viewer');

    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      const wt = await context.newPage();
      const errors = problemsOf(wt);
      await wt.addInitScript(instrument);
      await signIn(wt, host);
      await paintsTheDisplay(wt, errors, 'the WebTransport viewer after them', host);
    } finally {
      await context.close();
    }
    await until(() => ended >= 3, 'the WebTransport viewer\'s session root ended');

    // A viewer gone as soon as it has its answer, while its session starts.
    const brief = await openWebRtcViewer(host);
    assert.equal(brief.response.status(), 200, await brief.response.text());
    await brief.context.close();
    await until(() => ended >= 4, 'the brief viewer\'s session root ended');

    // The host drains while a WebRTC viewer still watches.
    const last = await openWebRtcViewer(host);
    await paintsTheDisplay(last.tab, last.errors, 'the WebRTC viewer the host drains under', host);
  } finally {
    host.child.kill('SIGINT');
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /host actor exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
});

/** A signed-in WebTransport page of its own context ("/"). */
async function openWtViewer(host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  const errors = problemsOf(tab);
  await tab.addInitScript(instrument);
  await signIn(tab, host);
  return { context, tab, errors };
}

async function keepsPainting(tab, label) {
  const seen = await tab.evaluate(() => window.__marks.paints.length);
  try {
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
  } catch (e) {
    throw new Error(`${label}: the picture stopped (${e.message})`);
  }
}

test('a WebRTC viewer beside a WebTransport one: either leaving keeps the other painting', async () => {
  let ended = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '' },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
    },
  });
  try {
    // The WebRTC viewer signs out while the WebTransport one watches.
    const wt = await openWtViewer(host);
    await paintsTheDisplay(wt.tab, wt.errors, 'the WebTransport viewer', host);
    const rtc = await openWebRtcViewer(host);
    assert.equal(rtc.response.status(), 200, await rtc.response.text());
    await paintsTheDisplay(rtc.tab, rtc.errors, 'the WebRTC viewer beside it', host);
    await rtc.tab.click('#btn-signout');
    await rtc.tab.waitForSelector('body[data-state="signin"]', HUNG);
    await until(() => ended >= 1, 'the signed-out WebRTC viewer\'s session root ended');
    await keepsPainting(wt.tab, 'the WebTransport viewer after the WebRTC one signed out');
    await rtc.context.close();

    // Then a WebRTC viewer joins, and the WebTransport one leaves.
    const next = await openWebRtcViewer(host);
    await paintsTheDisplay(next.tab, next.errors, 'the WebRTC viewer joining the WebTransport one', host);
    await wt.context.close();
    await until(() => ended >= 2, 'the WebTransport viewer\'s session root ended');
    await keepsPainting(next.tab, 'the WebRTC viewer after the WebTransport one left');
    assert.deepEqual(next.errors, []);
    await next.context.close();
    await until(() => ended >= 3, 'the last viewer\'s session root ended');
  } finally {
    host.child.kill('SIGINT');
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
});

test('a WebRTC viewer who turns the sound on hears the tone; sound off stops it; the session ends cleanly', async () => {
  let ended = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_AUDIO: 'sine' },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
    },
  });
  try {
    const rtc = await openWebRtcViewer(host);
    const { tab } = rtc;
    assert.equal(rtc.response.status(), 200, await rtc.response.text());
    await paintsTheDisplay(tab, rtc.errors, 'the WebRTC viewer', host);
    await tab.waitForSelector('#btn-sound', { state: 'visible', ...HUNG });
    assert.equal(await tab.evaluate(() => window.__sound.packets.length), 0, 'no sound before the viewer asks for it');

    // Sound on: the wish goes on "control", Opus comes on the sound's lane and the page decodes it.
    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__wishes.at(-1) === true, null, HUNG);
    await tab.waitForFunction(() => window.__sound.decoded.length >= 25, null, HUNG);
    const start = await tab.evaluate(() => performance.now());
    await tab.waitForTimeout(2000);
    const got = await tab.evaluate((t0) => {
      const s = window.__sound;
      return {
        inWindow: s.packets.filter((p) => p.at >= t0 && p.at < t0 + 2000).length,
        empty: s.packets.filter((p) => p.bytes === 0).length,
        decoded: s.decoded,
        errors: s.errors,
      };
    }, start);
    const rate = got.inWindow / 2;
    console.log(`WebRTC: ${rate} packets per second; ${got.decoded.length} frames decoded`);
    assert.ok(rate >= 45 && rate <= 55, `about 50 packets a second (${rate})`);
    assert.equal(got.empty, 0, 'no empty packet is sent');
    assert.deepEqual(got.errors, []);
    const mid = Math.floor(got.decoded.length / 2);
    const stretch = got.decoded.slice(mid - 10, mid + 10).flat();
    assert.equal(stretch.length, 20 * 960, 'each packet decodes to 20 ms');
    const snr = toneSnrDb(stretch);
    assert.ok(snr > 20, `the decoded sound is the tone (SNR ${snr.toFixed(1)} dB)`);

    // Sound off: the wish goes, and nothing more arrives on the sound's lane or reaches the decoder.
    const soundLane = async () => {
      const { audio } = await lanesOf(tab);
      assert.equal(audio.length, 1, `one sound lane: ${JSON.stringify(audio)}`);
      return audio[0][1].messages;
    };
    await tab.click('#btn-sound');
    await tab.waitForFunction(() => window.__wishes.at(-1) === false, null, HUNG);
    await tab.waitForTimeout(500);
    const muted = await soundLane();
    const mutedPackets = await tab.evaluate(() => window.__sound.packets.length);
    await tab.waitForTimeout(1000);
    assert.equal(await soundLane(), muted, 'nothing arrives on the sound lane while the sound is off');
    assert.equal(await tab.evaluate(() => window.__sound.packets.length), mutedPackets, 'nothing is decoded');

    // Sound on again: the same lane carries it again.
    await tab.click('#btn-sound');
    await tab.waitForFunction((n) => window.__sound.decoded.length >= n + 25, mutedPackets, HUNG);
    assert.ok((await soundLane()) > muted, 'the sound lane runs again');
    await keepsPainting(tab, 'the WebRTC viewer with its sound on');
    assert.deepEqual(rtc.errors, []);

    // The tab goes: the session's root ends, and the host drains cleanly.
    await rtc.context.close();
    await until(() => ended >= 1, 'the WebRTC viewer\'s session root ended');
  } finally {
    host.child.kill('SIGINT');
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
});
