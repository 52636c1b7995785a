// The native RTP page's offer against the real host: headless Chromium (with
// FlexFEC-03 advertised, as its field trial turns on) opens "webrtc?native",
// signs in and posts its offer to "webrtc/offer?native". The offer the page
// committed names H.264 in packetization mode 1 on payload type 102 with its
// RTX, AV1 profile 0, FlexFEC-03, transport-wide feedback and the
// playout-delay extension, and none of the codecs the host never sends; the
// host answers H.264 on 102 with RTX 103; the page's inbound video decodes
// frames (framesDecoded rising) and the congestion controller (the host with
// TAVRIC_NATIVE_GOOGCC=1) accepts Chromium's transport-wide feedback. A
// decoder reset (garbled deltas through an encoded-frame transform) makes
// Chromium send a PLI, and the host's key comes within 1 s of it.
//
//   node tests/browser/native_offer_test.mjs <tavric-app> [--write-offer <file>]
//
// --write-offer keeps the posted offer, its candidate lines taken out, as the
// host's fixture (host/sessions/signaling/testdata/viewer_native_offer.sdp),
// which the host's own parser and negotiation read in their unit tests.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { until } from './native_page.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node native_offer_test.mjs <tavric-app> [--write-offer <file>]');
  process.exit(2);
}
const writeAt = process.argv.indexOf('--write-offer');
const offerFile = writeAt > 0 ? process.argv[writeAt + 1] : null;

const TRANSPORT_CC = 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01';
const PLAYOUT_DELAY = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';
const work = mkdtempSync(join(tmpdir(), 'tavric-native-offer-'));
let browser;

