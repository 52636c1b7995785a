// The composed host's WebRTC viewer end to end: tavric-app serves its
// scripted display; headless Chromium opens the viewer's own "webrtc" page,
// signs in, and the page's offer is answered (200 "application/sdp",
// "cache-control: no-store", the data channels' section and the Opus track's
// send-only audio section); the host opens "video-0" on the page's peer
// connection, the scripted display's units arrive on it and the page paints
// the picture. Then the tab closes: the
// session's root ends, and the next viewers — one over WebRTC, one over
// WebTransport — are served on the same host; between them, with nobody
// watching, the capture chain idles. A viewer gone as soon as it has its
// answer ends its session too, and SIGINT while a WebRTC viewer watches
// drains the host cleanly. Beside a WebTransport viewer, a WebRTC viewer
// that signs out, or the WebTransport one leaving, leaves the other painting.
// A WebRTC viewer who turns the sound on hears the scripted tone: Opus RTP on
// the connection's audio track (the page's inbound audio counts packets,
// 960 samples a packet and sound energy), written by the session's one audio
// writer, which registered the carrier's generation 1 and reports that
// generation's stop once when the session ends; sound off stops the packets;
// no lane ever carries sound.
// The offer endpoint itself: the host's DEBUG line says the answer went once
// gathering completed; an offer without the cookie is refused 401, one byte
// over 262,144 is refused 413, one of exactly 262,144 is read whole (the SDP
// reader then refuses it), and a bad SDP is refused 400 with its connection
// closed once by the negotiation's guard. python3-aiortc, when installed, is
// a viewer too (host/sessions/signaling/testing/aiortc_host_viewer.py): signed in, its
// offer answered, its session's root attached and the units on "video-0";
// with its sound wish on it decodes the tone as 20 ms frames (960 samples at
// 48 kHz, the RTP clock 960 on each), from the writer of generation 1.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine.
//
//   node tests/browser/composed_webrtc_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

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
 * Page instrumentation: the peer connections, when the first was made, what arrived on each channel the host
 * opened (a lane whose units carry the audio INIT counted as a sound lane, which there must never be), and
 * every "audio" wish the page wrote on "control".
 */
