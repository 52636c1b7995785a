// tavric-app and noVNC in front of x11vnc, side by side on one Xvfb at
// 1920 × 1080 with the same terminal and the same headless Chromium, each at
// its best: x11vnc with -wait 2 -defer 2 -nonap -nowait_bog -noscr, noVNC at
// its default quality 6 and compression 2. One after the other (the other
// stopped), the same inputs through each:
//
// - key → glyph: a key pressed in the page until the terminal's glyph is
//   painted on the page's canvas (the first paint that changes the
//   terminal's area), p50 and p99 over the presses;
// - a full-screen 60 fps animation (ffplay's testsrc2 with its hue turning):
//   distinct pictures painted per second, and the serving processes' CPU
//   time per painted picture (tavric-app; x11vnc and websockify);
// - start to ready: from starting the servers until a viewer could connect
//   (x11vnc sent its RFB greeting and websockify listens; tavric-app said it
//   serves).
//
// Prints both sides' figures and ours / theirs, and the serving processes'
// resident memory at the animation's end (and their peak), and ours by phase
// (started, a viewer signing in, typing, the animation: the highest of its
// 100 ms samples in each, anonymous / file / shared; with RACE_SMAPS=<file>
// the host's smaps at its highest sample is written there; RACE_HOST_LOG=<regex>
// prints the host's log lines it matches as they come; RACE_MEMORY_TIMELINE=1
// prints its resident memory each second). Ours is watched
// through WebTransport, or with RACE_PAGE=webrtc through the data-channel
// page. With RACE_PAGES=<n> ours is watched on n fresh pages one after
// another (a fresh host each): each page's figures are printed, with the
// canvas call that painted its glyphs (drawImage: the frame drawn;
// putImageData: copied out as RGB) and, for the animation, its paints by
// canvas call, and ours in the comparison is all their
// presses together and their mean pictures a second and CPU (memory: the
// last page's). With RACE_TRACE=1 the host
// also traces each unit it writes (TAVRIC_FRAME_TRACE), and the key presses'
// units are split into the host's stages (capture → encoder submit, encode,
// encoder output → written to the wire), p50 and p99; and each press is
// followed from its keydown to its glyph through the unit that showed it
// (the host's marks joined with the viewer's paint marks by frame id):
// keydown → captured (input, the X server, the terminal drawing, the
// capture's wake), encode, the wire, decode and paint, and the five slowest
// presses by their place in the run (over 100 presses p99 is the slowest
// one, so this is where it comes from); and the animation's
// painted frames are joined with their units for capture → painted minus
// the encoder's own time (p50, p99; the goal a frame's time at 60 Hz).
//
//   node bench/x11_desktop/race.mjs build/release/tavric-app/tavric-app [presses] [animation seconds]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, signIn, startHost } from '../../tests/browser/host.mjs';
import { parseTraceLine } from '../host_e2e/breakdown.mjs';

