// Pointer move → painted on a real X desktop with Sharp text, the microphone and the camera on, side by side with all
// three off, in one run against one tavric-app (the release profile's switches, the scripted Mac's virtual
// microphone present). The stand-in screen of tests/browser/testdata/pointer_marker.c draws a white square where the
// X pointer is; the page, as the controller, moves its mouse, and the time runs from the browser's pointer event to
// the first paint of the page's picture that shows the square there (as tests/browser/speed_bench.mjs measures it).
// Each round signs a fresh page in, one way then the other (the order alternating round by round): "on" has Sharp
// text remembered on (the statistics say 4:4:4 before it measures) and Chromium's fake microphone and camera sent;
// "off" has none of them. Prints p50 and p99 of each and their ratio beside the goal (p99 on ≤ 1.1× off). A
// benchmark: it checks nothing.
//
//   node bench/x11_desktop/pointer_devices.mjs build/release/tavric-app/tavric-app [rounds] [moves a round]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { HUNG, launchChromium, signIn, startHost } from '../../tests/browser/host.mjs';

const app = process.argv[2];
if (!app) {
  console.error('usage: node bench/x11_desktop/pointer_devices.mjs <tavric-app> [rounds] [moves a round]');
  process.exit(2);
}
const ROUNDS = Number(process.argv[3] ?? 4);
const MOVES = Number(process.argv[4] ?? 50);
// The viewer page: '' (WebTransport) or 'webrtc' (data channels).
const PAGE = process.env.POINTER_DEVICES_PAGE ?? '';
const WIDTH = 1280;
const HEIGHT = 720;
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'tavric-pointer-devices-'));
const children = [];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function cleanup() {
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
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

function startMarker(display) {
  const program = join(work, 'pointer_marker');
  execFileSync('cc', ['-O2', '-o', program, join(here, '../../tests/browser/testdata/pointer_marker.c'), '-lX11']);
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  children.push(child);
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => l === 'ready' && resolve());
    child.once('exit', (code) => reject(new Error(`pointer_marker exited with ${code}`)));
  });
}

// Page side, before its scripts: after every paint of the picture, looks for the white square where the bench
// expects it and notes the time from the pointer event that put it there.
function watchPaints({ sharp }) {
  if (sharp) localStorage.setItem('tavric.sharpText', 'on');
  else localStorage.removeItem('tavric.sharpText');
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
  const note = (e) => {
    if (window.__want && window.__want.event === undefined) window.__want.event = e.timeStamp;
  };
  addEventListener('pointerrawupdate', note, true);
  addEventListener('pointermove', note, true);
}

/** `tab.waitForFunction`, failing with what it waited for. */
async function waitIn(tab, what, fn, arg) {
  try {
    return await tab.waitForFunction(fn, arg, HUNG);
  } catch (e) {
    throw new Error(`${what}: ${e.message.split('\n')[0]}; the statistics: ${await tab.textContent('#stats').catch(() => '')}`);
  }
}

/** One round of one way: a fresh page, the devices as asked, then `MOVES` moves. */
async function round(browser, host, on) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1600, height: 1000 }, permissions: ['microphone', 'camera'] });
  try {
    await context.addInitScript(watchPaints, { sharp: on });
    const tab = await context.newPage();
    await signIn(tab, host, HUNG, PAGE);
    await waitIn(tab, 'the controller role', () => document.getElementById('panel-role')?.textContent === 'Controller');
    await waitIn(tab, 'a first picture', () => window.__paints > 0);
    await tab.click('#btn-stats');
    if (on) {
      // A still screen may hold its chroma key back until the picture changes: the pointer moves until 4:4:4.
      const box0 = await tab.locator('#screen').boundingBox();
      const sharpNow = () => tab.evaluate(() => /^4:4:4$/m.test(document.getElementById('stats')?.textContent ?? ''));
      for (let i = 0; !(await sharpNow()); i++) {
        if (i > 300) throw new Error(`4:4:4 never came: ${await tab.textContent('#stats')}`);
        await tab.mouse.move(box0.x + box0.width / 2 + (i % 2 ? 30 : -30), box0.y + box0.height / 2);
        await pause(200);
      }
      await tab.click('#btn-panel');
      await tab.click('#btn-mic');
      await tab.click('#btn-camera');
      await waitIn(tab, 'the microphone and camera sent', () => document.getElementById('uplink-live')?.textContent === '● Mic · Camera');
      await tab.click('#btn-panel');
    }
    const box = await tab.locator('#screen').boundingBox();
    const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    const page = (x, y) => [box.x + ((x + 0.5) * box.width) / size[0], box.y + ((y + 0.5) * box.height) / size[1]];
    await tab.mouse.click(...page(size[0] / 2, size[1] / 2));
    await pause(500);
    const times = [];
    for (let i = 0; i < MOVES; i++) {
      const x = Math.round(i % 2 ? size[0] * 0.25 : size[0] * 0.75) + ((i * 7) % 40) - 20;
      const y = Math.round(size[1] * (0.2 + (0.6 * ((i * 37) % 100)) / 100));
      const done = await tab.evaluate(([x, y]) => {
        window.__want = { x, y };
        return window.__latencies.length;
      }, [x, y]);
      await tab.mouse.move(...page(x, y));
      await waitIn(tab, `move ${i} (${on ? 'on' : 'off'}) painted`, (n) => window.__latencies.length > n, done);
      times.push(await tab.evaluate(() => window.__latencies.at(-1)));
    }
    const stats = await tab.textContent('#stats');
    if (on && !/^4:4:4$/m.test(stats ?? '')) console.log('# this round lost 4:4:4 on the way');
    return times;
  } finally {
    await context.close();
    await pause(1500);
  }
}

try {
  const display = await startXvfb();
  await startMarker(display);
  const host = await startHost(app, {
    work,
    keepLog: false,
    release: true,
    settings: { page_port: 0 },
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display, TAVRIC_SCRIPTED_VIRTUAL_MIC: '1' },
  });
  children.push(host.child);
  const browser = await launchChromium({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  const at = { on: [], off: [] };
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? [false, true] : [true, false];
    for (const on of order) (on ? at.on : at.off).push(...(await round(browser, host, on)));
  }
  await browser.close();
  host.child.kill('SIGINT');
  await host.exited;
  const show = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return { p50: percentile(s, 50), p99: percentile(s, 99), n: s.length };
  };
  const on = show(at.on);
  const off = show(at.off);
  console.log(`${WIDTH}x${HEIGHT} pointer marker, ${ROUNDS} rounds of ${MOVES} moves each way, through ${PAGE === 'webrtc' ? 'data channels' : 'WebTransport'}`);
  console.log(`pointer → painted, Sharp text, mic and camera on: p50 ${on.p50.toFixed(1)} ms, p99 ${on.p99.toFixed(1)} ms over ${on.n}`);
  console.log(`pointer → painted, all off:                       p50 ${off.p50.toFixed(1)} ms, p99 ${off.p99.toFixed(1)} ms over ${off.n}`);
  console.log(`on / off: p99 ${(on.p99 / off.p99).toFixed(2)} (goal ≤ 1.10), p50 ${(on.p50 / off.p50).toFixed(2)}`);
} finally {
  cleanup();
}
