// Our native RTP path beside Chromium's own WebRTC through the same lossy
// link: each pair's media crosses its own seeded lossy UDP relay
// (platform/webrtc/testing/lossy_udp_relay.py, `--affect rtp --loss 0.02`:
// 2 % of RTP lost, RTCP spared, so every NACK arrives), both pairs' candidate
// lists rewritten so every datagram goes through it.
//
// - Chromium: a sender page sends H.264 from a 1280x720 canvas of scrolling
//   random text at 30 fps to a receiver page, both in one headless Chromium.
// - Ours: tavric-app serving a private X desktop that never rests
//   (tests/browser/x_scene.mjs) to its native RTP page ("webrtc?native") in
//   the same headless Chromium.
//
// Each side decodes for 10 s through the relay, then its receiver's inbound
// video statistics are read, again 60 s later. Figures over that minute: the
// freeze time (`totalFreezesDuration`), the freezes, the frames decoded, the
// NACKed packets (`nackCount`), the retransmitted packets received and the
// repaired share (retransmitted ÷ NACKed). Then ours / Chromium's against
// the goals: freeze time ≤ 0.5×, repaired share ≥ 1.0×.
//
// With TAVRIC_NATIVE_BESIDE_DROPS=unit each relay instead loses one whole
// unit every 10 s, every packet of it and its RTX resends (`--affect rtp
// --drop-unit 10000`), which no NACK can mend: the receiver has to ask for a
// new key. =after-key loses the unit that begins right after a key
// (`--drop-after-key`), as far as it can land from a sender's periodic key.
// Each side then also gives the units its relay lost in the watched minute
// and its freeze time per lost unit (`totalFreezesDuration` ÷ drops), and the
// goal is ours / Chromium's ≤ 1.0×.
//
// Needs Xvfb and python3, and a machine address other than loopback for the
// relays. Run by hand, under flock /tmp/tavric-net.lock like the relay tests:
//   node bench/link_cap/native_beside_chromium.mjs <tavric-app> <lossy_udp_relay.py> [runs]
// TAVRIC_NATIVE_BESIDE_LOSS sets the random loss (0.02 unless set; 0.05 for 5 %);
// TAVRIC_NATIVE_BESIDE_PACED=1 gives our host the paced X scene (x_scene.mjs's `paced`);
// TAVRIC_NATIVE_BESIDE_LOG names a file that takes every line our host writes,
// and the moments the watched receiver froze or decoded a key among them;
// TAVRIC_NATIVE_BESIDE_OURS_ONLY=1 leaves Chromium's pair out;
// TAVRIC_TEST_RELEASE_CONFIG=1 starts our host with the release profile's
// switches, as scripts/run.sh does.
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, startHost } from '../../tests/browser/host.mjs';
import { endRelay, machineAddress, relayCandidate, startRelay } from '../../tests/browser/webrtc_peer.mjs';
import { startXScene } from '../../tests/browser/x_scene.mjs';

const [appPath, relayPath, runsArg] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node bench/link_cap/native_beside_chromium.mjs <tavric-app> <lossy_udp_relay.py> [runs]');
  process.exit(2);
}
const RUNS = Number(runsArg ?? 1);
const DROPS = process.env.TAVRIC_NATIVE_BESIDE_DROPS ?? '';
if (!['', 'unit', 'after-key'].includes(DROPS)) {
  console.error(`TAVRIC_NATIVE_BESIDE_DROPS is "unit" or "after-key", not "${DROPS}"`);
  process.exit(2);
}
const DROP_EVERY_MS = 10_000;
const RELAY_ARGS = DROPS
  ? ['--affect', 'rtp', '--drop-unit', String(DROP_EVERY_MS), ...(DROPS === 'after-key' ? ['--drop-after-key'] : [])]
  : ['--affect', 'rtp', '--loss', process.env.TAVRIC_NATIVE_BESIDE_LOSS ?? '0.02'];
const SEED = 7;
const SETTLE_S = 10;
const WATCH_S = 60;
const WIDTH = 1280;
const HEIGHT = 720;
const HOST_LOG = process.env.TAVRIC_NATIVE_BESIDE_LOG;
const OURS_ONLY = process.env.TAVRIC_NATIVE_BESIDE_OURS_ONLY === '1';
const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.error('this machine has no IPv4 address besides loopback for the relays');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-beside-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

// `sdp` with every candidate of each media section replaced by `candidate`.
function withCandidate(sdp, candidate) {
  const out = [];
  for (const line of sdp.split(/\r?\n/)) {
    if (!line || line.startsWith('a=candidate') || line === 'a=end-of-candidates') continue;
    out.push(line);
    if (line.startsWith('c=')) out.push('a=' + candidate, 'a=end-of-candidates');
  }
  return out.join('\r\n') + '\r\n';
}

// In a page: keeps every peer connection it makes, for the statistics.
function keepConnections() {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
}

