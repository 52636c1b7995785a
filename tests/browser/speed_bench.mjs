// The viewer's speed goals measured against tavric-app in headless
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
// - The same pointer move → painted with Sharp text, the microphone and the
//   camera on (Chromium's fake devices; the host with its virtual
//   microphone) beside a page with them off, in one run (goal p99 ≤ 1.1× off).
//   The two pages take turns in batches, so a machine that gets busier
//   part-way through slows both alike.
// - Key → glyph right after sign-in beside after a click on the picture
//   (goal p50 ≤ 1.0×). An xterm on the private desktop has the X keyboard
//   (the X pointer rests on it); the page is signed in with Enter in the
//   password field and typed into with no click, one key at a time, then the
//   picture is clicked and as many keys typed again, over several sign-ins
//   (each a new page), so no one session's start decides the figure. The
//   time runs from the browser's key event to the first paint on which the
//   terminal's red cursor has moved on, as it does when the glyph is drawn.
// - Sound on → first sample out (goal ≤ 300 ms) and the steady playback
//   buffer (goal ≤ 60 ms). The host plays its scripted 1 kHz tone
//   (TAVRIC_SCRIPTED_AUDIO=sine); from the click on the sound button to the
//   moment the first decoded buffer is due at the output (its start time on
//   the audio clock plus the context's base and output latency), over several
//   off/on rounds; the buffer is how far ahead of the audio clock each later
//   buffer is queued, plus the base latency.
//
//   node tests/browser/speed_bench.mjs <tavric-app> [--samples 200] [--rounds 8] [--keys 30] [--sign-ins 3]
//        [--only pointer|features|keys|sound]
//
// Build tavric-app with the release preset for figures that mean something;
// the ci preset's sanitizers slow the host several times over.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';
import { startXvfb } from './x_scene.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    samples: { type: 'string', default: '200' },
    rounds: { type: 'string', default: '8' },
    keys: { type: 'string', default: '30' },
    'sign-ins': { type: 'string', default: '3' },
    only: { type: 'string' },
  },
});
const appPath = positionals[0];
if (!appPath) {
  console.error('usage: node speed_bench.mjs <tavric-app> [--samples N] [--rounds N] [--keys N] [--sign-ins N] [--only pointer|features|keys|sound]');
  process.exit(2);
}
const SAMPLES = Number(values.samples);
const ROUNDS = Number(values.rounds);
const KEYS = Number(values.keys);
const SIGN_INS = Number(values['sign-ins']);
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
async function startX() {
  const { xvfb, display } = await startXvfb({ width: WIDTH, height: HEIGHT });
  children.push(xvfb);
  return display;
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

/**
 * A page signed in to `host` as the controller, painting, with the marker's picture measured. With `features`
 * Sharp text is on (and shown as 4:4:4 in the statistics) and the microphone and camera are sent; without, Sharp
 * text is off and neither is sent. The statistics show on both, so both pages draw the same overlay.
 */
async function pointerPage(browser, host, { features }) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watchPaints);
  await context.addInitScript((on) => localStorage.setItem('tavric.sharpText', on ? 'on' : 'off'), features);
  const tab = await context.newPage();
  await signIn(tab, host);
  await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
  await tab.waitForFunction(() => window.__paints > 0, null, HUNG);
  await tab.click('#btn-stats');
  if (features) {
    await tab.waitForFunction(() => /^4:4:4$/m.test(document.getElementById('stats')?.textContent ?? ''), null, HUNG).catch(async () => {
      throw new Error(`Sharp text never showed 4:4:4: the statistics say ${await tab.textContent('#stats')}`);
    });
    await tab.click('#btn-panel');
    await tab.click('#btn-mic');
    await tab.click('#btn-camera');
    await tab.waitForSelector('#btn-mic[aria-pressed="true"]', HUNG);
    await tab.waitForSelector('#btn-camera[aria-pressed="true"]', HUNG);
    // The panel closed again: it lies over the lower part of the picture.
    await tab.click('#btn-panel');
  }
  const box = await tab.locator('#screen').boundingBox();
  const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
  // A pixel of the picture and its place on the page.
  const at = (x, y) => [box.x + ((x + 0.5) * box.width) / size[0], box.y + ((y + 0.5) * box.height) / size[1]];
  await tab.mouse.click(...at(size[0] / 2, size[1] / 2));
  return { context, tab, size, at };
}

