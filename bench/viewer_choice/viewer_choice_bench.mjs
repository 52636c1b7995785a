// The one viewer page against itself, in one run of tavric-app started with
// the release profile's switch values: what choosing a transport costs, and
// what the XR scene costs a pointer. A benchmark: it prints figures and their
// ratios beside the goals and checks nothing.
//
// - First picture: from the click on "Sign in" to the page's first picture
//   (its body's data-state turning "picture"), each round on a fresh browser
//   context, the addresses interleaved round by round (each round in a
//   rotated order):
//     "/"                   the page chooses (WebTransport here);
//     "/?transport=wt"      the same transport forced;
//     "/", no WebTransport  deleted by an init script, as a browser without
//                           it: the page chooses native RTP;
//     "/?transport=dc"      a cold start on data channels.
//   Medians; goals: chosen ≤ 1.05× forced, WebTransport blocked ≤ 1.5× data
//   channels.
// - Pointer move → painted: the host serves a private Xvfb screen on which a
//   stand-in (tests/browser/testdata/pointer_marker.c) draws a white square
//   where the X pointer is. The page, as the controller, moves its mouse to a
//   new place on the picture; the time runs from the browser's pointer event
//   to the first paint that shows the square there: on "/" the stage canvas's
//   2D paint, on "xr.html" the scene's WebGL draw of the quad (read back from
//   the scene at that point of the quad); for "xr.html" also the time to its
//   stage canvas under the scene. The two pages take turns, a block of
//   moves each per round. p50/p99; goal: XR p99 ≤ 1.1× the flat page's.
//
//   node bench/viewer_choice/viewer_choice_bench.mjs <tavric-app> [--rounds 8] [--samples 50]
//
// Build tavric-app with the release preset (cmake --preset release; only the
// tavric-app target) for figures that mean something.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { HUNG, launchChromium, startHost } = await import(join(repo, 'tests/browser/host.mjs'));

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    rounds: { type: 'string', default: '8' },
    samples: { type: 'string', default: '50' },
    only: { type: 'string' },
  },
});
const appPath = positionals[0] && resolve(positionals[0]);
if (!appPath) {
  console.error('usage: node viewer_choice_bench.mjs <tavric-app> [--rounds N] [--samples N] [--only picture|pointer]');
  process.exit(2);
}
const ROUNDS = Number(values.rounds);
const SAMPLES = Number(values.samples);
const WIDTH = 640;
const HEIGHT = 352;

const work = mkdtempSync(join(tmpdir(), 'tavric-viewer-choice-bench-'));
const children = [];

function quantile(xs, q) {
  const sorted = [...xs].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(sorted.length * q) - 1))];
}
const goal = (ratio, limit) => `${ratio.toFixed(3)}× (goal ≤ ${limit}×: ${ratio <= limit ? 'met' : 'missed'})`;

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

function startMarker(display) {
  const program = join(work, 'pointer_marker');
  execFileSync('cc', ['-O2', '-o', program, join(repo, 'tests/browser/testdata/pointer_marker.c'), '-lX11']);
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  children.push(child);
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => l === 'ready' && resolve());
    child.once('exit', (code) => reject(new Error(`pointer_marker exited with ${code}`)));
  });
}

// --- first picture ---------------------------------------------------------

// Runs in the page before its scripts: the click on "Sign in" and the first "picture" state.
function watchFirstPicture() {
  window.__first = { click: null, picture: null };
  addEventListener(
    'click',
    (e) => {
      if (e.target?.id === 'signin-submit' && window.__first.click === null) window.__first.click = e.timeStamp;
    },
    true,
  );
  new MutationObserver(() => {
    if (window.__first.picture === null && document.body?.dataset.state === 'picture') window.__first.picture = performance.now();
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
}

const noWebTransport = () => {
  delete window.WebTransport;
};

const STARTS = [
  { name: 'chosen', path: '/', want: 'wt' },
  { name: 'forced wt', path: '/?transport=wt', want: 'wt' },
  { name: 'wt blocked', path: '/', init: noWebTransport, want: 'native' },
  { name: 'forced dc', path: '/?transport=dc', want: 'dc' },
];

async function firstPicture(browser, host, row) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(watchFirstPicture);
    if (row.init) await context.addInitScript(row.init);
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${host.port}${row.path}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    await tab.waitForSelector('body[data-state="picture"]', HUNG);
    const { first, transport } = await tab.evaluate(() => ({ first: window.__first, transport: window.TavricChoice?.transport }));
    return { ms: first.picture - first.click, transport };
  } finally {
    await context.close();
    // The host lets the closed viewer's session go before the next one comes.
    await new Promise((r) => setTimeout(r, 1000));
  }
}