// The inbound video statistics of the page's newest peer connection.
async function inboundVideo(page) {
  return page.evaluate(async () => {
    const pc = window.__pcs?.at(-1);
    const found = {};
    if (!pc) return found;
    (await pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      Object.assign(found, {
        nackCount: s.nackCount ?? 0,
        retransmittedPacketsReceived: s.retransmittedPacketsReceived ?? 0,
        totalFreezesDuration: s.totalFreezesDuration ?? 0,
        freezeCount: s.freezeCount ?? 0,
        framesDecoded: s.framesDecoded ?? 0,
        packetsLost: s.packetsLost ?? 0,
        pliCount: s.pliCount ?? 0,
        keyFramesDecoded: s.keyFramesDecoded ?? 0,
      });
    });
    return found;
  });
}

// The units the relay has lost so far, either way.
async function unitsDropped(relay) {
  const stats = await relay.say('stats');
  return stats.a_to_b.units_dropped.length + stats.b_to_a.units_dropped.length;
}

// Settles, then the receiver's figures over the watched minute (with the units
// its relay lost in it, when the relay drops units).
async function watchedMinute(page, relay) {
  await sleep(SETTLE_S * 1000);
  const before = await inboundVideo(page);
  const droppedBefore = DROPS ? await unitsDropped(relay) : 0;
  const end = Date.now() + WATCH_S * 1000;
  if (HOST_LOG) {
    // Beside the host's lines, the moments a freeze or a decoded key is
    // first seen (sampled every 50 ms), to read what the host did then.
    let last = before;
    while (Date.now() < end) {
      await sleep(50);
      const now = await inboundVideo(page);
      const at = new Date().toISOString();
      if (now.freezeCount > last.freezeCount) {
        const ms = ((now.totalFreezesDuration - last.totalFreezesDuration) * 1000).toFixed(0);
        appendFileSync(HOST_LOG, `${at} bench: freeze ${now.freezeCount} (${ms} ms) nacks ${now.nackCount} plis ${now.pliCount}\n`);
      }
      if (now.keyFramesDecoded > last.keyFramesDecoded) appendFileSync(HOST_LOG, `${at} bench: key decoded ${now.keyFramesDecoded}\n`);
      last = now;
    }
  } else {
    await sleep(WATCH_S * 1000);
  }
  const after = await inboundVideo(page);
  const drops = DROPS ? (await unitsDropped(relay)) - droppedBefore : null;
  const d = (k) => (after[k] ?? 0) - (before[k] ?? 0);
  const nacked = d('nackCount');
  return {
    drops,
    freeze_per_drop_s: drops ? Number((d('totalFreezesDuration') / drops).toFixed(3)) : null,
    freeze_s: Number(d('totalFreezesDuration').toFixed(2)),
    freezes: d('freezeCount'),
    frames_decoded: d('framesDecoded'),
    packets_lost: d('packetsLost'),
    plis: d('pliCount'),
    nacked,
    repaired: d('retransmittedPacketsReceived'),
    repaired_share: nacked > 0 ? Number((d('retransmittedPacketsReceived') / nacked).toFixed(3)) : null,
  };
}