const app = process.argv[2];
if (!app) {
  console.error('usage: node bench/x11_desktop/race.mjs <tavric-app> [presses] [animation seconds]');
  process.exit(2);
}
const PRESSES = Number(process.argv[3] ?? 200);
const ANIMATION_S = Number(process.argv[4] ?? 10);
const TRACE = process.env.RACE_TRACE === '1';
// The viewer page ours is watched through: '' (WebTransport) or 'webrtc' (data channels).
const PAGE = process.env.RACE_PAGE ?? '';
// The host's log lines matching this, printed as they come (seconds since its start).
const HOST_LOG = process.env.RACE_HOST_LOG ? new RegExp(process.env.RACE_HOST_LOG) : null;
// The click that puts the pointer in the terminal changes its picture (the pointer, the focus): that picture is
// painted before the first press, so that press's first change of the terminal's area is its glyph, not the click's.
const CLICK_SETTLE_MS = 500;
const WIDTH = 1920;
const HEIGHT = 1080;
const work = mkdtempSync(join(tmpdir(), 'tavric-x11-race-'));
const children = [];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function cleanup() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}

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
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves once something listens on 127.0.0.1:port and, with `greeting`, has
// sent a first chunk that starts with it (a VNC server's protocol version):
// the time a viewer could connect.
async function listening(port, greeting, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = createConnection({ host: '127.0.0.1', port });
      const done = (v) => { socket.destroy(); resolve(v); };
      socket.once('error', () => done(false));
      socket.once('connect', () => { if (!greeting) done(true); });
      socket.once('data', (chunk) => done(chunk.toString('latin1').startsWith(greeting)));
      socket.setTimeout(2000, () => done(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing served on port ${port} within ${ms} ms`);
    await pause(5);
  }
}

async function until(check, what, ms = 30_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(50);
  }
}

function terminalFrame(display) {
  try {
    const env = { ...process.env, DISPLAY: display };
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env }).toString().trim().split('\n')[0];
    const v = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { env }).toString().trim().split('\n').map((l) => l.split('=')));
    return { x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
  } catch {
    return undefined;
  }
}

/** The processes' resident memory now and at its peak, MiB (VmRSS, VmHWM summed). */
function residentMiB(pids) {
  let rss = 0;
  let peak = 0;
  for (const pid of pids) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    rss += Number(/VmRSS:\s*(\d+)/.exec(status)?.[1] ?? 0);
    peak += Number(/VmHWM:\s*(\d+)/.exec(status)?.[1] ?? 0);
  }
  return { rss: rss / 1024, peak: peak / 1024 };
}

/**
 * The host's resident memory, sampled every 100 ms (/proc/PID/status): for
 * each phase the highest sample, split into anonymous, file-backed and shared
 * pages, with the thread count then and when in the phase it came. The first
 * phase also keeps the peak the host reached before sampling began (VmHWM:
 * its start-up). With `smapsPath` the host's /proc/PID/smaps is written there
 * at the run's highest sample, for which mappings hold the peak.
 */
function memoryWatch(pid, smapsPath) {
  // The host's threads by name, most first ("vt-encoder ×12, …").
  const threadNames = (of) => {
    const count = new Map();
    try {
      for (const task of readdirSync(`/proc/${of}/task`)) {
        const name = readFileSync(`/proc/${of}/task/${task}/comm`, 'utf8').trim();
        count.set(name, (count.get(name) ?? 0) + 1);
      }
    } catch {
      // the host, or one of its threads, is gone
    }
    return [...count].sort((a, b) => b[1] - a[1]).map(([name, n]) => (n > 1 ? `${name} ×${n}` : name)).join(', ');
  };
  const phases = [];
  let current = null;
  let highest = 0;
  let startPeak = 0;
  // One sample a second since the watch began.
  const timeline = [];
  const t0 = Date.now();
  const sample = () => {
    let status;
    try {
      status = readFileSync(`/proc/${pid}/status`, 'utf8');
    } catch {
      return;
    }
    const kib = (key) => Number(new RegExp(`${key}:\\s*(\\d+)`).exec(status)?.[1] ?? 0);
    const m = { rss: kib('VmRSS'), anon: kib('RssAnon'), file: kib('RssFile'), shmem: kib('RssShmem'), threads: kib('Threads') };
    if (!startPeak) startPeak = kib('VmHWM');
    const second = Math.floor((Date.now() - t0) / 1000);
    if (timeline.length <= second) timeline.push({ ...m, phase: current?.name ?? '' });
    if (current && m.rss > current.top.rss) current.top = { ...m, atS: (Date.now() - current.t0) / 1000, names: threadNames(pid) };
    if (smapsPath && m.rss > highest + 1024) {
      highest = m.rss;
      try {
        writeFileSync(smapsPath, readFileSync(`/proc/${pid}/smaps`, 'utf8'));
      } catch {
        // the host is gone
      }
    }
  };
  const timer = setInterval(sample, 100);
  return {
    phase(name) {
      sample();
      current = { name, t0: Date.now(), top: { rss: 0 } };
      phases.push(current);
      sample();
    },
    stop() {
      sample();
      clearInterval(timer);
      return { phases, startPeak, timeline };
    },
  };
}

/** CPU seconds (user + system) the processes have used so far. */
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    ticks += Number(fields[11]) + Number(fields[12]);
  }
  return ticks / 100;
}

// Page side, before any page script: keydown and the paints of the canvas
// `selector` names. A key's time is its keydown; its glyph's, the first
// paint after it that leaves the watched area different from before the key.
// Each paint also samples a grid across the canvas, counting the pictures
// that differ from the one before.
function probe({ selector, marks }) {
  const st = { area: null, base: null, t0: 0, glyph: 0, mark: null, way: '', distinct: 0, last: '', pending: false, calls: {} };
  window.__race = st;
  // The viewer pushes each painted frame's marks here (fid, arrival, decode, paint).
  if (marks) window.__tavricPaintMarks = [];
  window.addEventListener('keydown', () => { if (st.base && !st.t0) st.t0 = performance.now(); }, true);
  const canvas = () => document.querySelector(selector);
  st.arm = () => {
    const a = st.area;
    st.base = canvas().getContext('2d').getImageData(a.x, a.y, a.w, a.h).data;
    st.t0 = 0;
    st.glyph = 0;
    st.mark = null;
    st.way = '';
    if (window.__tavricPaintMarks) window.__tavricPaintMarks.length = 0;
  };
  const look = (g, way) => {
    st.pending = false;
    if (st.base && st.t0 && !st.glyph) {
      const a = st.area;
      const now = g.getImageData(a.x, a.y, a.w, a.h).data;
      for (let i = 0; i < now.length; i += 4) {
        if (now[i] !== st.base[i] || now[i + 1] !== st.base[i + 1] || now[i + 2] !== st.base[i + 2]) {
          st.glyph = performance.now();
          st.way = way;
          // The viewer marks a frame as soon as it drew it: the last mark is this picture's.
          st.mark = window.__tavricPaintMarks?.at(-1) ?? null;
          break;
        }
      }
    }
    if (st.counting) {
      const c = g.canvas;
      let key = '';
      for (let y = 0; y < 18; y++)
        for (let x = 0; x < 32; x++) key += g.getImageData(Math.floor(((x + 0.5) * c.width) / 32), Math.floor(((y + 0.5) * c.height) / 18), 1, 1).data.slice(0, 3).join(',') + ';';
      if (key !== st.last) {
        st.last = key;
        st.distinct++;
      }
    }
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      // Once per task: a picture painted in pieces is looked at whole.
      if (this.canvas === canvas() && st.counting) st.calls[name] = (st.calls[name] ?? 0) + 1;
      if (this.canvas === canvas() && !st.pending) {
        st.pending = true;
        queueMicrotask(() => look(this, name));
      }
      return r;
    };
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** Key → glyph over `PRESSES` presses of x, each followed (unmeasured) by Backspace. */
async function keyToGlyph(tab, term) {
  await tab.evaluate((a) => { window.__race.area = a; }, term);
  const times = [];
  // The canvas calls that painted the glyphs, with how many each.
  const ways = {};
  // Each measured press on the page's clock (ms since the epoch), with the
  // viewer's marks of the frame that showed its glyph when it gave them.
  const presses = [];
  for (let i = 0; i < PRESSES; i++) {
    for (const key of ['x', 'Backspace']) {
      await tab.evaluate(() => window.__race.arm());
      await tab.keyboard.press(key);
      await tab.waitForFunction(() => window.__race.glyph > 0, null, { timeout: 10_000, polling: 5 });
      if (key === 'x') {
        const r = await tab.evaluate(() => {
          const { t0, glyph, mark, way } = window.__race;
          return { t0, glyph, mark, way, origin: performance.timeOrigin };
        });
        ways[r.way] = (ways[r.way] ?? 0) + 1;
        times.push(r.glyph - r.t0);
        presses.push(r);
      }
      await pause(60); // the rest of the picture's update arrives before the next look
    }
  }
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p99: percentile(sorted, 99), times, ways, presses };
}

async function animation(tab, display, pids, { onStart, onEnd } = {}) {
  const player = spawn('ffplay', ['-loglevel', 'quiet', '-an', '-noborder', '-left', '0', '-top', '0', '-x', `${WIDTH}`, '-y', `${HEIGHT}`,
    '-f', 'lavfi', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=60,hue=H=2*PI*t`], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } });
  children.push(player);
  await pause(2000); // the player up and the stream at its pace
  await tab.evaluate(() => {
    window.__race.distinct = 0;
    window.__race.calls = {};
    window.__race.counting = true;
    if (window.__tavricPaintMarks) window.__tavricPaintMarks.length = 0;
  });
  onStart?.();
  const cpu0 = cpuSeconds(pids);
  const t0 = Date.now();
  await pause(ANIMATION_S * 1000);
  const { distinct, calls, marks, origin } = await tab.evaluate(() => {
    window.__race.counting = false;
    return { distinct: window.__race.distinct, calls: window.__race.calls, marks: window.__tavricPaintMarks?.slice() ?? [], origin: performance.timeOrigin };
  });
  const cpu = cpuSeconds(pids) - cpu0;
  const seconds = (Date.now() - t0) / 1000;
  const resident = residentMiB(pids);
  onEnd?.();
  player.kill('SIGKILL');
  await pause(1000);
  // The player took the keyboard's focus; the terminal gets it back.
  const env = { ...process.env, DISPLAY: display };
  const id = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env }).toString().trim().split('\n')[0];
  execFileSync('xdotool', ['windowfocus', id], { env });
  return { fps: distinct / seconds, calls, cpuPerFrameMs: (1000 * cpu) / Math.max(1, distinct), cpuShare: cpu / seconds, resident, marks, origin };
}

