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
// Set TAVRIC_WT_FRAMESTREAMS=1 for a stream per unit, TAVRIC_VIEWER_DIST=<dist>
// to run another viewer build than the server embeds (for comparing two
// builds in alternating runs). Headless Chromium paints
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
// frame, each paint of the picture canvas. The page paints a frame either by
// drawing it (drawImage, within the decoder's output callback) or by copying it
// out as RGB (VideoFrame.copyTo, one at a time) and putting that on the canvas
// (putImageData); "paint" is the moment that call returns: the picture is in
// the canvas and goes to the compositor with the next frame. The time of that
// next frame (the first animation frame after the paint) is measured too.
function instrument() {
  const m = { decodes: 0, outputs: 0, paints: 0, latencies: [], toFrame: [], started: new Map(), decoded: [], current: null, copied: null, ways: { draw: 0, copy: 0 } };
  window.__bench = m;
  const Real = window.VideoDecoder;
  window.VideoDecoder = class extends Real {
    constructor(init) {
      super({
        ...init,
        output: (frame) => {
          m.outputs++;
          m.current = frame.timestamp;
          const t0 = m.started.get(frame.timestamp);
          if (m.decoded.length < 2 * 30 && t0 !== undefined) m.decoded.push(performance.now() - t0);
          try {
            init.output(frame);
          } finally {
            m.current = null;
          }
        },
      });
    }
    decode(chunk) {
      m.decodes++;
      m.started.set(chunk.timestamp, performance.now());
      return super.decode(chunk);
    }
  };
  const copyTo = VideoFrame.prototype.copyTo;
  VideoFrame.prototype.copyTo = function (...args) {
    const ts = this.timestamp;
    const mark = () => {
      m.copied = ts;
    };
    return copyTo.apply(this, args).then(
      (v) => (mark(), v),
      (e) => {
        mark();
        throw e;
      },
    );
  };
  const paintedNow = (canvas, way) => {
    if (canvas.id !== 'screen') return;
    const ts = m.current ?? m.copied;
    m.copied = null;
    if (ts === null) return;
    const t0 = m.started.get(ts);
    m.started.delete(ts);
    if (t0 === undefined) return;
    m.latencies.push(performance.now() - t0);
    m.paints++;
    m.ways[way]++;
    const at = m.toFrame.length;
    m.toFrame.push(NaN);
    requestAnimationFrame(() => (m.toFrame[at] = performance.now() - t0));
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = draw.apply(this, args);
    paintedNow(this.canvas, 'draw');
    return r;
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    const r = put.apply(this, args);
    paintedNow(this.canvas, 'copy');
    return r;
  };
}

// TAVRIC_VIEWER_DIST=<a viewer build's dist folder>: the page runs that
// build's scripts instead of those the server embeds (the page shell's
// integrity attributes follow), so a viewer change is measured without
// rebuilding the server.
async function swapViewer(context, dist) {
  const manifest = JSON.parse(readFileSync(join(dist, 'assets.json'), 'utf8'));
  const scripts = manifest.assets.filter((a) => a.ext === 'js' || a.ext === 'css');
  await context.route(
    (url) => url.pathname === '/',
    async (route) => {
      const res = await route.fetch();
      let html = await res.text();
      for (const a of scripts) {
        const re = new RegExp(`(/v/${a.stem.replace(/[.-]/g, '\\$&')}\\.)[0-9a-f]{16}(\\.${a.ext}" integrity=")[^"]+"`, 'g');
        html = html.replace(re, `$1${a.hash}$2${a.sri}"`);
      }
      await route.fulfill({ response: res, body: html });
    },
  );
  const byName = new Map(scripts.map((a) => [a.name, a]));
  await context.route(
    (url) => url.pathname.startsWith('/v/') && byName.has(url.pathname.slice(3)),
    (route) => {
      const a = byName.get(new URL(route.request().url()).pathname.slice(3));
      return route.fulfill({ status: 200, contentType: a.contentType, body: readFileSync(join(dist, a.file)) });
    },
  );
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
  if (process.env.TAVRIC_VIEWER_DIST) await swapViewer(context, resolve(process.env.TAVRIC_VIEWER_DIST));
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
    return { decodes: b.decodes, outputs: b.outputs, paints: b.paints, latencies: b.latencies, toFrame: b.toFrame, ways: b.ways, decoded: b.decoded };
  });
  const overlay = await tab.textContent('#stats');
  const figures = (what, samples) => {
    const lat = [...samples].sort((a, b) => a - b);
    const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.ceil((p / 100) * lat.length) - 1)] : NaN);
    console.log(`arrival→paint ${what}: p50 ${pct(50).toFixed(1)} ms, p99 ${pct(99).toFixed(1)} ms, max ${lat.at(-1)?.toFixed(1)} ms (${lat.length} samples)`);
  };
  console.log(
    `units decoded ${m.decodes} of ${frames} sent; frames decoded ${m.outputs}, painted ${m.paints} ` +
      `(drawn ${m.ways.draw}, copied ${m.ways.copy}), not painted ${m.outputs - m.paints}`,
  );
  figures('all frames', m.latencies);
  // The decoder's start (its first key frame, its threads) is a one-off; the steady figure leaves out the first 2 s.
  figures('after the first 2 s', m.latencies.slice(2 * FPS));
  const toFrame = m.toFrame.filter(Number.isFinite);
  const figuresTo = (what, samples) => {
    const lat = [...samples].sort((a, b) => a - b);
    const pct = (p) => lat[Math.min(lat.length - 1, Math.ceil((p / 100) * lat.length) - 1)];
    console.log(`arrival→next frame ${what}: p50 ${pct(50)?.toFixed(1)} ms, p99 ${pct(99)?.toFixed(1)} ms (${lat.length} samples)`);
  };
  figuresTo('after the first 2 s', toFrame.slice(2 * FPS));
  // Where the first seconds' time goes: the decoder (arrival → its output) or the paint after it.
  const first = (xs) => xs.slice(0, 10).map((x) => x.toFixed(0)).join(', ');
  console.log(`the first 10 frames: arrival→decoded ${first(m.decoded)} ms; arrival→paint ${first(m.latencies)} ms`);
  const slow = m.decoded.filter((x) => x > 16).length;
  console.log(`frames of the first 2 s the decoder took over 16 ms to output: ${slow} of ${m.decoded.length}`);
  console.log(`the page's overlay: ${overlay.replace(/\n/g, ' | ')}`);
  console.log(`load average after ${loadavg()}`);
} finally {
  await browser?.close();
  child.stdin.end();
  await exited;
  rmSync(work, { recursive: true, force: true });
}
