// Where a frame's time goes in the composed host, end to end: tavric-app
// serves its scripted display (the moving bar picture) at the size given,
// headless Chromium signs in, opens "wt" and paints, and each frame is
// followed from capture to paint. Prints, per stage, p50/p99/max over every
// frame joined by fid — capture → submit, encode, host → wire, wire → page,
// decode, paint — and the speed goal's figure (capture time stamp → painted,
// minus the encoder's own time: p50 ≤ 15 ms, p99 ≤ 30 ms); the host's CPU per
// thread name with the encoder's threads apart (% of one core); its resident
// memory sampled every 10 s; the load average before and after.
//
//   cmake --preset release && cmake --build --preset release -j3 --target tavric-app
//   node bench/host_e2e/frame_breakdown.mjs [--seconds 60] [--size 1920x1080] [--app build/release/tavric-app/tavric-app]
//       [--wrap 'heaptrack -o /tmp/host'] [--no-trace]
//
// --wrap starts the app under another program (a heap profiler); the CPU and
// memory figures are still read from the app's own process, found among the
// wrapper's descendants by its executable, and SIGINT goes to the app.
// --no-trace leaves TAVRIC_FRAME_TRACE unset, to see what the trace's own
// lines cost; the stage figures are then empty.
//
// How the marks are taken: tavric-app with TAVRIC_FRAME_TRACE=1 logs one
// "frame written" line per unit its lane hands to the WebTransport carrier
// (capture, encoder submit and output, write start and end, as wall-clock µs);
// the viewer pushes a paint mark per painted frame (fid, capture time stamp,
// arrival, decode call, decoded, painted; performance.now() ms) into
// window.__tavricPaintMarks, which this script defines before the page loads.
// Both run on this machine: page times go on the wall clock (CLOCK_REALTIME,
// as the host's stamps) as performance.timeOrigin + t + offset. Chromium's
// Date.now() follows the same clock as timeOrigin + now(), so the offset is
// measured from outside, at the start and at the end: the page's reading
// taken between two readings of this process's wall clock (its monotonic
// clock set by Date.now()'s millisecond steps), the quickest of 30 round
// trips, whose half bounds the error.
//
// The first 2 s after the first paint (decoder start, first key) are left
// out. Headless Chromium decodes and paints in software, so the page's stages
// are an upper bound for a browser with a GPU. A benchmark: it prints figures
// and checks nothing.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { cpuBreakdown, joinFrames, parseStat, parseTraceLine, report, summarize } from './breakdown.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(repo, 'viewer/package.json'))('playwright-core');
const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '60' },
    size: { type: 'string', default: '1920x1080' },
    app: { type: 'string', default: join(repo, 'build/release/tavric-app/tavric-app') },
    warmup: { type: 'string', default: '2' },
    'rss-every': { type: 'string', default: '10' },
    'keep-trace': { type: 'string' },
    wrap: { type: 'string' },
    'no-trace': { type: 'boolean', default: false },
  },
});
const seconds = Number(opt.seconds);
const warmup = Number(opt.warmup);
const rssEvery = Number(opt['rss-every']);
const FPS = 30;
const appPath = resolve(opt.app);
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function snapshot(pid) {
  const threads = {};
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = parseStat(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'));
      if (s) threads[tid] = s;
    } catch {
      // The thread ended while we listed them.
    }
  }
  return { threads, total: parseStat(readFileSync(`/proc/${pid}/stat`, 'utf8')).ticks, at: performance.now() };
}

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// This process's wall clock in µs: the monotonic clock plus the offset seen
// at the instants Date.now() (CLOCK_REALTIME, as the host's stamps) steps to
// its next millisecond; the largest of 50 steps is the one read soonest after
// its step.
const hrUs = () => Number(process.hrtime.bigint() / 1000n);
function wallOffsetUs() {
  let best = -Infinity;
  let last = Date.now();
  for (let steps = 0; steps < 50; ) {
    const d = Date.now();
    const hr = hrUs();
    if (d !== last) {
      best = Math.max(best, d * 1000 - hr);
      last = d;
      steps++;
    }
  }
  return best;
}

// The page's clock against ours: timeOrigin + now() read in the page between
// two readings here; the quickest of 30 round trips bounds the error by half
// its time. Returns the page's offset to the wall clock and that bound (ms).
async function pageOffset(tab, offsetUs) {
  let best = { rtt: Infinity, offset: NaN };
  for (let i = 0; i < 30; i++) {
    const t0 = hrUs();
    const page = await tab.evaluate(() => performance.timeOrigin + performance.now());
    const t1 = hrUs();
    if (t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: ((t0 + t1) / 2 + offsetUs) / 1000 - page };
  }
  return { offsetMs: best.offset, boundMs: best.rtt / 2000 };
}