// The animation's painted frames joined with the host's units by frame id:
// capture → painted on the wall clock, minus the encoder's own time (submit
// → output), p50 and p99 in ms.
function paintedMinusEncode(marks, origin, units) {
  const written = new Map();
  for (const u of units) if (!written.has(u.fid)) written.set(u.fid, u);
  const ms = [];
  // And its stages (ms): capture → submit, output → written, written →
  // the page, the page → the decode call, the decode, decoded → painted.
  const stages = { 'captured → submitted': [], 'encoded → written': [], 'written → page': [], 'page → decode call': [], decode: [], 'decoded → painted': [] };
  for (const m of marks) {
    const u = written.get(m.fid);
    if (!u) continue;
    ms.push(((origin + m.painted) * 1000 - u.capture - (u.output - u.submit)) / 1000);
    stages['captured → submitted'].push((u.submit - u.capture) / 1000);
    stages['encoded → written'].push((u.written - u.output) / 1000);
    stages['written → page'].push(((origin + m.arrival) * 1000 - u.written) / 1000);
    stages['page → decode call'].push(m.decodeStart - m.arrival);
    stages.decode.push(m.decoded - m.decodeStart);
    stages['decoded → painted'].push(m.painted - m.decoded);
  }
  ms.sort((a, b) => a - b);
  if (!ms.length) return null;
  const split = Object.entries(stages).map(([name, v]) => {
    v.sort((a, b) => a - b);
    return `${name} ${percentile(v, 50).toFixed(1)}/${percentile(v, 99).toFixed(1)}`;
  });
  return { p50: percentile(ms, 50), p99: percentile(ms, 99), joined: ms.length, painted: marks.length, split };
}

