// Viewers joining a still screen (TAVRIC_SCRIPTED_DISPLAY_STILL=1: the picture
// is drawn once, then nothing changes) over WebTransport and over the "webrtc"
// page. The capture chain keeps running for the viewers already there (or for a
// departed viewer's session, held until its connection idles out), so no
// capture comes to carry the joining viewer's key: the host must key it from
// the newest image it captured. Each of these paints its first picture within
// 1 s of its session opening, at the worst of a few tries:
//
//   beside      a second viewer joins while a first one watches
//   tab-closed  a viewer signs in within 5 s of the previous viewer's tab closing
//   killed      a viewer signs in within 5 s of the previous viewer's browser being killed
//
// and while the screen is still the host encodes at most one picture per join.
//
//   node tests/browser/still_join_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node still_join_test.mjs <tavric-app>');
  process.exit(2);
}
const FIRST_PICTURE_MS = 1000;
const TRIES = 3;
const STEP = 30_000;
// The host's line for each key it stages from its newest image for a joining viewer.
const STAGED = 'pending key staged from retained source image';

/** Marks the session opened when the "webrtc" page makes its peer connection. */
function instrumentRtc() {
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      window.__marks.opened ??= performance.now();
    }
  };
}

/** A signed-in viewer page in a fresh context of `browser`; resolves with the time from session open to first paint. */
async function viewer(browser, host, rtc) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  if (rtc) await tab.addInitScript(instrumentRtc);
  await tab.goto(`https://localhost:${host.port}/${rtc ? 'webrtc' : ''}`);
  await tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, { timeout: STEP });
  const m = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
  return { context, tab, firstMs: m.painted - m.opened };
}

/** The pids of this process's Chromium children (their browser processes). */
function chromiumChildren() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid) pids.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

/** A browser of its own whose process the test can kill, with its pid. */
async function killableBrowser() {
  const before = new Set(chromiumChildren());
  const browser = await launchChromium();
  const pid = chromiumChildren().find((p) => !before.has(p));
  assert.ok(pid, 'the launched browser has a process of its own');
  return { browser, pid };
}

function worst(times) {
  return Math.max(...times);
}

async function run(host, browser, rtc) {
  const page = rtc ? 'webrtc' : 'WebTransport';
  const times = { beside: [], 'tab-closed': [], killed: [] };
  const staged0 = host.staged;

  // beside: a first viewer watches, a second joins.
  const first = await viewer(browser, host, rtc);
  let joins = 1; // the first viewer's own, on a chain still running for the page before
  for (let i = 0; i < TRIES; i++) {
    const second = await viewer(browser, host, rtc);
    joins++;
    times.beside.push(second.firstMs);
    await second.context.close();
  }

  // tab-closed: the watching viewer's tab goes and the next signs in at once.
  let previous = first;
  for (let i = 0; i < TRIES; i++) {
    await previous.tab.close();
    const closedAt = Date.now();
    await previous.context.close();
    const next = await viewer(browser, host, rtc);
    joins++;
    assert.ok(Date.now() - closedAt - next.firstMs < 5000, 'signed in within 5 s of the tab closing');
    times['tab-closed'].push(next.firstMs);
    previous = next;
  }

  // killed: the watching viewer's browser is killed and the next signs in at once.
  for (let i = 0; i < TRIES; i++) {
    const own = await killableBrowser();
    const doomed = await viewer(own.browser, host, rtc);
    joins++;
    await previous.context.close();
    process.kill(own.pid, 'SIGKILL');
    const next = await viewer(browser, host, rtc);
    joins++;
    times.killed.push(next.firstMs);
    void doomed;
    await own.browser.close().catch(() => {});
    previous = next;
  }
  await previous.context.close();

  for (const [kind, list] of Object.entries(times)) {
    console.log(`${page} ${kind}: first pictures ${list.map((t) => t.toFixed(0)).join(', ')} ms`);
    assert.ok(worst(list) < FIRST_PICTURE_MS, `${page} ${kind}: a viewer painted ${worst(list).toFixed(0)} ms after opening`);
  }
  const staged = host.staged - staged0;
  console.log(`${page}: ${staged} keys from the newest image for ${joins} joins`);
  assert.ok(staged <= joins, `${page}: ${staged} pictures encoded on a still screen for ${joins} joins`);
}

function lanAddress() {
  for (const list of Object.values(networkInterfaces()))
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  return null;
}

// Each page on a host of its own: the sessions a killed browser leaves behind
// end on their own clock (a QUIC idle timeout), not inside another page's count.
async function onOwnHost(browser, rtc) {
  const work = mkdtempSync(join(tmpdir(), 'tavric-still-join-'));
  const counts = { staged: 0 };
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY_STILL: '1' },
    onLine: (line) => {
      if (line.includes(STAGED)) counts.staged++;
    },
    keepLog: false,
  });
  Object.defineProperty(host, 'staged', { get: () => counts.staged });
  try {
    await run(host, browser, rtc);
  } finally {
    host.child.kill('SIGINT');
    const end = await host.exited;
    rmSync(work, { recursive: true, force: true });
    assert.deepEqual(end, { code: 0, signal: null }, host.out);
  }
}

const browser = await launchChromium();
const started = Date.now();
try {
  await onOwnHost(browser, false);
  if (lanAddress()) await onOwnHost(browser, true);
  else console.log('webrtc: skipped (no IPv4 address that is not loopback)');
  console.log(`still joins: ok in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} finally {
  await browser.close();
}
