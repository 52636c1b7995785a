// Offer to first decoded frame: a native viewer joining a running producer
// (the warm route) beside Chromium's own WebRTC sender to a Chromium page, in
// one headless Chromium on this machine, same 1280x800 viewport.
//
// - Ours: tavric-app with the start-up key cache on serves its scripted
//   display; a first "webrtc?native" page decodes 30 frames, then a second
//   one signs in. Its time runs from the page's `createOffer` to its video
//   element's first `requestVideoFrameCallback`, both on the page's clock
//   (the page's own `framesDecoded` is refreshed only once a second).
// - Chromium: one page sends H.264 from a 1280x720 canvas at 30 fps to a
//   second peer connection in the same page; its time runs from
//   `createOffer` to the receiver's first `requestVideoFrameCallback`.
//
// Each run prints both times and the ratio ours / Chromium's against the goal
// (≤ 1.0×); the median of the runs is the figure. TAVRIC_WARM_FIRST_FRAME_LOG
// names a file that takes every line our host writes.
//   node bench/link_cap/warm_first_frame.mjs <tavric-app> [runs]
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, startHost } from '../../tests/browser/host.mjs';

const [appPath, runsArg] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node bench/link_cap/warm_first_frame.mjs <tavric-app> [runs]');
  process.exit(2);
}
const RUNS = Number(runsArg ?? 5);

// In the page: when it creates its offer, and when its video element presents
// its first frame (requestVideoFrameCallback), both on the page's clock.
function firstFrameProbe() {
  window.__warm = { offeredAt: 0, firstFrameAt: 0 };
  const create = RTCPeerConnection.prototype.createOffer;
  RTCPeerConnection.prototype.createOffer = function (...args) {
    if (window.__warm.offeredAt === 0) window.__warm.offeredAt = performance.now();
    return create.apply(this, args);
  };
  const watch = setInterval(() => {
    const video = document.querySelector('video');
    if (!video || !video.requestVideoFrameCallback) return;
    clearInterval(watch);
    video.requestVideoFrameCallback((now) => {
      window.__warm.firstFrameAt = now;
    });
  }, 1);
}

async function nativeViewer(browser, host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(firstFrameProbe);
  const tab = await context.newPage();
  await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  return { context, tab };
}

// The page's offer to its first presented frame, in ms.
async function offerToFirstFrame(viewer) {
  const end = Date.now() + HUNG.timeout;
  for (;;) {
    const w = await viewer.tab.evaluate(() => window.__warm);
    if (w.offeredAt > 0 && w.firstFrameAt > 0) return w.firstFrameAt - w.offeredAt;
    if (Date.now() > end) throw new Error(`no first frame: ${JSON.stringify(w)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function framesAt(viewer, count) {
  const end = Date.now() + HUNG.timeout;
  for (;;) {
    const n = await viewer.tab.evaluate(() => window.TavricNative?.framesDecoded ?? 0);
    if (n >= count) return performance.now();
    if (Date.now() > end) throw new Error(`no ${count} frames decoded`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function ours(browser, work) {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_STARTUP_AU_CACHE: '1' },
  });
  try {
    const first = await nativeViewer(browser, host);
    await framesAt(first, 30);
    const warm = await nativeViewer(browser, host);
    const ms = await offerToFirstFrame(warm);
    const fenced = (host.out + host.err).includes('warm native first key fenced to attached-budget VT output');
    if (process.env.TAVRIC_WARM_FIRST_FRAME_LOG) appendFileSync(process.env.TAVRIC_WARM_FIRST_FRAME_LOG, host.out + host.err);
    await warm.context.close();
    await first.context.close();
    return { ms, fenced };
  } finally {
    host.child.kill('SIGINT');
    await host.exited;
  }
}

async function chromium(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await tab.setContent('<canvas width="1280" height="720"></canvas><video autoplay muted playsinline></video>');
  const ms = await tab.evaluate(async () => {
    const canvas = document.querySelector('canvas');
    const g = canvas.getContext('2d');
    let n = 0;
    const paint = setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 60% 50%)`;
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = '#000';
      g.fillText(String(n), 20 + (n % 1000), 40);
    }, 33);
    const stream = canvas.captureStream(30);
    const tx = new RTCPeerConnection();
    const rx = new RTCPeerConnection();
    tx.onicecandidate = (e) => e.candidate && rx.addIceCandidate(e.candidate);
    rx.onicecandidate = (e) => e.candidate && tx.addIceCandidate(e.candidate);
    const video = document.querySelector('video');
    const first = new Promise((resolve) => {
      rx.ontrack = (e) => {
        video.srcObject = e.streams[0];
        video.requestVideoFrameCallback(() => resolve(performance.now()));
      };
    });
    const sender = tx.addTrack(stream.getVideoTracks()[0], stream);
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');
    tx.getTransceivers().find((t) => t.sender === sender).setCodecPreferences(h264);
    const start = performance.now();
    const offer = await tx.createOffer();
    await tx.setLocalDescription(offer);
    await rx.setRemoteDescription(offer);
    const answer = await rx.createAnswer();
    await rx.setLocalDescription(answer);
    await tx.setRemoteDescription(answer);
    const at = await first;
    clearInterval(paint);
    tx.close();
    rx.close();
    return at - start;
  });
  await context.close();
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await launchChromium({
  args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
});
const work = mkdtempSync(join(tmpdir(), 'tavric-warm-first-frame-'));
const oursMs = [];
const theirsMs = [];
try {
  for (let i = 0; i < RUNS; ++i) {
    const o = await ours(browser, work);
    const c = await chromium(browser);
    oursMs.push(o.ms);
    theirsMs.push(c);
    console.log(
      `run ${i + 1}: ours ${o.ms.toFixed(0)} ms (warm fence: ${o.fenced}), Chromium ${c.toFixed(0)} ms, ` +
        `ratio ${(o.ms / c).toFixed(2)}x (goal <= 1.0x)`,
    );
  }
  const ratio = median(oursMs) / median(theirsMs);
  console.log(
    `median: ours ${median(oursMs).toFixed(0)} ms, Chromium ${median(theirsMs).toFixed(0)} ms, ` +
      `ratio ${ratio.toFixed(2)}x (goal <= 1.0x): ${ratio <= 1.0 ? 'met' : 'missed'}`,
  );
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