before(async () => {
  browser = await launchChromium({
    args: [
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
      '--force-fieldtrials=WebRTC-FlexFEC-03-Advertised/Enabled/',
    ],
  });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The section of `sdp` for `media` (its m= line to the next). */
function section(sdp, media) {
  const at = sdp.indexOf(`m=${media} `);
  if (at < 0) return '';
  const next = sdp.indexOf('\r\nm=', at);
  return sdp.slice(at, next < 0 ? undefined : next);
}

/** Payload types by encoding, in line order. */
function rtpmaps(video) {
  const out = {};
  for (const m of video.matchAll(/^a=rtpmap:(\d+) (\S+)/gm)) (out[m[2]] ??= []).push(Number(m[1]));
  return out;
}

test("the page's native offer is the one the host's native path uses, and the host sends on it", async () => {
  const lines = [];
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' },
    onLine: (l) => lines.push(l),
  });
  const tail = () => lines.slice(-80).join('\n');
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    const posted = tab.waitForRequest((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
    const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const offer = (await posted).postData();
    const response = await answered;
    const answer = await response.text();
    assert.equal(response.status(), 200, `${answer}\n${tail()}`);

    // The offer as the page committed it is the one posted, and the page finds nothing missing in it.
    const kept = await tab.evaluate(() => window.TavricNative.offer);
    assert.equal(kept.sdp, offer);
    assert.deepEqual(kept.gaps, []);
    const video = section(offer, 'video');
    assert.match(video, /^a=recvonly$/m);
    const maps = rtpmaps(video);
    assert.equal(maps['H264/90000']?.[0], 102, video);
    assert.match(video, /^a=fmtp:102 .*packetization-mode=1/m);
    assert.match(video, /^a=fmtp:103 apt=102$/m);
    for (const fb of ['transport-cc', 'nack', 'nack pli']) assert.match(video, new RegExp(`^a=rtcp-fb:102 ${fb}$`, 'm'));
    assert.equal(maps['flexfec-03/90000']?.length, 1, 'FlexFEC-03 offered');
    assert.equal(maps['AV1/90000']?.length, 1, 'AV1 profile 0 alone');
    assert.match(video, /^a=fmtp:\d+ .*profile=0/m);
    for (const gone of ['VP8/90000', 'VP9/90000', 'red/90000', 'ulpfec/90000']) assert.equal(maps[gone], undefined, gone);
    assert.ok(!/packetization-mode=0/.test(video), 'no H.264 of mode 0');
    for (const uri of [TRANSPORT_CC, PLAYOUT_DELAY]) assert.match(video, new RegExp(`^a=extmap:\\d+ ${uri.replaceAll('.', '\\.')}$`, 'm'));

    // The host answers on the offer's 102, with its RTX.
    const sent = section(answer, 'video');
    assert.match(sent, /^a=sendonly$/m, sent);
    assert.match(sent, /^m=video \d+ \S+ 102 103\b/m, sent);
    assert.match(sent, /^a=fmtp:103 apt=102$/m, sent);
    assert.match(sent, /^a=rtcp-fb:102 transport-cc$/m, sent);

    if (offerFile) {
      writeFileSync(offerFile, offer.split('\r\n').filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n'));
      console.log(`offer written to ${offerFile}`);
    }

    // Frames decoded, and still rising.
    const decoded = () => tab.evaluate(() => window.TavricNative.framesDecoded);
    await until(async () => (await decoded()) >= 30, `30 frames decoded\n${tail()}`);
    const first = await decoded();
    await until(async () => (await decoded()) > first + 30, 'frames still rising');
    console.log(`native figures: ${JSON.stringify(await tab.evaluate(() => ({ ...window.TavricNative, offer: undefined })))}`);
    assert.deepEqual(errors, [], 'no page error');

    // Chromium's transport-wide feedback reached the congestion controller.
    await context.close();
    await until(async () => lines.some((l) => /native GoogCC owner summary.*final_row=true/.test(l)), 'the final owner summary');
    const summaries = lines.filter((l) => l.includes('native GoogCC owner summary'));
    const accepted = Math.max(...summaries.map((l) => Number(/accepted_reports=(\d+)/.exec(l)?.[1] ?? 0)));
    assert.ok(accepted > 0, `the controller accepted transport-wide feedback: ${summaries.at(-1)}`);
    console.log(`accepted transport-wide feedback reports: ${accepted}`);
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
});

// Runs in the page before its scripts: the receiver's encoded frames pass
// through a transform that, on request, turns the bytes of the next 300 ms
// of deltas to garbage, so the decoder fails and is reset, and Chromium asks
// the host for a key (PLI); the break ends at the first key after a garbled
// delta. Each key's arrival and each PLI the receiver
// counts (its inbound statistics, read every 20 ms) are noted.
function breakableDecoder() {
  window.__keys = [];
  window.__garbleUntil = 0;
  window.__garbled = false;
  // The keys that ended a break, by time.
  window.__mends = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = function (config) {
    const pc = new Native({ ...(config ?? {}), encodedInsertableStreams: true });
    window.__pc = pc;
    // The receiver's picture-loss requests as the page sees them sent, by time.
    window.__plis = [];
    let plis = 0;
    setInterval(() => {
      void pc.getStats().then((r) => {
        r.forEach((s) => {
          if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
          if ((s.pliCount ?? 0) > plis) window.__plis.push(performance.now());
          plis = s.pliCount ?? 0;
        });
      });
    }, 20);
    pc.addEventListener('track', (ev) => {
      if (ev.track.kind !== 'video') return;
      const { readable, writable } = ev.receiver.createEncodedStreams();
      readable
        .pipeThrough(
          new TransformStream({
            transform(frame, out) {
              const now = performance.now();
              if (frame.type === 'key') {
                window.__keys.push(now);
                // One break: a key after a garbled delta mends it, and the deltas after that key pass whole (a
                // delta garbled after the key would break the decoder again and ask anew).
                if (window.__garbled) {
                  window.__garbleUntil = 0;
                  window.__mends.push(now);
                }
                window.__garbled = false;
              } else if (now < window.__garbleUntil) {
                // The delta's bytes turned to garbage: the decoder fails on it.
                window.__garbled = true;
                const bytes = new Uint8Array(frame.data.byteLength);
                bytes.fill(0xff);
                if (bytes.length > 4) bytes.set([0, 0, 0, 1], 0);
                frame.data = bytes.buffer;
              }
              out.enqueue(frame);
            },
          }),
        )
        .pipeTo(writable);
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
}

test('a decoder reset by garbled deltas asks for a key (PLI), and the key comes within 1 s of it', async () => {
  const lines = [];
  const host = await startHost(appPath, {
    work,
    home: join(work, 'home-pli'),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' },
    onLine: (l) => lines.push(l),
  });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    await context.addInitScript(breakableDecoder);
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const decoded = () => tab.evaluate(() => window.TavricNative?.framesDecoded ?? 0);
    await until(async () => (await decoded()) >= 30, 'frames decoded through the transform');
    const rows = [];
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 700));
      const cut = await tab.evaluate(() => {
        const now = performance.now();
        window.__garbleUntil = now + 300;
        window.__garbled = false;
        return now;
      });
      // The key that answers the reset is the first one after a garbled delta (a key the host sent on its
      // own before the decoder failed ends nothing). The page sees its PLI only at its next statistics
      // reading, which can come after that key: the key then came before the request was even seen.
      await until(
        () =>
          tab.evaluate((t) => {
            const pli = window.__plis.find((p) => p > t);
            return pli !== undefined && window.__mends.some((k) => k > t);
          }, cut),
        'a PLI after the break and a key that ended it',
      ).catch(() => {});
      rows.push(
        await tab.evaluate((t) => {
          const pli = window.__plis.find((p) => p > t);
          const key = pli === undefined ? undefined : window.__mends.find((k) => k > t);
          return {
            key: key === undefined ? null : Math.round(key - t),
            pli: pli === undefined ? null : Math.round(pli - t),
          };
        }, cut),
      );
    }
    console.log(`after the break: ${JSON.stringify(rows)}`);
    assert.ok(rows.every((r) => r.pli !== null), `each reset asked for a key: ${JSON.stringify(rows)}`);
    assert.ok(rows.every((r) => r.key !== null && r.key - r.pli <= 1000), `each key within 1 s of its PLI: ${JSON.stringify(rows)}`);
    console.log(`PLI to key: ${rows.map((r) => r.key - r.pli).join(', ')} ms`);
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
});
