// The viewer's speed over a real WebTransport session: viewer_test_server
// plays the host (its control frames, its encoder making a moving 1080p
// picture at 30 frames a second, its carrier), headless Chromium signs in on
// "/" and the page decodes and paints. Prints frames sent, decoded, painted
// and dropped, the time from each unit's hand-over to the decoder (its
// arrival) to its paint (p50, p99, max), the page's own statistics overlay,
// and the load average before and after.
//
//   cmake --build --preset ci -j3 --target viewer_test_server
//   node bench/viewer/wt_picture_bench.mjs [seconds=60] [WxH=1920x1080] [build/ci/host/web_app/viewer_test_server]
//
// Set TAVRIC_WT_FRAMESTREAMS=1 for a stream per unit. Headless Chromium paints
// into a software canvas, so its figures are an upper bound for a browser
// with a GPU. A benchmark, not a test: it prints figures and checks nothing.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(repo, 'viewer/package.json'))('playwright-core');
const seconds = Number(process.argv[2] ?? 60);
const size = process.argv[3] ?? '1920x1080';
const serverPath = resolve(process.argv[4] ?? join(repo, 'build/ci/host/web_app/viewer_test_server'));
const FPS = 30;
const frames = seconds * FPS;
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// In the page, before its scripts: each chunk's decode call, each decoded
// frame, each paint of the picture canvas.
function instrument() {
  const m = { decodes: 0, outputs: 0, paints: 0, unpainted: 0, latencies: [], started: new Map(), pendingFrame: null };
  window.__bench = m;
  const Real = window.VideoDecoder;
  window.VideoDecoder = class extends Real {
    constructor(init) {
      super({
        ...init,
        output: (frame) => {
          m.outputs++;
          m.pendingFrame = frame.timestamp;
          init.output(frame);
          // The page paints a frame as it comes; one it did not paint at once was dropped or replaced.
          if (m.pendingFrame !== null) m.unpainted++;
          m.pendingFrame = null;
        },
      });
    }
    decode(chunk) {
      m.decodes++;
      m.started.set(chunk.timestamp, performance.now());
      return super.decode(chunk);
    }
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = draw.apply(this, args);
    if (this.canvas.id === 'screen' && m.pendingFrame !== null) {
      const t0 = m.started.get(m.pendingFrame);
      m.started.delete(m.pendingFrame);
      if (t0 !== undefined) m.latencies.push(performance.now() - t0);
      m.paints++;
      m.pendingFrame = null;
    }
    return r;
  };
}

const work = mkdtempSync(join(tmpdir(), 'tavric-wt-picture-bench-'));
const home = join(work, 'home');
mkdirSync(join(home, 'Library', 'Logs'), { recursive: true });
const password = 'pw-' + randomBytes(12).toString('hex');
const child = spawn(serverPath, ['--wt', '--picture', size, '--fps', String(FPS), '--units', String(frames)], {
  stdio: ['pipe', 'pipe', 'pipe'],
  env: { ...process.env, HOME: home, TAVRIC_TEST_PASSWORD: password, TAVRIC_LOG: 'warn,viewer_test_server=info', NO_COLOR: '1' },
});
let log = '';
let sentAll = null;
const allSent = new Promise((r) => (sentAll = r));
child.stderr.on('data', (d) => {
  log += d;
  if (log.includes('picture sent')) sentAll();
});
const exited = new Promise((r) => child.once('exit', r));
let browser;
try {
  const info = await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).once('line', (l) => res(JSON.parse(l)));
    child.once('exit', (code) => rej(new Error(`viewer_test_server exited with ${code}: ${log}`)));
  });
  const loadBefore = loadavg();
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1920, height: 1080 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  await tab.goto(`https://127.0.0.1:${info.port}/`);
  await tab.waitForSelector('body[data-state="signin"]');
  await tab.fill('#password', password);
  await tab.click('#signin-submit');
  console.log(`${size} at ${FPS} fps for ${seconds} s (${frames} frames); load average before ${loadBefore}`);
  await tab.waitForSelector('body[data-state="picture"]', { timeout: 60_000 });
  await tab.click('#btn-stats');
  await allSent;
  // The last units are still on their way: wait until the page has decoded them all or stopped taking more.
  for (let last = -1, still = 0; still < 6; ) {
    const n = await tab.evaluate(() => window.__bench.decodes);
    if (n >= frames) break;
    still = n === last ? still + 1 : 0;
    last = n;
    await new Promise((r) => setTimeout(r, 500));
  }
  await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const m = await tab.evaluate(() => {
    const b = window.__bench;
    return { decodes: b.decodes, outputs: b.outputs, paints: b.paints, unpainted: b.unpainted, latencies: b.latencies };
  });
  const overlay = await tab.textContent('#stats');
  const figures = (what, samples) => {
    const lat = [...samples].sort((a, b) => a - b);
    const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.ceil((p / 100) * lat.length) - 1)] : NaN);
    console.log(`arrival→paint ${what}: p50 ${pct(50).toFixed(1)} ms, p99 ${pct(99).toFixed(1)} ms, max ${lat.at(-1)?.toFixed(1)} ms (${lat.length} samples)`);
  };
  console.log(`units decoded ${m.decodes} of ${frames} sent; frames decoded ${m.outputs}, painted ${m.paints}, not painted ${m.unpainted}`);
  figures('all frames', m.latencies);
  // The decoder's start (its first key frame, its threads) is a one-off; the steady figure leaves out the first 2 s.
  figures('after the first 2 s', m.latencies.slice(2 * FPS));
  console.log(`the page's overlay: ${overlay.replace(/\n/g, ' | ')}`);
  console.log(`load average after ${loadavg()}`);
} finally {
  await browser?.close();
  child.stdin.end();
  await exited;
  rmSync(work, { recursive: true, force: true });
}
