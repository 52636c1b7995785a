// The host in reference mode (TAVRIC_HOST_CONTROL_MODE=reference, every
// session decided in process) against actor mode, on one build and one X
// desktop: a private Xvfb at 1920 × 1080 with a terminal, the host started
// with the release profile's switches as scripts/run.sh --desktop starts it,
// and the same headless Chromium. The modes take turns, round after round
// (which goes first alternates), a fresh host each turn:
//
// - first picture: a viewer signs in on the host just started; from its
//   session opening to its first painted picture;
// - key → glyph: a key pressed in the page until the terminal's glyph is
//   painted on the page's canvas (the first paint that changes the
//   terminal's area), each x followed (unmeasured) by Backspace.
//
// A benchmark: prints p50 and p99 of each mode and reference / actor beside
// the goals (first picture ≤ 1.1 ×, key → glyph ≤ 1.0 ×), and checks nothing.
// With RACE_TRACE=1 the host traces each unit it writes (TAVRIC_FRAME_TRACE),
// a second X client (xev) stamps each key as X delivers it to the terminal,
// and each mode's presses are split into their stages through the unit that
// showed the glyph (press_trace.mjs), p50/p99 of each. Each turn also says
// which canvas call painted its glyphs (the viewer draws a frame or copies it
// out as RGB, the way it chose from its first frames). The host's own
// switches can be set from outside as usual (TAVRIC_MULTISTREAM=0 node ...).
//
//   node bench/x11_desktop/mode_race.mjs build/release/tavric-app/tavric-app [rounds] [presses a round]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, startHost } from '../../tests/browser/host.mjs';
import { firstPicture } from '../../tests/browser/join_probe.mjs';
import { instrument } from '../../viewer/test/page/picture_probe.mjs';
import { parseTraceLine } from '../host_e2e/breakdown.mjs';
import { pressStages, watchTerminalKeys } from './press_trace.mjs';

const app = process.argv[2];
if (!app) {
  console.error('usage: node bench/x11_desktop/mode_race.mjs <tavric-app> [rounds] [presses a round]');
  process.exit(2);
}
const ROUNDS = Number(process.argv[3] ?? 8);
const PRESSES = Number(process.argv[4] ?? 40);
const WIDTH = 1920;
const HEIGHT = 1080;
const MODES = ['actor', 'reference'];
const TRACE = process.env.RACE_TRACE === '1';
const work = mkdtempSync(join(tmpdir(), 'tavric-mode-race-'));
const children = [];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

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

function terminalFrame(display) {
  try {
    const env = { ...process.env, DISPLAY: display };
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env }).toString().trim().split('\n')[0];
    const v = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { env }).toString().trim().split('\n').map((l) => l.split('=')));
    return { id, x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
  } catch {
    return undefined;
  }
}

// Page side, before any page script: a key's time is its keydown; its
// glyph's, the first paint after it that leaves the watched area different
// from before the key.
function keyProbe(marks) {
  // `way`: the canvas call that painted the glyph (drawImage: the frame drawn; putImageData: copied out as RGB).
  const st = { area: null, base: null, t0: 0, glyph: 0, mark: null, way: '', pending: false };
  window.__keys = st;
  // The viewer pushes each painted frame's marks here (fid, arrival, decode, paint).
  if (marks) window.__tavricPaintMarks = [];
  window.addEventListener('keydown', () => { if (st.base && !st.t0) st.t0 = performance.now(); }, true);
  const canvas = () => document.getElementById('screen');
  st.arm = () => {
    const a = st.area;
    st.base = canvas().getContext('2d').getImageData(a.x, a.y, a.w, a.h).data;
    st.t0 = 0;
    st.glyph = 0;
    st.mark = null;
    if (window.__tavricPaintMarks) window.__tavricPaintMarks.length = 0;
  };
  const look = (g, way) => {
    st.pending = false;
    if (!st.base || !st.t0 || st.glyph) return;
    const a = st.area;
    const now = g.getImageData(a.x, a.y, a.w, a.h).data;
    for (let i = 0; i < now.length; i += 4) {
      if (now[i] !== st.base[i] || now[i + 1] !== st.base[i + 1] || now[i + 2] !== st.base[i + 2]) {
        st.glyph = performance.now();
        st.way = way;
        // The viewer marks a frame as soon as it drew it: the last mark is this picture's.
        st.mark = window.__tavricPaintMarks?.at(-1) ?? null;
        if (window.__tavricPaintMarks) window.__tavricPaintMarks.length = 0;
        return;
      }
    }
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      // Once per task: a picture painted in pieces is looked at whole.
      if (this.canvas === canvas() && !st.pending) {
        st.pending = true;
        queueMicrotask(() => look(this, name));
      }
      return r;
    };
  }
}

function percentile(times, p) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

