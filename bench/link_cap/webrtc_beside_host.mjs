// Our host beside Chromium's own WebRTC under the same capped link. Both run
// in one network namespace this script makes, reached over a veth pair whose
// namespace side is shaped with `tc qdisc … tbf` (2 Mbit/s): free for 20 s,
// capped for 40 s, lifted for 30 s (TAVRIC_RTC_BESIDE_LIFTED_S, below), each
// side sampled every 250 ms.
//
// - Chromium: a sender page inside the namespace (its own Chromium, started
//   through `ip netns exec`) sends H.264 from a 1280x720 canvas of scrolling
//   random text at 30 fps to a receiver page outside, its bitrate ceiling
//   raised to 8 Mbit/s so the cap binds. Every frame carries its capture time
//   in blocks the receiver reads back (both pages share this machine's clock).
// - Ours: tavric-app inside the namespace serving a private X desktop that
//   never rests (tests/browser/x_scene.mjs) to the viewer in headless Chromium.
//
// Figures, each side: the time from the cap until the sender's target is under
// it (Chromium's outbound `targetBitrate`, our chain's encoder target), the
// delivered rate over the cap's last 20 s against the cap (what the receiving
// side's veth took), the gaps over 200 ms between shown frames in the cap
// (Chromium: video frame callbacks; ours: paints), the latency peak (Chromium:
// capture to decode; ours: capture to paint, and beside it a unit's arrival to
// its paint), and the time after the lift until
// the delivered rate is back at 90 % of its rate before the cap. Then the
// ratios ours / Chromium's against the goals.
//
// Needs root (ip netns, tc) and Xvfb. Run by hand (TAVRIC_RTC_BESIDE_SAMPLES
// names a file that takes every run's 250 ms samples as JSON):
//   node bench/link_cap/webrtc_beside_host.mjs <tavric-app> [runs]
// Beside it:
// - TAVRIC_RTC_BESIDE_PAGE=webrtc serves our side on the data-channel page
//   (the WebTransport page by default);
// - TAVRIC_TEST_RELEASE_CONFIG=1 starts our host with the release profile's
//   switches, as scripts/run.sh does (a switch also set in this script's own
//   environment wins, so `TAVRIC_MULTISTREAM=0` beside it measures the release
//   host on the single-lane wire). On the WebTransport page the release
//   profile's TAVRIC_MULTISTREAM=1 latches the multistream wire: the single
//   lane's capacity trains no longer run and, with
//   TAVRIC_WT_FRAME_CAPACITY_PROBE=0, no frame probe replaces them, so the
//   rate climbs only by media trials, one rung per two or more 5 s passes,
//   and a rung the encoder does not fill (750 kbps at 15-18 fps) never
//   passes the step-up's 90 % of the rung. TAVRIC_WT_FRAME_CAPACITY_PROBE=1
//   beside it runs the frame probe (the page offers "wt_frame_probe_units"),
//   but on this never-resting scene each train ends at its first delta,
//   which carries a damage mask ("capacity window ended ... end_reason=mask"
//   in the host's log), so no train gives evidence and, the media trials
//   being held while a probe is capable, the rate stays at its capped rung;
//   on the data-channel page only the data-channel capacity probe
//   (TAVRIC_DC_CAPACITY_PROBE=1, which needs the release profile's partial
//   lanes and multistream wire) climbs back after the lift: without it the
//   ladder sits on its 750 kbit/s rung, whose encoder here offers less than
//   the 90 % of the rung that step-up health asks for, even with the link
//   free (TAVRIC_RTC_BESIDE_LIFTED_S=75 shows it for as long as it runs);
// - TAVRIC_RTC_BESIDE_LOG names a file that takes every line our host writes
//   (each run opens with a "=== run N" line; "=== <time> cap on" and
//   "=== <time> cap lifted" mark the link's changes, Chromium's runs too);
// - TAVRIC_RTC_BESIDE_OURS_ONLY=1 leaves Chromium's pair out (its figures are
//   then missing and the ratios say n/a);
// - TAVRIC_RTC_BESIDE_ROUTES=1 adds to our side's figures `onset_routes`: over
//   the cap's first 5 s, how often the lane lost sync and which way each of
//   its recovery keys went (armed at the old rate with no delivered-key
//   discard, or judged by the link tick's cut before key: cut, withheld,
//   dropped), with the ladder's rung changes; the host's own switches pass
//   through, so TAVRIC_LADDER_GATE_TRACE=1 beside it writes the ladder's gate
//   rows into the host's log.
import { execFileSync } from 'node:child_process';
import { appendFileSync, chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, startHost } from '../../tests/browser/host.mjs';
import { chromium } from '../../tests/browser/playwright.mjs';
import { startXScene } from '../../tests/browser/x_scene.mjs';