function instrumentRtc() {
  const lanes = {};
  const wishes = [];
  const pcs = [];
  window.__lanes = lanes;
  window.__wishes = wishes;
  window.__pcs = pcs;
  const text = new TextDecoder();
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      pcs.push(this);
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

/** The page's inbound audio on its latest connection: RTP packets and the decoded sound's energy. */
async function inboundAudio(tab) {
  return tab.evaluate(async () => {
    const pc = window.__pcs.at(-1);
    const out = { packets: 0, energy: 0, samples: 0 };
    if (!pc) return out;
    for (const r of (await pc.getStats()).values()) {
      if (r.type !== 'inbound-rtp' || r.kind !== 'audio') continue;
      out.packets += r.packetsReceived ?? 0;
      out.energy += r.totalAudioEnergy ?? 0;
      out.samples += r.totalSamplesReceived ?? 0;
    }
    return out;
  });
}

/** The generations in the host's "audio writer <what>" lines (its signaling DEBUG log), in order. */
function writerLines(host, what) {
  const re = new RegExp(`audio writer ${what} .*generation=(\\d+)`);
  return (host.out + host.err)
    .split('\n')
    .map((l) => re.exec(l)?.[1])
    .filter((g) => g !== undefined);
}

/** Waits until the page's latest connection has received `more` audio packets beyond `seen`. */
async function audioPacketsPast(tab, seen, more = 25) {
  await tab.waitForFunction(
    async ([n, k]) => {
      const pc = window.__pcs.at(-1);
      for (const r of (await pc.getStats()).values())
        if (r.type === 'inbound-rtp' && r.kind === 'audio' && r.packetsReceived >= n + k) return true;
      return false;
    },
    [seen, more],
    HUNG,
  );
}

/** The lanes the host opened on the page, by what they carry: [label, counts] of the picture's, and of any sound's. */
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
  await tab.goto(`https://localhost:${host.port}/webrtc?transport=dc`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  const response = await answered;
  return { context, tab, errors, response };
}

/** A signed-in WebTransport page of its own context ("/"). */
async function openWtViewer(host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  const errors = problemsOf(tab);
  await tab.addInitScript(instrument);
  await signIn(tab, host);
  return { context, tab, errors };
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

/**
 * A composed host with no server-reflexive candidates, in a folder of its own (`host.work`: its home and its
 * session password); `roots.ended` counts the session roots that ended, `roots.idled` the capture chain's idles.
 */
async function startRtcHost(env = {}) {
  const roots = { ended: 0, idled: 0 };
  const own = mkdtempSync(join(work, 'host-'));
  const host = await startHost(appPath, {
    work: own,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', ...env },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) roots.ended++;
      if (line.includes(CHAIN_IDLED)) roots.idled++;
    },
  });
  host.work = own;
  return { host, roots };
}

/** The viewer's context closes, and the count of ended session roots reaches `count`. */
async function leaves(viewer, roots, count, what) {
  await viewer.context.close();
  await until(() => roots.ended >= count, what);
}

/** After SIGINT: the host drained and exited cleanly. */
async function drainsCleanly(host) {
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
}

async function keepsPainting(tab, label) {
  const seen = await tab.evaluate(() => window.__marks.paints.length);
  try {
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
  } catch (e) {
    throw new Error(`${label}: the picture stopped (${e.message})`);
  }
}

const ANSWER_RELEASED = /webrtc: answer released after ICE wait.*outcome="complete"/;
const GUARD_CLOSED = 'webrtc: closing partially-negotiated PC (negotiation aborted)';
const OFFER_LIMIT = 262_144;

/** Posts `body` to "webrtc/offer" from the signed-in page (`withCookie` false: without its cookie). */
async function postFromPage(tab, body, withCookie = true) {
  return tab.evaluate(
    async ([sdp, cookie]) => {
      const res = await fetch('/webrtc/offer', {
        method: 'POST',
        headers: { 'content-type': 'application/sdp' },
        body: sdp,
        credentials: cookie ? 'same-origin' : 'omit',
        cache: 'no-store',
      });
      return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
    },
    [body, withCookie],
  );
}

/** A fresh offer of the page's (one data channel, sound received), padded with attribute lines to `size` bytes. */
async function paddedOffer(tab, size) {
  return tab.evaluate(async (want) => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('control');
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const offer = await pc.createOffer();
    pc.close();
    const at = offer.sdp.search(/\r\nm=/) + 2;
    let pad = '';
    let left = want - new TextEncoder().encode(offer.sdp).length;
    while (left > 0) {
      // "a=x-pad:" and CRLF are 10 bytes; lines of 1,011 bytes, the last one what remains (11 to 1,021).
      const n = left >= 1011 + 11 ? 1001 : left - 10;
      pad += `a=x-pad:${'p'.repeat(n)}\r\n`;
      left -= n + 10;
    }
    return offer.sdp.slice(0, at) + pad + offer.sdp.slice(at);
  }, size);
}

const AIORTC_VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');
const hasAiortc = spawnSync('/usr/bin/python3', ['-c', 'import aiortc'], { stdio: 'ignore' }).status === 0;