const work = mkdtempSync(join(tmpdir(), 'tavric-frame-breakdown-'));
const home = join(work, 'home');
mkdirSync(home, { recursive: true });
const password = 'pw-' + randomBytes(12).toString('hex');
const passwordFile = join(work, 'session-password');
writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
const wrapper = opt.wrap ? opt.wrap.split(/\s+/).filter(Boolean) : [];
const child = spawn(wrapper[0] ?? appPath, wrapper.length ? [...wrapper.slice(1), appPath] : [], {
  stdio: ['ignore', 'pipe', 'pipe'],
  env: {
    ...process.env,
    HOME: home,
    TAVRIC_WEB_WT: process.env.TAVRIC_WEB_WT ?? '0',
    TAVRIC_DEPLOYMENT: 'container',
    TAVRIC_SESSION_PASSWORD_FILE: passwordFile,
    TAVRIC_SCRIPTED_DISPLAY: opt.size,
    ...(opt['no-trace'] ? {} : { TAVRIC_FRAME_TRACE: '1' }),
    TAVRIC_LOG: 'warn,tavric_host::frame_trace=info',
    NO_COLOR: '1',
  },
});
const traces = [];
const traceText = [];
let out = '';
let err = '';
child.stderr.setEncoding('utf8');
child.stderr.on('data', (d) => (err += d));
const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
const port = await new Promise((res, rej) => {
  let found = 0;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const t = parseTraceLine(line);
    if (t) {
      traces.push(t);
      if (opt['keep-trace']) traceText.push(line);
      return;
    }
    out += line + '\n';
    const m = /https:\/\/localhost:(\d+)\//.exec(line);
    if (m) found = Number(m[1]);
    if (line === 'Press Ctrl-C to stop.') res(found);
  });
  child.once('exit', (code) => rej(new Error(`tavric-app exited with ${code}: ${out}${err}`)));
});

// The app's own process: the child itself, or under --wrap the descendant
// running the app's executable.
function appPid() {
  if (!wrapper.length) return child.pid;
  const queue = [child.pid];
  while (queue.length) {
    const pid = queue.shift();
    try {
      if (realpathSync(`/proc/${pid}/exe`) === realpathSync(appPath)) return pid;
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const kids = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
        if (kids) queue.push(...kids.split(' ').map(Number));
      }
    } catch {
      // The process ended while we walked the tree.
    }
  }
  throw new Error(`no process running ${appPath} under ${opt.wrap}`);
}
let pid;
try {
  pid = appPid();
} catch (e) {
  child.kill('SIGINT');
  throw e;
}

let browser;
try {
  const loadBefore = loadavg();
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [w, h] = opt.size.split('x').map(Number);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: Math.max(w, 800), height: Math.max(h, 600) } });
  const tab = await context.newPage();
  await tab.addInitScript(() => {
    window.__tavricPaintMarks = [];
  });
  await tab.goto(`https://localhost:${port}/`);
  await tab.waitForSelector('body[data-state="signin"]', { timeout: 60_000 });
  await tab.fill('#password', password);
  await tab.click('#signin-submit');
  await tab.waitForFunction(() => window.__tavricPaintMarks.length > 0, null, { timeout: 60_000 });
  const timeOrigin = await tab.evaluate(() => performance.timeOrigin);
  const marks = [];
  const pull = async () => marks.push(...(await tab.evaluate(() => window.__tavricPaintMarks.splice(0))));

  // Warm-up: the decoder's start and the first key are left out.
  await sleep(warmup * 1000);
  await pull();
  const firstFid = marks.length ? marks.at(-1).fid + 1 : 0;
  marks.length = 0;
  const wallUs = wallOffsetUs();
  const clockStart = await pageOffset(tab, wallUs);
  const rss = [{ at: 0, kb: rssKb(pid) }];
  const cpuBefore = snapshot(pid);
  for (let s = 1; s <= seconds; s++) {
    await sleep(Math.max(0, cpuBefore.at + s * 1000 - performance.now()));
    await pull();
    if (s % rssEvery === 0) rss.push({ at: s, kb: rssKb(pid) });
  }
  const cpuAfter = snapshot(pid);
  const clockEnd = await pageOffset(tab, wallOffsetUs());
  await sleep(500);
  await pull();
  const loadAfter = loadavg();
  const picture = await tab.evaluate(() => {
    const c = document.getElementById('screen');
    return `${c.width}x${c.height}`;
  });
  await context.close();

  const offset = (clockStart.offsetMs + clockEnd.offsetMs) / 2;
  const measured = traces.filter((t) => t.fid >= firstFid);
  const lastPainted = Math.max(...marks.map((m) => m.fid));
  const join_ = joinFrames(
    measured.filter((t) => t.fid <= lastPainted),
    marks.filter((m) => m.fid >= firstFid),
    (ms) => Math.round((timeOrigin + ms + offset) * 1000),
  );
  const cpu = cpuBreakdown(cpuBefore, cpuAfter, ticksPerSecond, (cpuAfter.at - cpuBefore.at) / 1000);
  const build = /\/build\/([^/]+)\//.exec(appPath)?.[1] ?? appPath;
  for (const line of report({
    summary: summarize(join_.frames),
    join: join_,
    cpu,
    rss,
    clock: { start: clockStart, end: clockEnd },
    run: { size: opt.size, picture, fps: FPS, seconds, build, loadBefore, loadAfter, rssEvery },
  }))
    console.log(line);
  if (opt['keep-trace']) {
    writeFileSync(opt['keep-trace'], JSON.stringify({ timeOrigin, offset, firstFid, traces: traceText, marks }) + '\n');
  }
} finally {
  await browser?.close();
  process.kill(pid, 'SIGINT');
  const exit = await exited;
  if (exit.code !== 0) console.log(`tavric-app ended with ${JSON.stringify(exit)}: ${err.slice(-2000)}`);
  rmSync(work, { recursive: true, force: true });
}