const appPath = process.argv[2];
const RUNS = Number(process.argv[3] ?? 1);
if (!appPath) {
  console.error('usage: node bench/link_cap/webrtc_beside_host.mjs <tavric-app> [runs]');
  process.exit(2);
}

const NS = `tavric-rtc-${process.pid}`;
// Named as a container's pair is: the host's only link is a `veth*` end,
// which the ICE agent must gather on for the data-channel page to start.
const NS_IF = `vethh${process.pid % 100000}`;
const OUT_IF = `vethv${process.pid % 100000}`;
const NS_IP = '10.78.0.2';
const OUT_IP = '10.78.0.1';
const CAP_KBPS = 2000;
const FREE_S = 20;
const CAPPED_S = 40;
// TAVRIC_RTC_BESIDE_LIFTED_S lengthens the lifted stretch (30 s by default)
// for a side that takes longer than that to climb back.
const LIFTED_S = Number(process.env.TAVRIC_RTC_BESIDE_LIFTED_S ?? 30);
if (!(LIFTED_S >= 2)) {
  console.error('TAVRIC_RTC_BESIDE_LIFTED_S must be a number of seconds, at least 2');
  process.exit(2);
}
const SAMPLE_MS = 250;
const WIDTH = 1280;
const HEIGHT = 720;

// "webrtc" names the data-channel page (the page at "webrtc" alone starts at native RTP).
const PAGE = process.env.TAVRIC_RTC_BESIDE_PAGE === 'webrtc' ? 'webrtc?transport=dc' : (process.env.TAVRIC_RTC_BESIDE_PAGE ?? '');
const HOST_LOG = process.env.TAVRIC_RTC_BESIDE_LOG;
const OURS_ONLY = process.env.TAVRIC_RTC_BESIDE_OURS_ONLY === '1';
const ROUTES = process.env.TAVRIC_RTC_BESIDE_ROUTES === '1';
const ONSET_MS = 5000;
// The host's lines that tell a recovery key's way, by the name they count under.
const ROUTE_LINES = [
  ['lost_sync', /lane forwarding lost sync /],
  ['armed_no_discard', /WT cut-before-key request armed ordinarily/],
  ['posted', /DC recovery budget request posted/],
  ['cut', /WT recovery cut before key arm/],
  ['withheld', /WT cut before key withheld/],
  ['dropped', /WT cut before key dropped/],
  ['rung_changes', /chain ladder decision sid=0 /],
];

const work = mkdtempSync(join(tmpdir(), 'tavric-rtc-beside-'));
const sh = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' });
const inNs = (...args) => sh('ip', 'netns', 'exec', NS, ...args);
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const rxBytes = () => Number(sh('cat', `/sys/class/net/${OUT_IF}/statistics/rx_bytes`).trim());

function makeLink() {
  sh('ip', 'netns', 'add', NS);
  sh('ip', 'link', 'add', OUT_IF, 'type', 'veth', 'peer', 'name', NS_IF);
  sh('ip', 'link', 'set', NS_IF, 'netns', NS);
  sh('ip', 'addr', 'add', `${OUT_IP}/24`, 'dev', OUT_IF);
  sh('ip', 'link', 'set', OUT_IF, 'up');
  inNs('ip', 'addr', 'add', `${NS_IP}/24`, 'dev', NS_IF);
  inNs('ip', 'link', 'set', NS_IF, 'up');
  inNs('ip', 'link', 'set', 'lo', 'up');
  inNs('ip', 'route', 'add', 'default', 'via', OUT_IP);
}