// The first case waits on the host for seconds at a time (a gone peer's ICE giving up, the capture chain idling
// with nobody watching): the others run beside it, one after another, each on a host of its own.
describe('the composed host over WebRTC', { concurrency: true }, () => {
  test('a WebRTC viewer of the composed host is answered, painted, ended, and the next viewers are served', async () => {
    const { host, roots } = await startRtcHost();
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
      // The page offers to receive sound: the host's Opus track sends on that section.
      const audioSection = answer.split(/\r?\n(?=m=)/).find((m) => m.startsWith('m=audio')) ?? '';
      assert.match(audioSection, /^m=audio [1-9]\d* UDP\/TLS\/RTP\/SAVPF 111\b/, answer);
      assert.match(audioSection, /^a=sendonly$/m, audioSection);
      assert.match(audioSection, /^a=rtpmap:111 opus\/48000\/2$/m, audioSection);

      await paintsTheDisplay(tab, first.errors, 'the first WebRTC viewer', host);
      // One lane, "video-0", the picture's; the sound has no lane.
      const lanes = await lanesOf(tab);
      assert.deepEqual(lanes.video.map(([label]) => label), ['video-0'], `one picture lane: ${JSON.stringify(lanes)}`);
      assert.equal(lanes.audio.length, 0, `no sound lane: ${JSON.stringify(lanes)}`);
      const [, picture] = lanes.video[0];
      assert.equal(picture.ordered, false, 'the picture lane is unordered');
      // Five pictures: at least the INIT, the key and three more units, each a message or more.
      assert.ok(picture.messages >= 5, JSON.stringify(lanes));
      assert.ok(roots.ended === 0, 'no root ended while the viewer watched');

      // The tab goes away: the page closes its peer connection as it goes, and the session's root ends
      // on that close, not seconds later when the connection's checks fail.
      await leaves(first, roots, 1, 'the closed viewer\'s session root ended');
      assert.match(host.out, /transport closed — signalling session teardown reason="control channel closed"/);
      assert.doesNotMatch(host.out, /reason="peer connection failed\/closed"/);

      // The next viewer over WebRTC, then one over WebTransport, on the same host.
      const second = await openWebRtcViewer(host);
      assert.equal(second.response.status(), 200, await second.response.text());
      await paintsTheDisplay(second.tab, second.errors, 'the next WebRTC viewer', host);
      await leaves(second, roots, 2, 'the second viewer\'s session root ended');
      // With nobody watching, the capture chain lets its stream and encoder go:
      // the ended sessions hold no subscription.
      await until(() => roots.idled >= 1, 'the capture chain idled after the last WebRTC viewer');

      const wt = await openWtViewer(host);
      try {
        await paintsTheDisplay(wt.tab, wt.errors, 'the WebTransport viewer after them', host);
      } finally {
        await wt.context.close();
      }
      await until(() => roots.ended >= 3, 'the WebTransport viewer\'s session root ended');

      // A viewer gone as soon as it has its answer, while its session starts.
      const brief = await openWebRtcViewer(host);
      assert.equal(brief.response.status(), 200, await brief.response.text());
      await leaves(brief, roots, 4, 'the brief viewer\'s session root ended');

      // The host drains while a WebRTC viewer still watches.
      const last = await openWebRtcViewer(host);
      await paintsTheDisplay(last.tab, last.errors, 'the WebRTC viewer the host drains under', host);
    } finally {
      host.child.kill('SIGINT');
    }
    await drainsCleanly(host);
    assert.match(host.out, /host actor exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/);
  });

  describe('beside the first, one after another', { concurrency: 1 }, () => {
    test('a WebRTC viewer beside a WebTransport one: either leaving keeps the other painting', async () => {
      const { host, roots } = await startRtcHost();
      try {
        // The WebRTC viewer signs out while the WebTransport one watches.
        const wt = await openWtViewer(host);
        await paintsTheDisplay(wt.tab, wt.errors, 'the WebTransport viewer', host);
        const rtc = await openWebRtcViewer(host);
        assert.equal(rtc.response.status(), 200, await rtc.response.text());
        await paintsTheDisplay(rtc.tab, rtc.errors, 'the WebRTC viewer beside it', host);
        await rtc.tab.click('#btn-signout');
        await rtc.tab.waitForSelector('body[data-state="signin"]', HUNG);
        await until(() => roots.ended >= 1, 'the signed-out WebRTC viewer\'s session root ended');
        await keepsPainting(wt.tab, 'the WebTransport viewer after the WebRTC one signed out');
        await rtc.context.close();

        // Then a WebRTC viewer joins, and the WebTransport one leaves.
        const next = await openWebRtcViewer(host);
        await paintsTheDisplay(next.tab, next.errors, 'the WebRTC viewer joining the WebTransport one', host);
        await leaves(wt, roots, 2, 'the WebTransport viewer\'s session root ended');
        await keepsPainting(next.tab, 'the WebRTC viewer after the WebTransport one left');
        assert.deepEqual(next.errors, []);
        await leaves(next, roots, 3, 'the last viewer\'s session root ended');
      } finally {
        host.child.kill('SIGINT');
      }
      await drainsCleanly(host);
    });

    test('a WebRTC viewer who turns the sound on hears the tone on the audio track; sound off stops it; the session ends cleanly', async () => {
      const { host, roots } = await startRtcHost({ TAVRIC_SCRIPTED_AUDIO: 'sine', TAVRIC_LOG: 'info,tavric_host::signaling=debug' });
      try {
        const rtc = await openWebRtcViewer(host);
        const { tab } = rtc;
        assert.equal(rtc.response.status(), 200, await rtc.response.text());
        await paintsTheDisplay(tab, rtc.errors, 'the WebRTC viewer', host);
        await tab.waitForSelector('#btn-sound', { state: 'visible', ...HUNG });
        // Before the viewer asks, its "audio" wish is off: nothing flows (after what was under way).
        await tab.waitForFunction(() => window.__wishes.at(-1) === false, null, HUNG);
        await tab.waitForTimeout(500);
        const quiet = await inboundAudio(tab);
        await tab.waitForTimeout(1000);
        assert.equal((await inboundAudio(tab)).packets, quiet.packets, 'no sound before the viewer asks for it');

        // Sound on: the wish goes on "control", Opus RTP arrives on the audio track and carries sound.
        await tab.click('#btn-sound');
        await tab.waitForFunction(() => window.__wishes.at(-1) === true, null, HUNG);
        await audioPacketsPast(tab, quiet.packets);
        const start = await inboundAudio(tab);
        await tab.waitForTimeout(2000);
        const heard = await inboundAudio(tab);
        const rate = (heard.packets - start.packets) / 2;
        const perPacket = (heard.samples - start.samples) / (heard.packets - start.packets);
        console.log(`WebRTC audio track: ${rate} packets per second, ${perPacket.toFixed(0)} samples a packet, energy ${(heard.energy - start.energy).toFixed(4)}`);
        assert.ok(rate >= 40 && rate <= 60, `about 50 packets a second (${rate})`);
        assert.ok(heard.samples > start.samples, 'the page decodes the samples');
        // 20 ms frames: 960 samples at 48 kHz for each packet played.
        assert.ok(perPacket > 700 && perPacket < 1300, `about 960 samples a packet (${perPacket})`);
        // The session's one audio writer took the carrier's first generation.
        assert.deepEqual(writerLines(host, 'registered'), ['1'], 'one writer registered, generation 1');
        assert.ok(heard.energy - start.energy > 0.01, `the decoded sound is not silence (${heard.energy - start.energy})`);
        assert.equal((await lanesOf(tab)).audio.length, 0, 'no lane carries the sound');

        // Sound off: the wish goes, and the packets stop.
        await tab.click('#btn-sound');
        await tab.waitForFunction(() => window.__wishes.at(-1) === false, null, HUNG);
        await tab.waitForTimeout(500);
        const muted = await inboundAudio(tab);
        await tab.waitForTimeout(1000);
        assert.equal((await inboundAudio(tab)).packets, muted.packets, 'nothing arrives while the sound is off');

        // Sound on again: the track carries it again, and the picture still paints.
        await tab.click('#btn-sound');
        await audioPacketsPast(tab, muted.packets);
        await keepsPainting(tab, 'the WebRTC viewer with its sound on');
        assert.deepEqual(rtc.errors, []);
        assert.equal(roots.ended, 0, 'the sound never ended the session');

        // The tab goes: the session's root ends, its writer reports its own stop once, and the host drains cleanly.
        await leaves(rtc, roots, 1, 'the WebRTC viewer\'s session root ended');
        await until(() => writerLines(host, 'stopped').length >= 1, 'the audio writer reported its stop');
        assert.deepEqual(writerLines(host, 'stopped'), ['1'], 'one stop report, generation 1');
      } finally {
        host.child.kill('SIGINT');
      }
      await drainsCleanly(host);
    });


    test('the offer endpoint against the real host: the ICE wait completes, no cookie 401, the body limit, a bad SDP closes its connection once', async () => {
      const { host } = await startRtcHost({ TAVRIC_LOG: 'info,tavric_host::signaling=debug' });
      try {
        const viewer = await openWebRtcViewer(host);
        const { tab } = viewer;
        assert.equal(viewer.response.status(), 200, await viewer.response.text());
        await paintsTheDisplay(tab, viewer.errors, 'the WebRTC viewer', host);
        // No server-reflexive candidate to wait for: the answer went once gathering completed.
        await until(() => ANSWER_RELEASED.test(host.out + host.err), 'the answer released after a complete gathering');

        const noCookie = await postFromPage(tab, 'v=0\r\n', false);
        assert.deepEqual([noCookie.status, noCookie.text], [401, 'auth required']);

        const over = await postFromPage(tab, 'x'.repeat(OFFER_LIMIT + 1));
        assert.deepEqual([over.status, over.text], [413, 'body too large']);

        const bad = await postFromPage(tab, 'this is not an offer\r\n');
        // What the viewer sent wrong is refused as its fault (400), not the host's (500).
        assert.equal(bad.status, 400, bad.text);
        assert.match(bad.text, /^parse offer SDP: ./);
        const guardLines = () => (host.out + host.err).split('\n').filter((l) => l.includes(GUARD_CLOSED)).length;
        await until(() => guardLines() >= 1, 'the close guard closed the bad offer\'s connection');

        // An offer of exactly the limit is read whole and answered: the SDP reader takes what the body limit lets in.
        const atLimit = await paddedOffer(tab, OFFER_LIMIT);
        assert.equal(new TextEncoder().encode(atLimit).length, OFFER_LIMIT);
        const full = await postFromPage(tab, atLimit);
        assert.equal(full.status, 200, full.text);
        assert.match(full.text, /^v=0\r\n/);
        const answers = () => (host.out + host.err).split('\n').filter((l) => ANSWER_RELEASED.test(l)).length;
        await until(() => answers() >= 2, 'the limit-sized offer\'s answer is released');
        assert.equal(answers(), 2, 'two answers released, the viewer\'s and the limit-sized offer\'s');
        assert.equal(guardLines(), 1, 'the guard closed the refused offer\'s connection once');
        await keepsPainting(tab, 'the WebRTC viewer after the endpoint\'s refusals');
        assert.deepEqual(viewer.errors, []);
      } finally {
        host.child.kill('SIGINT');
      }
      await drainsCleanly(host);
    });


    test('python3-aiortc as a viewer of the real host: answered, its root attached, units on "video-0"', { skip: !hasAiortc && 'no python3-aiortc' }, async () => {
      // The root's diagnostics say when its transport attached.
      const { host, roots } = await startRtcHost({ TAVRIC_ACTOR_ROOT_DIAG: '1' });
      try {
        const { stdout } = await new Promise((resolve, reject) =>
          execFile(
            '/usr/bin/python3',
            [AIORTC_VIEWER, String(host.port), join(host.work, 'session-password'), '5'],
            { timeout: HUNG.timeout },
            (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${host.out}${host.err}`)) : resolve({ stdout: out })),
          ),
        );
        const seen = JSON.parse(stdout.trim().split('\n').at(-1));
        assert.equal(seen.status, 200);
        assert.match(seen.type, /^application\/sdp/);
        // A single-stream viewer gets the primary's chroma lane beside its base lane; this one never
        // switched chroma on, so the chroma lane carries nothing.
        assert.deepEqual(Object.keys(seen.lanes).filter((l) => /^video-/.test(l)).sort(), ['video-0', 'video-1'], stdout);
        assert.ok(seen.lanes['video-0'].messages >= 5, stdout);
        assert.equal(seen.lanes['video-1'].messages, 0, stdout);
        assert.match(host.out + host.err, /Actor root attachment received task=\d+ session=\d+/, host.out + host.err);
        // The viewer closed its connection: the root that held its carrier ends, on whichever of the carrier and
        // the control channel it saw end first.
        await until(() => roots.ended >= 1, 'the aiortc viewer\'s session root ended');
        assert.match(host.out + host.err, /Actor root ending before carrier close .*ending="(Carrier|Control)"/);
      } finally {
        host.child.kill('SIGINT');
      }
      await drainsCleanly(host);
    });

    test('python3-aiortc hears the sound: 20 ms Opus frames from the registered writer, whose stop is reported once', { skip: !hasAiortc && 'no python3-aiortc' }, async () => {
      const { host, roots } = await startRtcHost({ TAVRIC_SCRIPTED_AUDIO: 'sine', TAVRIC_LOG: 'info,tavric_host::signaling=debug' });
      try {
        const { stdout } = await new Promise((resolve, reject) =>
          execFile(
            '/usr/bin/python3',
            [AIORTC_VIEWER, String(host.port), join(host.work, 'session-password'), '50', 'sound'],
            { timeout: HUNG.timeout },
            (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${host.out}${host.err}`)) : resolve({ stdout: out })),
          ),
        );
        const { status, audio } = JSON.parse(stdout.trim().split('\n').at(-1));
        assert.equal(status, 200);
        console.log(`aiortc audio track: ${JSON.stringify(audio)}`);
        assert.ok(audio.frames >= 50, stdout);
        // Every frame 20 ms: 960 samples at 48 kHz, and the RTP clock 960 on from one frame to the next (a frame the
        // jitter buffer gave up under load shows as a step of 1,920 or more, never fewer).
        assert.deepEqual(Object.keys(audio.samples), ['960'], stdout);
        assert.deepEqual(Object.keys(audio.rates), ['48000'], stdout);
        const steps = Object.entries(audio.steps).map(([step, n]) => [Number(step), n]);
        assert.ok(steps.every(([step]) => step >= 960 && step % 960 === 0), stdout);
        assert.ok((audio.steps['960'] ?? 0) >= 0.9 * (audio.frames - 1), `nearly every step 960: ${stdout}`);
        assert.ok(audio.loud >= audio.frames / 2, `the tone, not silence: ${stdout}`);
        assert.deepEqual(writerLines(host, 'registered'), ['1'], 'the session\'s writer registered generation 1');
        // The viewer left: the session ends, and with it the writer, which reports its own generation's stop once.
        await until(() => roots.ended >= 1, 'the aiortc viewer\'s session root ended');
        await until(() => writerLines(host, 'stopped').length >= 1, 'the audio writer reported its stop');
        assert.deepEqual(writerLines(host, 'stopped'), ['1'], 'one stop report, generation 1');
      } finally {
        host.child.kill('SIGINT');
      }
      await drainsCleanly(host);
    });
  });
});