// Each traced press from keydown to the glyph seen, through the host's and
// the page's marks of the unit that showed it (host marks wall-clock µs,
// the page's on its own clock, put on the wall clock by its time origin).
function pressStages(presses, units) {
  const written = new Map();
  for (const u of units) if (!written.has(u.fid)) written.set(u.fid, u);
  const rows = [];
  // The slowest presses, by their place in the run, with their own stages.
  const slowest = [];
  for (const [i, p] of presses.entries()) {
    const u = p.mark && written.get(p.mark.fid);
    if (!u) continue;
    const wall = (ms) => (p.origin + ms) * 1000;
    const m = p.mark;
    slowest.push({ i, glyph: p.glyph - p.t0, fid: p.mark.fid, keydownToCaptured: (u.capture - wall(p.t0)) / 1000, encode: (u.output - u.submit) / 1000, decode: m.decoded - m.decodeStart, decodedToPainted: m.painted - m.decoded, way: p.way });
    rows.push({
      'keydown → captured': u.capture - wall(p.t0),
      'captured → submitted': u.submit - u.capture,
      encode: u.output - u.submit,
      'encoded → written': u.written - u.output,
      'written → page': wall(m.arrival) - u.written,
      'page → decode call': m.decodeStart - m.arrival,
      decode: m.decoded - m.decodeStart,
      'decoded → painted': m.painted - m.decoded,
      'painted → seen': p.glyph - m.painted,
    });
  }
  if (!rows.length) return { split: [], slowest: [], first: [] };
  // A fresh page's first presses meet its first-time work (the first decode, the first trial, the first copy).
  const first = slowest.filter((r) => r.i < 3);
  slowest.sort((a, b) => b.glyph - a.glyph);
  const split = Object.keys(rows[0]).map((name) => {
    // Page stages are in ms already; host ones in µs.
    const pageOnly = ['page → decode call', 'decode', 'decoded → painted', 'painted → seen'].includes(name);
    const ms = rows.map((r) => (pageOnly ? r[name] : r[name] / 1000)).sort((a, b) => a - b);
    return `${name} ${percentile(ms, 50).toFixed(1)}/${percentile(ms, 99).toFixed(1)}`;
  }).concat([`(${rows.length} of ${presses.length} presses joined; p50/p99 ms)`]);
  const f = (v) => v.toFixed(1);
  const line = (r) => `press ${r.i} (frame ${r.fid}) ${f(r.glyph)} ms: keydown → captured ${f(r.keydownToCaptured)}, encode ${f(r.encode)}, decode ${f(r.decode)}, decoded → painted ${f(r.decodedToPainted)} (${r.way})`;
  return { split, slowest: slowest.slice(0, 5).map(line), first: first.map(line) };
}