function dropLink() {
  try {
    sh('ip', 'link', 'del', OUT_IF);
  } catch {
    // gone with the namespace
  }
  try {
    sh('ip', 'netns', 'del', NS);
  } catch {
    // never made
  }
}

// The host's log (when kept) takes the link's changes at their wall-clock
// time, so its own lines can be read against them.
const mark = (what) => HOST_LOG && appendFileSync(HOST_LOG, `=== ${new Date().toISOString()} ${what}\n`);

// Runs the schedule (90 s with the default lifted stretch), calling `sample(t_ms)` every 250 ms; the cap
// goes on at 20 s and off at 60 s.
async function schedule(sample) {
  const start = Date.now();
  let capped = false;
  let lifted = false;
  for (let t = SAMPLE_MS; t <= (FREE_S + CAPPED_S + LIFTED_S) * 1000; t += SAMPLE_MS) {
    await sleep(start + t - Date.now());
    if (!capped && t >= FREE_S * 1000) {
      inNs('tc', 'qdisc', 'add', 'dev', NS_IF, 'root', 'tbf', 'rate', `${CAP_KBPS}kbit`, 'burst', '32kbit', 'latency', '400ms');
      capped = true;
      mark('cap on');
    }
    if (!lifted && t >= (FREE_S + CAPPED_S) * 1000) {
      inNs('tc', 'qdisc', 'del', 'dev', NS_IF, 'root');
      lifted = true;
      mark('cap lifted');
    }
    await sample(t);
  }
}

// The figures of one side from its samples: { t, target_kbps, rx_bytes,
// frames: [shown instants in ms since the start], latency_ms }.
function figures(samples, frames) {
  const capAt = FREE_S * 1000;
  const liftAt = (FREE_S + CAPPED_S) * 1000;
  const under = samples.find((s) => s.t > capAt && s.target_kbps !== undefined && s.target_kbps < CAP_KBPS);
  // The delivered rate over a second ending at each sample.
  const perSecond = samples.map((s, i) => {
    const back = samples[Math.max(0, i - 1000 / SAMPLE_MS)];
    const span = s.t - back.t;
    return { t: s.t, kbps: span > 0 ? ((s.rx_bytes - back.rx_bytes) * 8) / span : 0 };
  });
  const mean = (from, to) => {
    const inside = samples.filter((s) => s.t > from && s.t <= to);
    if (inside.length < 2) return 0;
    const a = inside[0];
    const b = inside.at(-1);
    return ((b.rx_bytes - a.rx_bytes) * 8) / (b.t - a.t);
  };
  const before = mean(capAt - 10_000, capAt);
  const settled = mean(liftAt - 20_000, liftAt);
  const back = perSecond.find((s) => s.t > liftAt + 1000 && s.kbps >= 0.9 * before);
  // A gap counts for the cap when it ends inside it, from the cap on.
  const gaps = [];
  for (let i = 1; i < frames.length; i++) {
    if (frames[i] <= capAt || frames[i] > liftAt || frames[i] - frames[i - 1] <= 200) continue;
    gaps.push(frames[i] - Math.max(frames[i - 1], capAt));
  }
  const latencies = samples.map((s) => s.latency_ms).filter((x) => x !== null && x !== undefined);
  return {
    under_cap_s: under ? (under.t - capAt) / 1000 : null,
    before_kbps: Math.round(before),
    settled_pct_of_cap: Math.round((100 * settled) / CAP_KBPS),
    freezes: gaps.length,
    freezes_total_s: Number((gaps.reduce((a, b) => a + b, 0) / 1000).toFixed(2)),
    longest_freeze_s: Number(((gaps.length ? Math.max(...gaps) : 0) / 1000).toFixed(2)),
    latency_peak_s: latencies.length ? Number((Math.max(...latencies) / 1000).toFixed(2)) : null,
    back_to_90_s: back ? Number(((back.t - liftAt) / 1000).toFixed(2)) : null,
  };
}