/** `n` pointer moves on `page`, each to where the square was not: the times from each move to its paint. */
async function pointerMoves({ tab, size, at }, n, from = 0) {
  const latencies = [];
  for (let i = from; i < from + n; i++) {
    // Far from the last place, so the square is new there.
    const x = Math.round(i % 2 ? size[0] * 0.25 : size[0] * 0.75) + ((i * 7) % 40) - 20;
    const y = Math.round(size[1] * (0.2 + 0.6 * ((i * 37) % 100) / 100));
    const done = await tab.evaluate(([x, y]) => {
      window.__want = { x, y };
      return window.__latencies.length;
    }, [x, y]);
    await tab.mouse.move(...at(x, y));
    await tab.waitForFunction((n) => window.__latencies.length > n, done, HUNG);
    latencies.push(await tab.evaluate(() => window.__latencies.at(-1)));
  }
  return latencies;
}

/** The private desktop with the pointer marker on it, served by a tavric-app started with `env`. */
async function markerHost(env = {}) {
  const display = await startX();
  await startMarker(display);
  return startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display, ...env },
  });
}

async function stopHost(host) {
  host.child.kill('SIGINT');
  await host.exited;
}

async function pointerToPaint(browser) {
  const host = await markerHost();
  try {
    const page = await pointerPage(browser, host, { features: false });
    try {
      const t0 = await page.tab.evaluate(() => [performance.now(), window.__paints]);
      const latencies = await pointerMoves(page, SAMPLES);
      const fps = await page.tab.evaluate(([from, paints]) => ((window.__paints - paints) * 1000) / (performance.now() - from), t0);
      console.log(`pointer move → painted: ${figures(latencies)} moves (goal p99 ≤ 60 ms at 30 fps); picture painted at ${fps.toFixed(1)} fps`);
    } finally {
      await page.context.close();
    }
  } finally {
    await stopHost(host);
  }
}

/** Pointer move → painted with Sharp text, microphone and camera on beside them off, pages taking turns. */
async function pointerWithFeatures(browser) {
  const host = await markerHost({ TAVRIC_SCRIPTED_VIRTUAL_MIC: '1' });
  const BATCHES = 2;
  const got = { off: [], on: [] };
  try {
    for (let batch = 0; batch < BATCHES; batch++) {
      for (const mode of ['off', 'on']) {
        // One controller at a time: each page signs in, measures its share and leaves.
        const page = await pointerPage(browser, host, { features: mode === 'on' });
        try {
          got[mode].push(...(await pointerMoves(page, Math.ceil(SAMPLES / BATCHES), batch * SAMPLES)));
        } finally {
          await page.context.close();
        }
      }
    }
  } finally {
    await stopHost(host);
  }
  const p99 = (xs) => quantile(xs, 0.99);
  console.log(`pointer move → painted, Sharp text, microphone and camera off: ${figures(got.off)} moves`);
  console.log(`pointer move → painted, Sharp text, microphone and camera on:  ${figures(got.on)} moves`);
  console.log(`  p99 on / off: ${(p99(got.on) / p99(got.off)).toFixed(2)}× (goal ≤ 1.1×)`);
}

// Runs in the page before its scripts: after every paint of the picture,
// where the terminal's red cursor is (the mean column of its red pixels over
// the first lines); the time from the key event to the first paint on which
// the cursor has moved on from where it was when the key was armed, which it
// does as the glyph is drawn. (Any paint, even of an unchanged screen, moves a
// lossy picture's pixels a little: the cursor's place does not.)
function watchGlyphs() {
  window.__glyphs = { want: null, latencies: [] };
  const g = window.__glyphs;
  window.__cursorX = () => {
    const c = document.getElementById('screen');
    const w = c.width;
    const d = c.getContext('2d').getImageData(0, 0, w, Math.min(60, c.height)).data;
    let sum = 0;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] > 160 && d[i + 1] < 90 && d[i + 2] < 90) {
        sum += (i / 4) % w;
        n++;
      }
    }
    return n >= 10 ? sum / n : null;
  };
  const moved = () => {
    const x = window.__cursorX();
    return x !== null && g.want.before !== null && x > g.want.before + 3;
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas.id === 'screen' && g.want?.event !== undefined && moved()) {
        g.latencies.push(performance.now() - g.want.event);
        g.want = null;
      }
      return r;
    };
  }
  addEventListener(
    'keydown',
    (e) => {
      if (g.want && g.want.event === undefined) g.want.event = e.timeStamp;
    },
    true,
  );
}

