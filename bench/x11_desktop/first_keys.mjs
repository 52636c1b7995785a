// Key → glyph on a real X desktop for keys typed as soon as the page is signed in, with no click, side by side with
// keys typed after a click on the picture, in one run against one tavric-app (the release profile's switches). An
// xterm fills a 1280 × 720 Xvfb; each round signs a fresh page in, waits until it holds the controller role and
// paints, and presses x then Backspace `presses` times, either at once or after clicking the terminal. A key's time
// runs from its keydown to the first paint of the page's picture that changes the terminal's area (the probe of
// race.mjs). The two ways alternate round by round, so the machine's drift falls on both. Prints p50 and p99 of
// each and their ratio beside the goal (p50 with no click ≤ 1.0× after a click). A benchmark: it checks nothing.
//
//   node bench/x11_desktop/first_keys.mjs build/release/tavric-app/tavric-app [rounds] [presses a round]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, signIn, startHost } from '../../tests/browser/host.mjs';

const app = process.argv[2];
if (!app) {
  console.error('usage: node bench/x11_desktop/first_keys.mjs <tavric-app> [rounds] [presses a round]');
  process.exit(2);
}
const ROUNDS = Number(process.argv[3] ?? 6);
const PRESSES = Number(process.argv[4] ?? 20);
// The viewer page: '' (WebTransport) or 'webrtc' (data channels).
const PAGE = process.env.FIRST_KEYS_PAGE ?? '';
const WIDTH = 1280;
const HEIGHT = 720;
const work = mkdtempSync(join(tmpdir(), 'tavric-first-keys-'));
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

// Page side, before any page script: a key's time is its keydown, its glyph's the first paint after it that leaves
// the watched area different from before the key.
function probe({ selector }) {
  const st = { area: null, base: null, t0: 0, glyph: 0, pending: false, paints: 0 };
  window.__keys = st;
  window.addEventListener('keydown', () => { if (st.base && !st.t0) st.t0 = performance.now(); }, true);
  const canvas = () => document.querySelector(selector);
  st.arm = () => {
    const a = st.area;
    st.base = canvas().getContext('2d').getImageData(a.x, a.y, a.w, a.h).data;
    st.t0 = 0;
    st.glyph = 0;
  };
  const look = (g) => {
    st.pending = false;
    st.paints++;
    if (!st.base || !st.t0 || st.glyph) return;
    const a = st.area;
    const now = g.getImageData(a.x, a.y, a.w, a.h).data;
    for (let i = 0; i < now.length; i += 4) {
      if (now[i] !== st.base[i] || now[i + 1] !== st.base[i + 1] || now[i + 2] !== st.base[i + 2]) {
        st.glyph = performance.now();
        return;
      }
    }
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas === canvas() && !st.pending) {
        st.pending = true;
        queueMicrotask(() => look(this));
      }
      return r;
    };
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** One round: a fresh page signed in, then `PRESSES` presses of x (each followed by an unmeasured Backspace). */
async function round(browser, host, term, click) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: WIDTH, height: HEIGHT } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(probe, { selector: '#screen' });
    await signIn(tab, host, undefined, PAGE);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, { timeout: 60_000 });
    await tab.waitForFunction(() => window.__keys.paints > 0, null, { timeout: 60_000 });
    // The picture's own size: the terminal's area in its pixels.
    await tab.evaluate((a) => { window.__keys.area = a; }, term);
    if (click) {
      const box = await tab.locator('#screen').boundingBox();
      const scale = box.width / WIDTH;
      await tab.mouse.click(box.x + (term.x + term.w / 2) * scale, box.y + (term.y + term.h / 2) * scale);
      await pause(200);
    }
    const times = [];
    for (let i = 0; i < PRESSES; i++) {
      for (const key of ['x', 'Backspace']) {
        await tab.evaluate(() => window.__keys.arm());
        await tab.keyboard.press(key);
        await tab.waitForFunction(() => window.__keys.glyph > 0, null, { timeout: 10_000, polling: 5 });
        if (key === 'x') times.push(await tab.evaluate(() => window.__keys.glyph - window.__keys.t0));
        await pause(60); // the rest of the picture's update arrives before the next look
      }
    }
    return times;
  } finally {
    await context.close();
    // The next page is the controller only once this one's session has gone.
    await pause(1500);
  }
}

try {
  const display = await startXvfb();
  const rc = join(work, 'bashrc');
  writeFileSync(rc, "PS1='$ '\n");
  children.push(spawn('xterm', ['-geometry', '80x24+0+0', '-e', 'bash', '--rcfile', rc, '-i'], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } }));
  await until(() => terminalFrame(display) !== undefined, 'the terminal');
  const term = terminalFrame(display);
  // Without a window manager the keyboard follows the X pointer: it rests on the terminal, as a person's would.
  execFileSync('xdotool', ['mousemove', String(term.x + 100), String(term.y + 100)], { env: { ...process.env, DISPLAY: display } });
  const host = await startHost(app, {
    work,
    keepLog: false,
    release: true,
    settings: { page_port: 0 },
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display },
  });
  children.push(host.child);
  const browser = await launchChromium();
  const at = { once: [], click: [] };
  for (let r = 0; r < ROUNDS; r++) {
    // Alternating which goes first, so neither always meets a warmer host.
    const order = r % 2 === 0 ? [false, true] : [true, false];
    for (const click of order) (click ? at.click : at.once).push(...(await round(browser, host, term, click)));
  }
  await browser.close();
  host.child.kill('SIGINT');
  await host.exited;
  const show = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return { p50: percentile(s, 50), p99: percentile(s, 99), n: s.length };
  };
  const once = show(at.once);
  const click = show(at.click);
  console.log(`${WIDTH}x${HEIGHT} xterm, ${ROUNDS} rounds of ${PRESSES} presses each way, through ${PAGE === 'webrtc' ? 'data channels' : 'WebTransport'}`);
  console.log(`key → glyph, no click after sign-in: p50 ${once.p50.toFixed(1)} ms, p99 ${once.p99.toFixed(1)} ms over ${once.n}`);
  console.log(`key → glyph, after a click:          p50 ${click.p50.toFixed(1)} ms, p99 ${click.p99.toFixed(1)} ms over ${click.n}`);
  console.log(`no click / after a click: p50 ${(once.p50 / click.p50).toFixed(2)} (goal ≤ 1.00), p99 ${(once.p99 / click.p99).toFixed(2)}`);
} finally {
  cleanup();
}