async function firstPictures(browser, host) {
  const times = new Map(STARTS.map((r) => [r.name, []]));
  const strays = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < STARTS.length; i++) {
      const row = STARTS[(i + round) % STARTS.length];
      const r = await firstPicture(browser, host, row);
      if (r.transport !== row.want) strays.push(`${row.name} settled on ${r.transport} (round ${round})`);
      else times.get(row.name).push(r.ms);
    }
  }
  const median = (name) => quantile(times.get(name), 0.5);
  console.log(`first picture after "Sign in", medians over ${ROUNDS} interleaved rounds:`);
  for (const row of STARTS) {
    const xs = times.get(row.name);
    console.log(
      `  ${row.name.padEnd(11)} ${row.path.padEnd(15)} → ${row.want.padEnd(6)} median ${median(row.name).toFixed(1)} ms` +
        ` (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}, n ${xs.length})`,
    );
  }
  for (const s of strays) console.log(`  not counted: ${s}`);
  console.log(`  chosen / forced WebTransport: ${goal(median('chosen') / median('forced wt'), 1.05)}`);
  console.log(`  WebTransport blocked / cold data channels: ${goal(median('wt blocked') / median('forced dc'), 1.5)}`);
}

// --- pointer → painted -----------------------------------------------------

// Runs in the page before its scripts. `xr`: the paint that counts is the
// scene's draw of the quad, read back at the quad's (u, v); else the stage
// canvas's 2D paint, read at the picture's (x, y).
function watchPointer(xr) {
  window.__paints = 0;
  window.__latencies = [];
  window.__want = null;
  const seen = (p) => p && p[0] > 200 && p[1] > 200 && p[2] > 200;
  // On the XR page also when the stage canvas under the scene first showed the square.
  window.__staged = [];
  const hit = () => {
    window.__latencies.push(performance.now() - window.__want.event);
    if (xr) window.__staged.push((window.__want.staged ?? NaN) - window.__want.event);
    window.__want = null;
  };
  const check2d = (g) => {
    if (!xr) window.__paints++;
    const want = window.__want;
    if (!want || want.event === undefined || !seen(g.getImageData(want.x, want.y, 1, 1).data)) return;
    if (!xr) hit();
    else want.staged ??= performance.now();
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas.id === 'screen') check2d(this);
      return r;
    };
  }
  if (xr) {
    const isQuad = new WeakMap();
    let program = null;
    const use = WebGLRenderingContext.prototype.useProgram;
    WebGLRenderingContext.prototype.useProgram = function (p) {
      program = p;
      return use.call(this, p);
    };
    const draw = WebGLRenderingContext.prototype.drawArrays;
    WebGLRenderingContext.prototype.drawArrays = function (...args) {
      const r = draw.apply(this, args);
      if (this.canvas.id !== 'xr-view' || !program) return r;
      if (!isQuad.has(program)) isQuad.set(program, this.getUniformLocation(program, 'pic') !== null);
      if (!isQuad.get(program)) return r;
      window.__paints++;
      const want = window.__want;
      if (want && want.event !== undefined && seen(window.TavricXr.probe(want.u, want.v))) hit();
      return r;
    };
  }
  const note = (e) => {
    if (window.__want && window.__want.event === undefined) window.__want.event = e.timeStamp;
  };
  addEventListener('pointerrawupdate', note, true);
  addEventListener('pointermove', note, true);
}