// --- Chromium page to page ---------------------------------------------------

// The sender: scrolling random text with its capture time in 32 blocks of
// 32x32 pixels along the top (white = 1), H.264 only, ceiling 8 Mbit/s.
async function senderPage(page) {
  await page.evaluate(
    async ({ width, height }) => {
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
        const stamp = Date.now() % 2 ** 31;
        for (let b = 0; b < 32; b++) {
          g.fillStyle = (stamp >>> b) & 1 ? '#fff' : '#000';
          g.fillRect(b * 32, 0, 32, 32);
        }
      };
      setInterval(draw, 1000 / 30);
      draw();
      window.__stream = c.captureStream(30);
    },
    { width: WIDTH, height: HEIGHT },
  );
}

async function chromiumRun() {
  // The sender's Chromium runs inside the namespace.
  const wrapper = join(work, 'chromium-in-ns.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS} ${process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium'} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const rtcArgs = ['--no-sandbox', '--disable-gpu', '--disable-features=WebRtcHideLocalIpsWithMdns', '--force-webrtc-ip-handling-policy=default'];
  const senderBrowser = await chromium.launch({ executablePath: wrapper, headless: true, args: rtcArgs });
  const receiverBrowser = await chromium.launch({ executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: rtcArgs });
  try {
    const tx = await senderBrowser.newPage();
    const rx = await receiverBrowser.newPage();
    await tx.goto('about:blank');
    await rx.goto('about:blank');
    await senderPage(tx);
    const offer = await tx.evaluate(async () => {
      const pc = new RTCPeerConnection();
      window.__pc = pc;
      // Chromium's defaults: no content hint, balanced degradation.
      const t = pc.addTransceiver(window.__stream.getVideoTracks()[0], { direction: 'sendonly' });
      const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /H264|rtx/i.test(c.mimeType));
      t.setCodecPreferences(h264);
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
      return pc.localDescription.toJSON();
    });
    const answer = await rx.evaluate(async (o) => {
      const pc = new RTCPeerConnection();
      window.__pc = pc;
      window.__frames = [];
      window.__latency = [];
      const v = document.createElement('video');
      v.muted = true;
      v.autoplay = true;
      document.body.append(v);
      const probe = document.createElement('canvas');
      probe.width = 1024;
      probe.height = 32;
      const g = probe.getContext('2d', { willReadFrequently: true });
      pc.ontrack = (e) => {
        v.srcObject = new MediaStream([e.track]);
        const onFrame = () => {
          const now = Date.now();
          window.__frames.push(now);
          // The sender may scale the picture down: read the strip at its size.
          const sx = v.videoWidth / 1280;
          const sy = v.videoHeight / 720;
          g.drawImage(v, 0, 0, 1024 * sx, 32 * sy, 0, 0, 1024, 32);
          const px = g.getImageData(0, 0, 1024, 32).data;
          let stamp = 0;
          for (let b = 0; b < 32; b++) if (px[(16 * 1024 + b * 32 + 16) * 4] > 128) stamp |= 1 << b;
          const lag = (now % 2 ** 31) - (stamp >>> 0);
          if (lag >= 0 && lag < 30_000) window.__latency.push(lag);
          v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      };
      await pc.setRemoteDescription(o);
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => (pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r())));
      return pc.localDescription.toJSON();
    }, offer);
    await tx.evaluate(async (a) => {
      await window.__pc.setRemoteDescription(a);
      const sender = window.__pc.getSenders()[0];
      const p = sender.getParameters();
      p.encodings[0].maxBitrate = 8_000_000;
      await sender.setParameters(p);
    }, answer);
    await rx.waitForFunction(() => window.__frames.length > 30, null, HUNG);
    const codec = await rx.evaluate(async () => {
      const stats = await window.__pc.getStats();
      for (const s of stats.values()) if (s.type === 'codec') return s.mimeType;
      return null;
    });
    // Settle at the free rate before the schedule starts.
    await sleep(10_000);
    const start = Date.now();
    const samples = [];
    await schedule(async (t) => {
      const target = await tx.evaluate(async () => {
        for (const s of (await window.__pc.getStats()).values()) if (s.type === 'outbound-rtp') return s.targetBitrate;
        return undefined;
      });
      const latency = await rx.evaluate(() => {
        const l = window.__latency.splice(0);
        return l.length ? Math.max(...l) : null;
      });
      samples.push({ t, target_kbps: target === undefined ? undefined : target / 1000, rx_bytes: rxBytes(), latency_ms: latency });
    });
    const frames = (await rx.evaluate(() => window.__frames)).map((x) => x - start);
    return { codec, ...figures(samples, frames), samples };
  } finally {
    await senderBrowser.close();
    await receiverBrowser.close();
  }
}