async function theirs(browser, display, term) {
  const vnc = await freePort();
  const web = await freePort();
  const spawned = process.hrtime.bigint();
  const x11vnc = spawn('x11vnc', ['-display', display, '-rfbport', `${vnc}`, '-localhost', '-nopw', '-forever', '-shared', '-quiet',
    '-wait', '2', '-defer', '2', '-nonap', '-nowait_bog', '-noscr'], { stdio: 'ignore' });
  children.push(x11vnc);
  const ws = spawn('websockify', ['--web', '/usr/share/novnc', `127.0.0.1:${web}`, `127.0.0.1:${vnc}`], { stdio: 'ignore' });
  children.push(ws);
  // Start to ready: both serving (x11vnc's RFB greeting, websockify listening).
  await Promise.all([listening(vnc, 'RFB '), listening(web)]);
  const startMs = Number(process.hrtime.bigint() - spawned) / 1e6;
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
  const tab = await context.newPage();
  await tab.addInitScript(probe, { selector: '#noVNC_container canvas, body > div canvas, canvas', marks: false });
  await tab.goto(`http://127.0.0.1:${web}/vnc_lite.html?host=127.0.0.1&port=${web}`);
  await tab.waitForFunction(() => { const c = document.querySelector('canvas'); return c && c.width === 1920; }, null, { timeout: 30_000 });
  await pause(1000);
  const box = await tab.locator('canvas').boundingBox();
  await tab.mouse.click(box.x + term.x + term.w / 2, box.y + term.y + term.h / 2);
  await pause(CLICK_SETTLE_MS);
  const keys = await keyToGlyph(tab, term);
  const anim = await animation(tab, display, [x11vnc.pid, ws.pid]);
  await context.close();
  x11vnc.kill('SIGTERM');
  ws.kill('SIGTERM');
  await pause(500);
  return { ...keys, ...anim, startMs };
}