async function throughRelay(run) {
  const relay = startRelay(relayPath, ['--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), ...RELAY_ARGS]);
  const ends = await relay.next();
  try {
    return await run(ends, relay);
  } finally {
    await endRelay(relay, { ends });
  }
}

// --- Chromium page to page ---------------------------------------------------

// The sender: scrolling random text, H.264 only.
async function senderStream(page) {
  await page.evaluate(
    ({ width, height }) => {
      const c = document.createElement('canvas');
      c.width = width;
      c.height = height;
      document.body.append(c);
      const g = c.getContext('2d');
      const lines = [];
      const chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789{}[]();:.,<>/+-=*&%$#@!';
      const line = () => Array.from({ length: 200 }, () => chars[Math.floor(Math.random() * chars.length)]).join('');
      const draw = () => {
        for (let i = 0; i < 6; i++) lines.push(line());
        while (lines.length > 80) lines.shift();
        g.fillStyle = '#000';
        g.fillRect(0, 0, width, height);
        g.fillStyle = '#ddd';
        g.font = '9px monospace';
        lines.forEach((l, i) => g.fillText(l, 0, 40 + i * 9));
      };
      setInterval(draw, 1000 / 30);
      draw();
      window.__stream = c.captureStream(30);
    },
    { width: WIDTH, height: HEIGHT },
  );
}

async function chromiumRun(browser) {
  return throughRelay(async (ends, relay) => {
    const context = await browser.newContext();
    try {
      const tx = await context.newPage();
      const rx = await context.newPage();
      await rx.addInitScript(keepConnections);
      await tx.goto('about:blank');
      await rx.goto('about:blank');
      await senderStream(tx);
      const offer = await tx.evaluate(async () => {
        const pc = new RTCPeerConnection();
        window.__pc = pc;
        const t = pc.addTransceiver(window.__stream.getVideoTracks()[0], { direction: 'sendonly' });
        t.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs.filter((c) => /H264|rtx/i.test(c.mimeType)));
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
        return pc.localDescription.toJSON();
      });
      // The receiver reaches the sender at the relay's b end, the sender the receiver at its a end.
      const answer = await rx.evaluate(async (o) => {
        const pc = new RTCPeerConnection();
        window.__frames = 0;
        const v = document.createElement('video');
        v.muted = true;
        v.autoplay = true;
        document.body.append(v);
        pc.ontrack = (e) => {
          v.srcObject = new MediaStream([e.track]);
          const onFrame = () => {
            window.__frames += 1;
            v.requestVideoFrameCallback(onFrame);
          };
          v.requestVideoFrameCallback(onFrame);
        };
        await pc.setRemoteDescription(o);
        await pc.setLocalDescription(await pc.createAnswer());
        await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
        return pc.localDescription.toJSON();
      }, { type: offer.type, sdp: withCandidate(offer.sdp, relayCandidate(ends.b)) });
      await tx.evaluate(async (a) => {
        await window.__pc.setRemoteDescription(a);
        const sender = window.__pc.getSenders()[0];
        const p = sender.getParameters();
        p.encodings[0].maxBitrate = 8_000_000;
        await sender.setParameters(p);
      }, { type: answer.type, sdp: withCandidate(answer.sdp, relayCandidate(ends.a)) });
      await rx.waitForFunction(() => window.__frames > 30, null, HUNG);
      return { codec: 'chromium H.264', ...(await watchedMinute(rx, relay)) };
    } finally {
      await context.close();
    }
  });
}

// --- Our host ------------------------------------------------------------------

async function hostRun(browser, scene, run) {
  if (HOST_LOG) appendFileSync(HOST_LOG, `=== run ${run}\n`);
  const host = await startHost(appPath, {
    work,
    home: join(work, `home-${Date.now()}`),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
    keepLog: false,
    onLine: (line) => HOST_LOG && appendFileSync(HOST_LOG, line + '\n'),
  });
  try {
    return await throughRelay(async (ends, relay) => {
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
      try {
        const tab = await context.newPage();
        await tab.addInitScript(keepConnections);
        await tab.route('**/webrtc/offer*', async (route) => {
          const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
          // The host listens on [::], which the page reaches as localhost; the
          // fetch from here is sent to ::1 by name so it never tries IPv4.
          const url = route.request().url().replace('//localhost:', '//[::1]:');
          const response = await route.fetch({ url, postData: offer });
          const body = await response.text();
          const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
          await route.fulfill({ response, body: answer });
        });
        await tab.goto(`https://localhost:${host.port}/webrtc?native`);
        await tab.waitForSelector('body[data-state="signin"]', HUNG);
        await tab.fill('#password', host.password);
        await tab.click('#signin-submit');
        await tab.waitForFunction(() => (window.TavricNative?.framesDecoded ?? 0) > 30, null, HUNG);
        return { codec: 'ours', ...(await watchedMinute(tab, relay)) };
      } finally {
        await context.close();
      }
    });
  } finally {
    host.child.kill('SIGINT');
    await host.exited;
  }
}

const median = (xs) => {
  const v = xs.filter((x) => x !== null).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : null;
};
const KEYS = ['drops', 'freeze_per_drop_s', 'freeze_s', 'freezes', 'frames_decoded', 'packets_lost', 'plis', 'nacked', 'repaired', 'repaired_share'];

let scene;
let browser;
try {
  scene = await startXScene({ width: WIDTH, height: HEIGHT, paced: process.env.TAVRIC_NATIVE_BESIDE_PACED === "1" });
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
  const theirs = [];
  const ours = [];
  for (let r = 0; r < RUNS; r++) {
    if (!OURS_ONLY) {
      const c = await chromiumRun(browser);
      console.log(`run ${r + 1} chromium: ${JSON.stringify(c)}`);
      theirs.push(c);
    }
    const o = await hostRun(browser, scene, r + 1);
    console.log(`run ${r + 1} ours: ${JSON.stringify(o)}`);
    ours.push(o);
  }
  const pick = (runs) => Object.fromEntries(KEYS.map((k) => [k, median(runs.map((x) => x[k]))]));
  const c = pick(theirs);
  const o = pick(ours);
  console.log(`median chromium: ${JSON.stringify(c)}`);
  console.log(`median ours:     ${JSON.stringify(o)}`);
  const ratio = (a, b) => (a === null ? 'n/a' : b === null || b === 0 ? (a === 0 ? '1.00 (both 0)' : 'n/a (theirs 0)') : (a / b).toFixed(2));
  if (DROPS) {
    console.log(`freeze time per lost unit (${RELAY_ARGS.join(' ')}): ${ratio(o.freeze_per_drop_s, c.freeze_per_drop_s)}x (goal <= 1.0)`);
  } else {
    console.log(`freeze time through 2 % RTP loss: ${ratio(o.freeze_s, c.freeze_s)}x (goal <= 0.5)`);
    console.log(`repaired share: ${ratio(o.repaired_share, c.repaired_share)}x (goal >= 1.0)`);
  }
} finally {
  await browser?.close();
  scene?.stop();
  rmSync(work, { recursive: true, force: true });
}