/** Key → glyph right after a sign-in with Enter (no click) beside after a click on the picture. */
async function keysToGlyph(browser) {
  const display = await startX();
  const env = { ...process.env, DISPLAY: display };
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  const rc = join(work, 'bashrc');
  writeFileSync(rc, "PS1='$ '\n");
  // Black on white with a red cursor, which the page finds on the picture.
  const xterm = ['-geometry', '80x20+0+0', '-bg', 'white', '-fg', 'black', '-cr', 'red', '-e', 'bash', '--rcfile', rc, '-i'];
  children.push(spawn('xterm', xterm, { stdio: 'ignore', env }));
  for (let tries = 0; ; tries++) {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env, encoding: 'utf8' }).stdout?.trim();
    if (found) break;
    if (tries > 200) throw new Error('the terminal window never showed');
    await new Promise((r) => setTimeout(r, 50));
  }
  // Without a window manager the keyboard follows the X pointer: it rests on the terminal.
  execFileSync('xdotool', ['mousemove', '100', '100'], { env });
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display },
  });
  const got = { unclicked: [], clicked: [] };
  let typed = 0;
  try {
    // Several sign-ins, each typed into before and after its click.
    for (let round = 0; round < SIGN_INS; round++) {
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
      try {
        await context.addInitScript(watchGlyphs);
        const tab = await context.newPage();
        await tab.goto(`https://localhost:${host.port}/`);
        await tab.waitForSelector('body[data-state="signin"]', HUNG);
        await tab.fill('#password', host.password);
        await tab.press('#password', 'Enter');
        await tab.waitForFunction(
          () => document.body.dataset.state === 'picture' && document.getElementById('panel-role')?.textContent === 'Controller',
          null,
          HUNG,
        );
        // The prompt and its cursor on the picture before the first key.
        await tab.waitForFunction(() => window.__cursorX() !== null, null, HUNG).catch(() => {
          throw new Error("the terminal's red cursor never showed on the picture");
        });
        await tab.waitForTimeout(500);
        const keys = async (n, into) => {
          for (let i = 0; i < n; i++, typed++) {
            const done = await tab.evaluate(() => {
              window.__glyphs.want = { before: window.__cursorX() };
              return window.__glyphs.latencies.length;
            });
            await tab.keyboard.press(String.fromCharCode(97 + (typed % 26)));
            await tab.waitForFunction((n) => window.__glyphs.latencies.length > n, done, HUNG).catch(() => {
              throw new Error(`key ${typed + 1} never showed on the terminal`);
            });
            into.push(await tab.evaluate(() => window.__glyphs.latencies.at(-1)));
          }
        };
        const share = Math.ceil(KEYS / SIGN_INS);
        await keys(share, got.unclicked);
        // A click on the terminal's place in the picture (the X pointer stays on the terminal).
        const box = await tab.locator('#screen').boundingBox();
        const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
        await tab.mouse.click(box.x + (100.5 * box.width) / size[0], box.y + (100.5 * box.height) / size[1]);
        await tab.waitForTimeout(500);
        await keys(share, got.clicked);
      } finally {
        await context.close();
      }
    }
  } finally {
    await stopHost(host);
  }
  const p50 = (xs) => quantile(xs, 0.5);
  console.log(`key → glyph right after sign-in, no click: ${figures(got.unclicked)} keys over ${SIGN_INS} sign-ins`);
  console.log(`key → glyph after a click on the picture:  ${figures(got.clicked)} keys`);
  console.log(`  p50 after sign-in / after a click: ${(p50(got.unclicked) / p50(got.clicked)).toFixed(2)}× (goal ≤ 1.0×)`);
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

const browser = await launchChromium({
  args: ['--autoplay-policy=no-user-gesture-required', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
});
const measured = (name) => values.only === undefined || values.only === name;
try {
  if (measured('pointer')) await pointerToPaint(browser);
  if (measured('features')) await pointerWithFeatures(browser);
  if (measured('keys')) await keysToGlyph(browser);
  if (measured('sound')) await soundOn(browser);
} finally {
  await browser.close();
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
