// The viewer's two speed goals measured against tavric-app in headless
// Chromium. A benchmark: it prints figures beside the goals and checks
// nothing.
//
// - Pointer move → painted (goal p99 ≤ 60 ms at 30 fps). The host serves a
//   private Xvfb desktop (TAVRIC_X11_DISPLAY) on which a stand-in screen
//   (testdata/pointer_marker.c, built here with cc and Xlib) draws a white
//   square where the X pointer is. The page, as the controller, moves its
//   mouse to a new place; the time runs from the browser's pointer event to
//   the first paint of the page's picture that shows the square there
//   (checked on the canvas right after the paint call). The picture's paint
//   rate is printed beside it.
// - Sound on → first sample out (goal ≤ 300 ms) and the steady playback
//   buffer (goal ≤ 60 ms). The host plays its scripted 1 kHz tone
//   (TAVRIC_SCRIPTED_AUDIO=sine); from the click on the sound button to the
//   moment the first decoded buffer is due at the output (its start time on
//   the audio clock plus the context's base and output latency), over several
//   off/on rounds; the buffer is how far ahead of the audio clock each later
//   buffer is queued, plus the base latency.
//
//   node tests/browser/speed_bench.mjs <tavric-app> [--samples 200] [--rounds 8] [--only pointer|sound]
//
// Build tavric-app with the release preset for figures that mean something;
// the ci preset's sanitizers slow the host several times over.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { samples: { type: 'string', default: '200' }, rounds: { type: 'string', default: '8' }, only: { type: 'string' } },
});
const appPath = positionals[0];
if (!appPath) {
  console.error('usage: node speed_bench.mjs <tavric-app> [--samples N] [--rounds N] [--only pointer|sound]');
  process.exit(2);
}
const SAMPLES = Number(values.samples);
const ROUNDS = Number(values.rounds);
const WIDTH = 640;
const HEIGHT = 352;

const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'tavric-speed-bench-'));
const children = [];

function quantile(xs, q) {
  const sorted = [...xs].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(sorted.length * q) - 1))];
}
const figures = (xs) =>
  `p50 ${quantile(xs, 0.5).toFixed(1)} ms, p99 ${quantile(xs, 0.99).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms over ${xs.length}`;

/** Starts Xvfb on a free display; resolves with ":N" once it accepts connections. */
function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  return new Promise((resolve, reject) => {
    let number = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve(':' + number.trim());
    });
    child.once('error', (e) => reject(new Error(`cannot start Xvfb (the xvfb package): ${e.message}`)));
  });
}

/** Builds and starts the stand-in screen that draws the pointer; resolves once its window is up. */
function startMarker(display) {
  const program = join(work, 'pointer_marker');
  execFileSync('cc', ['-O2', '-o', program, join(here, 'testdata', 'pointer_marker.c'), '-lX11']);
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  children.push(child);
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => l === 'ready' && resolve());
    child.once('exit', (code) => reject(new Error(`pointer_marker exited with ${code}`)));
  });
}

// Runs in the page before its scripts: after every paint of the picture, looks
// for the white square where the test expects it, and notes the time from the
// pointer event that put it there.
function watchPaints() {
  window.__paints = 0;
  window.__latencies = [];
  window.__want = null;
  const check = (g) => {
    window.__paints++;
    const want = window.__want;
    if (!want || want.event === undefined) return;
    const p = g.getImageData(want.x, want.y, 1, 1).data;
    if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
      window.__latencies.push(performance.now() - want.event);
      window.__want = null;
    }
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas.id === 'screen') check(this);
      return r;
    };
  }
  // The event's time is when the browser took the move, whichever event the page hears first.
  const note = (e) => {
    if (window.__want && window.__want.event === undefined) window.__want.event = e.timeStamp;
  };
  addEventListener('pointerrawupdate', note, true);
  addEventListener('pointermove', note, true);
}

async function pointerToPaint(browser) {
  const display = await startXvfb();
  await startMarker(display);
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(watchPaints);
    const tab = await context.newPage();
    await signIn(tab, host);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    await tab.waitForFunction(() => window.__paints > 0, null, HUNG);
    const box = await tab.locator('#screen').boundingBox();
    const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    // A pixel of the picture and its place on the page.
    const page = (x, y) => [box.x + ((x + 0.5) * box.width) / size[0], box.y + ((y + 0.5) * box.height) / size[1]];
    await tab.mouse.click(...page(size[0] / 2, size[1] / 2));
    const t0 = await tab.evaluate(() => [performance.now(), window.__paints]);
    for (let i = 0; i < SAMPLES; i++) {
      // Far from the last place, so the square is new there.
      const x = Math.round(i % 2 ? size[0] * 0.25 : size[0] * 0.75) + ((i * 7) % 40) - 20;
      const y = Math.round(size[1] * (0.2 + 0.6 * ((i * 37) % 100) / 100));
      const done = await tab.evaluate(([x, y]) => {
        window.__want = { x, y };
        return window.__latencies.length;
      }, [x, y]);
      await tab.mouse.move(...page(x, y));
      await tab.waitForFunction((n) => window.__latencies.length > n, done, HUNG);
    }
    const [latencies, fps] = await tab.evaluate(([from, paints]) => [
      window.__latencies,
      ((window.__paints - paints) * 1000) / (performance.now() - from),
    ], t0);
    console.log(`pointer move → painted: ${figures(latencies)} moves (goal p99 ≤ 60 ms at 30 fps); picture painted at ${fps.toFixed(1)} fps`);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

// Runs in the page before its scripts: every buffer the player queues, with the
// audio clock and the performance clock read at that moment, and every click
// on the sound button.
function watchSound() {
  window.__starts = [];
  window.__clicks = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    const ctx = this.context;
    window.__starts.push({
      when,
      clock: ctx.currentTime,
      at: performance.now(),
      latency: (ctx.baseLatency ?? 0) + (ctx.outputLatency ?? 0),
      base: ctx.baseLatency ?? 0,
    });
    return start.call(this, when, ...rest);
  };
  addEventListener('click', (e) => e.target?.id === 'btn-sound' && window.__clicks.push(e.timeStamp), true);
}

async function soundOn(browser) {
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_AUDIO: 'sine' } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(watchSound);
    const tab = await context.newPage();
    await signIn(tab, host);
    await tab.waitForSelector('#btn-sound', { state: 'visible', ...HUNG });
    const firsts = [];
    const leads = [];
    for (let round = 0; round < ROUNDS; round++) {
      const from = await tab.evaluate(() => window.__starts.length);
      await tab.click('#btn-sound');
      await tab.waitForFunction((n) => window.__starts.length > n + 150, from, HUNG); // three seconds of sound
      const { click, starts } = await tab.evaluate((n) => ({ click: window.__clicks.at(-1), starts: window.__starts.slice(n) }), from);
      const first = starts[0];
      firsts.push(first.at + (first.when - first.clock + first.latency) * 1000 - click);
      // Steady: the buffers queued from one second after the first on.
      for (const s of starts.filter((s) => s.at > first.at + 1000)) leads.push((s.when - s.clock + s.base) * 1000);
      await tab.click('#btn-sound'); // sound off again
      await tab.waitForTimeout(500);
    }
    console.log(`sound on → first sample out: ${figures(firsts)} rounds (goal ≤ 300 ms)`);
    console.log(`steady playback buffer: ${figures(leads)} buffers queued (goal ≤ 60 ms)`);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

const browser = await launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  if (values.only !== 'sound') await pointerToPaint(browser);
  if (values.only !== 'pointer') await soundOn(browser);
} finally {
  await browser.close();
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