// --- Our host ------------------------------------------------------------------

async function hostRun(browser, scene, run) {
  const wrapper = join(work, 'app-in-ns.sh');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NS} ${appPath} "$@"\n`);
  chmodSync(wrapper, 0o755);
  let target;
  let rung;
  let sheds = 0;
  const routeMarks = [];
  if (HOST_LOG) appendFileSync(HOST_LOG, `=== run ${run} page=/${PAGE}\n`);
  const host = await startHost(wrapper, {
    work,
    home: join(work, `home-${Date.now()}`),
    settings: { page_port: 0 },
    env: { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
    keepLog: false,
    onLine: (line) => {
      if (HOST_LOG) appendFileSync(HOST_LOG, line + '\n');
      const decision = /chain ladder (?:decision|armed) sid=0 (?:kbps|top_kbps)=(\d+)/.exec(line);
      if (decision) target = Number(decision[1]);
      const ladder = / ladder step=\d+ rung_kbps=(\d+)/.exec(line);
      if (ladder) rung = Number(ladder[1]);
      if (/reason="(?:fresh-queue|queue-limit|carrier-drain)"/.test(line)) sheds += 1;
      if (ROUTES) {
        const hit = ROUTE_LINES.find(([, re]) => re.test(line));
        if (hit) routeMarks.push({ at: Date.now(), name: hit[0] });
      }
    },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(() => {
      window.__paints = [];
      window.__tavricPaintMarks = [];
      const put = CanvasRenderingContext2D.prototype.putImageData;
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.putImageData = function (...a) {
        if (this.canvas.id === 'screen') window.__paints.push(Date.now());
        return put.apply(this, a);
      };
      CanvasRenderingContext2D.prototype.drawImage = function (...a) {
        if (this.canvas.id === 'screen') window.__paints.push(Date.now());
        return draw.apply(this, a);
      };
    });
    await tab.goto(`https://${NS_IP}:${host.port}/${PAGE}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    await tab.waitForFunction(() => window.__paints.length > 30, null, HUNG);
    await sleep(10_000);
    const start = Date.now();
    const samples = [];
    await schedule(async (t) => {
      // The capture time stamp is the host's wall clock (µs), the page's
      // marks its performance.now(): both on this machine's clock.
      const { latency, arrival } = await tab.evaluate(() => {
        const m = window.__tavricPaintMarks.splice(0);
        if (!m.length) return { latency: null, arrival: null };
        const lags = m.map((x) => performance.timeOrigin + x.painted - x.tsUs / 1000).filter((x) => x >= 0 && x < 30_000);
        return { latency: lags.length ? Math.max(...lags) : null, arrival: Math.max(...m.map((x) => x.painted - x.arrival)) };
      });
      samples.push({ t, target_kbps: target, rung_kbps: rung, sheds, rx_bytes: rxBytes(), latency_ms: latency, arrival_ms: arrival });
    });
    const frames = (await tab.evaluate(() => window.__paints)).map((x) => x - start);
    const arrivals = samples.map((x) => x.arrival_ms).filter((x) => x !== null);
    const arrival_to_paint_peak_s = arrivals.length ? Number((Math.max(...arrivals) / 1000).toFixed(2)) : null;
    const routes = ROUTES ? { onset_routes: onsetRoutes(routeMarks, start + FREE_S * 1000) } : {};
    return { codec: 'ours', ...figures(samples, frames), arrival_to_paint_peak_s, ...routes, samples };
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