async function ours(browser, display, term) {
  // The host's own account of its capture and encode times, for where ours goes.
  const health = [];
  // Units written while the keys are pressed, when tracing.
  const units = [];
  // and while the animation plays.
  const animUnits = [];
  let pressing = false;
  let animating = false;
  const hostT0 = Date.now();
  const onLine = (line) => {
    if (pressing || animating) {
      const unit = parseTraceLine(line);
      if (unit) (pressing ? units : animUnits).push(unit);
    }
    if (HOST_LOG && HOST_LOG.test(line)) console.log(`host ${((Date.now() - hostT0) / 1000).toFixed(1)} s: ${line}`);
    if (!/zero-copy health|chroma cadence/.test(line)) return;
    health.push(line.replace(/^\S+ \S+ \S+ /, ''));
    if (health.length > 4) health.shift();
  };
  const spawned = process.hrtime.bigint();
  const host = await startHost(app, { work, keepLog: false, onLine, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display, ...(TRACE ? { TAVRIC_FRAME_TRACE: '1' } : {}) } });
  // Start to ready: spawned until it says it serves.
  const startMs = Number(process.hrtime.bigint() - spawned) / 1e6;
  const memory = memoryWatch(host.child.pid, process.env.RACE_SMAPS);
  memory.phase('started, no viewer');
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: WIDTH, height: HEIGHT } });
  const tab = await context.newPage();
  await tab.addInitScript(probe, { selector: '#screen', marks: TRACE });
  await pause(1000);
  memory.phase('viewer signing in');
  await signIn(tab, host, undefined, PAGE);
  await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, { timeout: 60_000 });
  await pause(1000);
  const box = await tab.locator('#screen').boundingBox();
  const scale = box.width / WIDTH;
  await tab.mouse.click(box.x + (term.x + term.w / 2) * scale, box.y + (term.y + term.h / 2) * scale);
  await pause(CLICK_SETTLE_MS);
  pressing = true;
  memory.phase('typing');
  const keys = await keyToGlyph(tab, term);
  pressing = false;
  memory.phase('animation');
  const anim = await animation(tab, display, [host.child.pid], { onStart: () => { animating = true; }, onEnd: () => { animating = false; } });
  await context.close();
  const memoryPhases = memory.stop();
  host.child.kill('SIGINT');
  await host.exited;
  const stages = [];
  for (const [name, from, to] of [['capture → submit', 'capture', 'submit'], ['encode', 'submit', 'output'], ['output → written', 'output', 'written']]) {
    const ms = units.map((u) => (u[to] - u[from]) / 1000).sort((a, b) => a - b);
    if (ms.length) stages.push(`${name} p50 ${percentile(ms, 50).toFixed(1)} ms, p99 ${percentile(ms, 99).toFixed(1)} ms`);
  }
  return { ...keys, ...anim, startMs, memoryPhases, health, stages, pressStages: pressStages(keys.presses, units), animation: paintedMinusEncode(anim.marks, anim.origin, animUnits) };
}