async function pointerBlock(browser, host, xr, latencies, rates, staged) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(watchPointer, xr);
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${host.port}/${xr ? 'xr.html' : ''}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    await tab.waitForFunction(() => window.__paints > 0, null, HUNG);
    const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    const box = xr ? null : await tab.locator('#screen').boundingBox();
    // Where the picture's pixel (x, y) is on the page.
    const place = async (x, y) => {
      if (!xr) return [box.x + ((x + 0.5) * box.width) / size[0], box.y + ((y + 0.5) * box.height) / size[1]];
      const p = await tab.evaluate(([u, v]) => window.TavricXr.at(u, v), [(x + 0.5) / size[0], (y + 0.5) / size[1]]);
      return [p.x, p.y];
    };
    // A click first, as a person's first touch of the picture.
    await tab.mouse.click(...(await place(size[0] / 2, size[1] / 2)));
    const t0 = await tab.evaluate(() => [performance.now(), window.__paints]);
    for (let i = 0; i < SAMPLES; i++) {
      // Far from the last place, so the square is new there.
      const x = Math.round(i % 2 ? size[0] * 0.25 : size[0] * 0.75) + ((i * 7) % 40) - 20;
      const y = Math.round(size[1] * (0.2 + (0.6 * ((i * 37) % 100)) / 100));
      const to = await place(x, y);
      const done = await tab.evaluate(
        ([x, y, u, v]) => {
          window.__want = { x, y, u, v };
          return window.__latencies.length;
        },
        [x, y, (x + 0.5) / size[0], (y + 0.5) / size[1]],
      );
      await tab.mouse.move(...to);
      await tab.waitForFunction((n) => window.__latencies.length > n, done, { timeout: 10_000 }).catch(async () => {
        const seen = await tab.evaluate(() => ({ paints: window.__paints, want: window.__want, xr: window.TavricXr?.frames }));
        throw new Error(`${xr ? 'xr.html' : '"/"'}: move ${i} to (${x}, ${y}) never painted: ${JSON.stringify(seen)}`);
      });
    }
    const [xs, rate, stage] = await tab.evaluate(
      ([from, paints]) => [window.__latencies, ((window.__paints - paints) * 1000) / (performance.now() - from), window.__staged],
      t0,
    );
    latencies.push(...xs);
    staged.push(...stage.filter((x) => Number.isFinite(x)));
    rates.push(rate);
  } finally {
    await context.close();
    await new Promise((r) => setTimeout(r, 1000));
  }
}

async function pointerToPaint(browser, host) {
  const flat = [];
  const xr = [];
  const rates = { flat: [], xr: [] };
  const staged = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const isXr of round % 2 ? [true, false] : [false, true]) {
      await pointerBlock(browser, host, isXr, isXr ? xr : flat, isXr ? rates.xr : rates.flat, staged);
    }
  }
  // Paints a second: the flat page paints when the picture changes, and the scene draws the quad as each picture is painted.
  const line = (name, xs, rate) =>
    `  ${name.padEnd(8)} p50 ${quantile(xs, 0.5).toFixed(1)} ms, p99 ${quantile(xs, 0.99).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms` +
    ` over ${xs.length}; painted ${quantile(rate, 0.5).toFixed(1)} a second`;
  console.log(`pointer move → painted, ${ROUNDS} interleaved rounds of ${SAMPLES} moves a page:`);
  console.log(line('"/"', flat, rates.flat));
  console.log(line('xr.html', xr, rates.xr));
  if (staged.length) {
    console.log(`  of which, on xr.html, to the stage canvas under the scene: p50 ${quantile(staged, 0.5).toFixed(1)} ms, p99 ${quantile(staged, 0.99).toFixed(1)} ms`);
  }
  console.log(`  XR / flat p99: ${goal(quantile(xr, 0.99) / quantile(flat, 0.99), 1.1)}; p50 ${(quantile(xr, 0.5) / quantile(flat, 0.5)).toFixed(3)}×`);
}

const display = await startXvfb();
await startMarker(display);
const browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
const host = await startHost(appPath, {
  work,
  release: true,
  keepLog: false,
  env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display },
});
try {
  if (values.only !== 'pointer') await firstPictures(browser, host);
  if (values.only !== 'picture') await pointerToPaint(browser, host);
} finally {
  host.child.kill('SIGINT');
  await host.exited;
  await browser.close();
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