// The route counts of the marks that fall in the cap's first ONSET_MS.
function onsetRoutes(marks, capAt) {
  const counts = Object.fromEntries(ROUTE_LINES.map(([name]) => [name, 0]));
  for (const m of marks) if (m.at >= capAt && m.at < capAt + ONSET_MS) counts[m.name] += 1;
  return counts;
}

// A time never reached (null) ranks above every time reached.
const median = (xs) => {
  const v = xs.map((x) => (x === null ? Infinity : x)).sort((a, b) => a - b);
  const m = v.length ? v[Math.floor(v.length / 2)] : Infinity;
  return m === Infinity ? null : m;
};
const KEYS = ['under_cap_s', 'before_kbps', 'settled_pct_of_cap', 'freezes', 'freezes_total_s', 'longest_freeze_s', 'latency_peak_s', 'back_to_90_s'];

makeLink();
let scene;
let browser;
// Stopped by hand: the namespace and the private desktop go too.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    scene?.stop();
    dropLink();
    process.exit(130);
  });
}
try {
  scene = await startXScene({ width: WIDTH, height: HEIGHT });
  browser = await launchChromium();
  const theirs = [];
  const ours = [];
  for (let r = 0; r < RUNS; r++) {
    if (!OURS_ONLY) {
      const c = await chromiumRun();
      const { samples: _cs, ...cf } = c;
      console.log(`run ${r + 1} chromium (${c.codec}): ${JSON.stringify(cf)}`);
      theirs.push(c);
    }
    const o = await hostRun(browser, scene, r + 1);
    const { samples: _os, ...of } = o;
    console.log(`run ${r + 1} ours: ${JSON.stringify(of)}`);
    ours.push(o);
  }
  if (process.env.TAVRIC_RTC_BESIDE_SAMPLES) {
    const strip = (runs) => runs.map((x) => x.samples.map((y) => ({ ...y, rx_kbps: undefined })));
    writeFileSync(process.env.TAVRIC_RTC_BESIDE_SAMPLES, JSON.stringify({ chromium: strip(theirs), ours: strip(ours) }));
  }
  const pick = (runs) => Object.fromEntries(KEYS.map((k) => [k, median(runs.map((x) => x[k]))]));
  const c = pick(theirs);
  const o = pick(ours);
  console.log(`median chromium: ${JSON.stringify(c)}`);
  console.log(`median ours:     ${JSON.stringify(o)}`);
  const ratio = (a, b) => (a === null ? 'never' : b === null || b === 0 ? 'n/a' : (a / b).toFixed(2));
  console.log(`time to under the cap: ${ratio(o.under_cap_s, c.under_cap_s)}x (goal <= 2.0)`);
  console.log(`settled delivered rate: ${o.settled_pct_of_cap} % of the cap, ${ratio(o.settled_pct_of_cap, c.settled_pct_of_cap)}x Chromium's (goal >= 90 %)`);
  console.log(`freezes at the cap, total time: ${ratio(o.freezes_total_s, c.freezes_total_s)}x (goal <= 1.0)`);
  console.log(`latency peak: ${ratio(o.latency_peak_s, c.latency_peak_s)}x (goal <= 1.0; ours is capture to paint)`);
  console.log(`back to 90 % after the lift: ${ratio(o.back_to_90_s, c.back_to_90_s)}x (goal <= 1.0)`);
} finally {
  await browser?.close();
  scene?.stop();
  dropLink();
  rmSync(work, { recursive: true, force: true });
}