try {
  const display = await startXvfb();
  const rc = join(work, 'bashrc');
  writeFileSync(rc, "PS1='$ '\n");
  children.push(spawn('xterm', ['-geometry', '80x24+0+0', '-e', 'bash', '--rcfile', rc, '-i'], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } }));
  await until(() => terminalFrame(display) !== undefined, 'the terminal');
  const term = terminalFrame(display);
  const browser = await launchChromium();
  const them = await theirs(browser, display, term);
  const pages = [];
  for (let i = 0; i < Number(process.env.RACE_PAGES ?? 1); i++) {
    const page = await ours(browser, display, term);
    pages.push(page);
    if (process.env.RACE_PAGES) {
      const count = (calls) => Object.entries(calls).map(([call, n]) => `${call} ×${n}`).join(', ');
      console.log(`page ${i + 1}: key → glyph p50 ${page.p50.toFixed(1)} ms, p99 ${page.p99.toFixed(1)} ms (glyphs painted by ${count(page.ways)}); animation ${page.fps.toFixed(1)} pictures/s (painted by ${count(page.calls)})`);
      if (page.pressStages.first.length) console.log(`  its first presses:\n    ${page.pressStages.first.join('\n    ')}`);
    }
  }
  await browser.close();
  const mean = (f) => pages.reduce((a, p) => a + f(p), 0) / pages.length;
  const times = pages.flatMap((p) => p.times).sort((a, b) => a - b);
  const us = { ...pages.at(-1), p50: percentile(times, 50), p99: percentile(times, 99), fps: mean((p) => p.fps), cpuPerFrameMs: mean((p) => p.cpuPerFrameMs), cpuShare: mean((p) => p.cpuShare) };
  const row = (name, a, b, unit, digits = 1) => console.log(`${name.padEnd(34)} ours ${a.toFixed(digits).padStart(7)} ${unit.padEnd(4)} theirs ${b.toFixed(digits).padStart(7)} ${unit.padEnd(4)} ours/theirs ${(a / b).toFixed(2)}`);
  console.log(`${WIDTH}x${HEIGHT}, ${PRESSES} presses, ${ANIMATION_S} s of animation, ours through ${PAGE === 'webrtc' ? 'data channels' : 'WebTransport'}`);
  row('key → glyph p50', us.p50, them.p50, 'ms');
  row('key → glyph p99', us.p99, them.p99, 'ms');
  row('animation: pictures painted /s', us.fps, them.fps, 'fps');
  row('host CPU per painted picture', us.cpuPerFrameMs, them.cpuPerFrameMs, 'ms');
  row('host CPU share of a core', 100 * us.cpuShare, 100 * them.cpuShare, '%');
  row('resident memory, animation end', us.resident.rss, them.resident.rss, 'MiB');
  row('resident memory, peak', us.resident.peak, them.resident.peak, 'MiB');
  row('start to ready', mean((p) => p.startMs), them.startMs, 'ms', 0);
  const mib = (kib) => (kib / 1024).toFixed(1);
  console.log(`the host's resident memory by phase (highest 100 ms sample; peak before the first sample ${mib(us.memoryPhases.startPeak)} MiB):`);
  for (const { name, top } of us.memoryPhases.phases) {
    if (!top.threads) continue;
    console.log(`  ${name.padEnd(20)} ${mib(top.rss).padStart(6)} MiB (anonymous ${mib(top.anon)}, files ${mib(top.file)}, shared ${mib(top.shmem)}; ${top.threads} threads; ${top.atS.toFixed(1)} s in)`);
    console.log(`    threads: ${top.names}`);
  }
  if (process.env.RACE_MEMORY_TIMELINE === '1') {
    console.log("the host's resident memory each second (MiB, threads):");
    let phase = '';
    const line = [];
    for (const t of us.memoryPhases.timeline) {
      if (t.phase !== phase) line.push(`[${(phase = t.phase)}]`);
      line.push(`${mib(t.rss)}/${t.threads}`);
    }
    console.log('  ' + line.join(' '));
  }
  console.log("the host's last capture and encode reports (during the animation):");
  for (const line of us.health) console.log('  ' + line);
  if (us.stages.length) console.log(`the host's stages of the units written while keys were pressed: ${us.stages.join('; ')}`);
  if (us.pressStages.split.length) console.log(`a press's way to its glyph: ${us.pressStages.split.join('; ')}`);
  if (us.pressStages.slowest.length) console.log(`the slowest presses (counted from 0):\n  ${us.pressStages.slowest.join('\n  ')}`);
  if (us.animation) {
    const a = us.animation;
    console.log(`animation at ${WIDTH}x${HEIGHT}: capture → painted minus encode p50 ${a.p50.toFixed(1)} ms, p99 ${a.p99.toFixed(1)} ms (goal p99 ≤ 16.7; ${a.joined} of ${a.painted} painted frames joined): ${a.split.join('; ')} (p50/p99 ms)`);
  }
  console.log('goals: key p50 ≤ 0.80, key p99 ≤ 1.00, pictures/s ≥ 3.00, CPU per picture ≤ 1.00 (ours/theirs)');
} finally {
  cleanup();
}