/** One turn of `mode`: a fresh host, its first picture, then the presses. */
async function turn(browser, display, term, mode) {
  // Units written while the keys are pressed, when tracing.
  const units = [];
  let pressing = false;
  const host = await startHost(app, {
    work,
    keepLog: false,
    release: true,
    onLine: (line) => {
      if (!pressing) return;
      const unit = parseTraceLine(line);
      if (unit) units.push(unit);
    },
    env: {
      TAVRIC_WEB_WT: '0',
      TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`,
      TAVRIC_X11_DISPLAY: display,
      TAVRIC_HOST_CONTROL_MODE: mode,
      ...(TRACE ? { TAVRIC_FRAME_TRACE: '1' } : {}),
    },
  });
  const xKeys = TRACE ? watchTerminalKeys(display, term.id) : null;
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: WIDTH, height: HEIGHT } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await tab.addInitScript(keyProbe, TRACE);
    await tab.goto(`https://localhost:${host.port}/`);
    const first = await firstPicture(tab, host);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, { timeout: 60_000 });
    await pause(500);
    const box = await tab.locator('#screen').boundingBox();
    const scale = box.width / WIDTH;
    await tab.mouse.click(box.x + (term.x + term.w / 2) * scale, box.y + (term.y + term.h / 2) * scale);
    await pause(300);
    await tab.evaluate((a) => { window.__keys.area = a; }, term);
    const keys = [];
    const presses = [];
    pressing = true;
    // A press whose glyph never showed (10 s) ends the turn's presses: the
    // terminal's line is then not known.
    let lost = null;
    presses: for (let i = 0; i < PRESSES; i++) {
      for (const key of ['x', 'Backspace']) {
        await tab.evaluate(() => window.__keys.arm());
        await tab.keyboard.press(key);
        try {
          await tab.waitForFunction(() => window.__keys.glyph > 0, null, { timeout: 10_000, polling: 5 });
        } catch {
          lost = `${key} of press ${i + 1}`;
          break presses;
        }
        if (key === 'x') {
          const r = await tab.evaluate(() => {
            const { t0, glyph, mark, way } = window.__keys;
            return { t0, glyph, mark, way, origin: performance.timeOrigin };
          });
          keys.push(r.glyph - r.t0);
          presses.push(r);
        }
        await pause(60); // the rest of the picture's update arrives before the next look
      }
    }
    pressing = false;
    const ways = {};
    for (const p of presses) ways[p.way] = (ways[p.way] ?? 0) + 1;
    return { first, keys, lost, ways, stages: TRACE ? pressStages(presses, units, xKeys.seen) : null };
  } finally {
    xKeys?.stop();
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

try {
  const display = await startXvfb();
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  const rc = join(work, 'bashrc');
  writeFileSync(rc, "PS1='$ '\n");
  children.push(spawn('xterm', ['-geometry', '80x24+0+0', '-e', 'bash', '--rcfile', rc, '-i'], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } }));
  for (let end = Date.now() + 30_000; terminalFrame(display) === undefined; await pause(50)) {
    if (Date.now() > end) throw new Error('no terminal window');
  }
  const term = terminalFrame(display);
  const browser = await launchChromium();
  const got = Object.fromEntries(MODES.map((m) => [m, { first: [], keys: [], lost: [], rows: [] }]));
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? MODES : [...MODES].reverse();
    for (const mode of order) {
      const r = await turn(browser, display, term, mode);
      got[mode].first.push(r.first);
      got[mode].keys.push(...r.keys);
      if (r.lost) got[mode].lost.push(`round ${round + 1}: ${r.lost}`);
      if (r.stages) {
        got[mode].rows.push(...r.stages.rows);
        console.log(`  ${mode} stages (p50/p99 ms, presses): ${r.stages.split.join('; ')}`);
      }
      const ways = Object.entries(r.ways).map(([w, n]) => `${w} ${n}`).join(', ');
      console.log(`round ${round + 1} ${mode.padEnd(9)} first picture ${r.first.toFixed(0)} ms, key → glyph p50 ${percentile(r.keys, 50)?.toFixed(1)} ms (painted by ${ways})` +
        (r.lost ? `; no glyph for the ${r.lost}` : ''));
    }
  }
  await browser.close();
  console.log(`${WIDTH}x${HEIGHT} X desktop, ${ROUNDS} rounds alternated, ${PRESSES} presses a round`);
  const row = (name, what, p, goal) => {
    const [a, b] = MODES.map((m) => percentile(got[m][what], p));
    console.log(`${name.padEnd(22)} actor ${a.toFixed(1).padStart(7)} ms  reference ${b.toFixed(1).padStart(7)} ms  reference/actor ${(b / a).toFixed(2)} (goal ≤ ${goal})`);
  };
  row('first picture p50', 'first', 50, '1.1');
  row('first picture p99', 'first', 99, '1.1');
  row('key → glyph p50', 'keys', 50, '1.0');
  row('key → glyph p99', 'keys', 99, '1.0');
  for (const m of MODES) console.log(`${m}: ${got[m].keys.length} presses measured; no glyph: ${got[m].lost.join(', ') || 'none'}`);
  if (TRACE) {
    const names = [...new Set(MODES.flatMap((m) => got[m].rows.flatMap((r) => Object.keys(r))))];
    console.log(`a press's stages, p50 (ms) over all rounds: ${'stage'.padEnd(22)} actor  reference`);
    for (const name of names) {
      const [a, b] = MODES.map((m) => percentile(got[m].rows.map((r) => r[name]).filter((v) => v !== undefined), 50));
      console.log(`  ${name.padEnd(22)} ${(a ?? NaN).toFixed(2).padStart(7)} ${(b ?? NaN).toFixed(2).padStart(9)}`);
    }
  }
} finally {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
