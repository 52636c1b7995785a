// Viewers joining a still screen over WebTransport and over the "webrtc" page:
// the scripted display drawn once and then never changed
// (TAVRIC_SCRIPTED_DISPLAY_STILL=1), and first, over WebTransport, a private X
// desktop with a terminal at its prompt (Xvfb and xterm). The capture chain keeps running for the viewers already there (or for a
// departed viewer's session, held until its connection idles out), so no
// capture comes to carry the joining viewer's key: the host must key it from
// the newest image it captured. Each of these paints its first picture within
// 1 s of its session opening, at the worst of a few tries:
//
//   beside      a second viewer joins while a first one watches
//   tab-closed  a viewer signs in within 5 s of the previous viewer's tab closing
//   killed      a viewer signs in within 5 s of the previous viewer's browser being killed
//   resumed     the WebTransport page comes back with its resume token (reloaded)
//
// The second display (the host runs with workspaces on) opened beside the main
// picture paints too. While the screen is still the host stages at most one
// key per join (a viewer's, or the second display's), beside the keys asked
// for on other grounds (a lane's recovery, a viewer's request).
//
// The first viewer's picture does not stutter while others join: on the still
// screen no notice covers it and it keeps its size; on the moving scripted
// display its paints keep coming (besideOnAMovingScreen, on both pages), and
// once those viewers have opened, watched and closed, the host has warned of
// nothing over them.
//
//   node tests/browser/still_join_test.mjs <tavric-app> [--tries N] [--moving]   (CI: 3 tries of each)
//
// `--moving` runs only the moving screen's joins, on both pages.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, startHost } from './host.mjs';
import { firstPicture, longestGap, percentile, viewer } from './join_probe.mjs';
import { startXvfb } from './x_scene.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node still_join_test.mjs <tavric-app>');
  process.exit(2);
}
const FIRST_PICTURE_MS = 1000;
const triesAt = process.argv.indexOf('--tries');
const TRIES = triesAt > 0 ? Number(process.argv[triesAt + 1]) : 3;
if (!Number.isInteger(TRIES) || TRIES < 1) {
  console.error('still_join_test.mjs: --tries takes a whole number of tries, 1 or more');
  process.exit(2);
}
const MOVING_ONLY = process.argv.includes('--moving');
const STEP = 30_000;
// The host's line for each key it stages from its newest image for a joining viewer.
const STAGED = 'pending key staged from retained source image';
// A key asked for on other grounds than a join (a dead viewer's lane whose key
// was never acknowledged, a decode a viewer reported failed, a viewer's own
// request): each may cost a picture of its own.
const RECOVERY =
  /actor physical keyframe armed reason="(?!PrimaryStartup|SubscriberJoin)|force_zc_keyframe why="(client-request|carrier-outage|secondary-sub-lagged|chroma-lagged-resync|pump-start-resume)"/;
// A viewer's lane subscribing to a screen beside the main picture (the second
// display, for the viewer that opened it and for each that joins while it is
// in the workspace): a join of that screen's chain.
const BESIDE_JOIN = /actor physical keyframe armed reason="SubscriberJoin"/;
// What the host says when a viewer's caps come after its lane fixed the session's wire.
const WIRE_LATCHED_EARLY = 'caps changed the multistream advertisement after the wire format was latched';
// The host's line for each viewer session's end.
const ROOT_ENDED = 'Actor root ending before carrier close';
// How long the moving screen's sessions may take to end once their pages
// closed: a page that sends no close ends at the 30 s QUIC idle timeout.
const SESSIONS_END_MS = 45_000;
// The second scripted display of a host with workspaces on.
const SECOND_DISPLAY = { id: 2, width: 320, height: 192 };
// The still X desktop's size.
const X_SIZE = '640x352';

/**
 * Opens the second display beside the main picture from the page's "Screens"
 * panel; resolves with the ms from the request to its tile's first paint.
 * Only the viewer in control opens screens, and a departed one holds control
 * until the host sees it gone: the page asks again, as a person would.
 */
async function openSecond(tab) {
  await tab.click('#btn-streams');
  await tab.waitForSelector('#streams-list li[data-sid="0"]', { timeout: STEP });
  await tab.selectOption('#add-kind', 'display');
  await tab.fill('#add-id', String(SECOND_DISPLAY.id));
  await tab.selectOption('#add-into', 'new');
  const until = Date.now() + STEP;
  for (;;) {
    await tab.evaluate(() => {
      document.getElementById('streams-message').dataset.kind = '';
    });
    const asked = Date.now();
    await tab.click('#streams-add button[type="submit"]');
    const outcome = await tab.waitForFunction(
      ([w, h]) => {
        const note = document.getElementById('streams-message');
        if (note.dataset.kind === 'error' && /in control/.test(note.textContent)) return 'not in control';
        const tile = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width === w && c.height === h);
        return tile ? 'painting' : false;
      },
      [SECOND_DISPLAY.width, SECOND_DISPLAY.height],
      { timeout: Math.max(1, until - Date.now()) },
    );
    if ((await outcome.jsonValue()) === 'painting') return Date.now() - asked;
    assert.ok(Date.now() < until, 'the page came to be in control to open the second display');
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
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

async function run(host, browser, rtc, { workspaces = true, where = '' } = {}) {
  const page = `${where}${rtc ? 'webrtc' : 'WebTransport'}`;
  const times = { beside: [], 'tab-closed': [], killed: [], ...(rtc ? {} : { resumed: [] }) };
  const staged0 = host.staged;
  const recoveries0 = host.recoveries;
  const besideJoins0 = host.besideJoins;

  // beside: a first viewer watches, a second joins. The first viewer's
  // picture stays as it was: no notice over it, no other size.
  const first = await viewer(browser, host, rtc);
  await first.tab.evaluate(watchStatus);
  const size = await first.tab.evaluate(canvasSize);
  let joins = 1; // the first viewer's own start-up key
  for (let i = 0; i < TRIES; i++) {
    const second = await viewer(browser, host, rtc);
    joins++;
    times.beside.push(second.firstMs);
    await second.context.close();
  }
  const shown = await first.tab.evaluate(() => window.__statusShown);
  assert.deepEqual(shown, [], `${page}: the first viewer's picture was covered while others joined`);
  assert.deepEqual(await first.tab.evaluate(canvasSize), size, `${page}: the first viewer's picture kept its size`);

  // The second display, opened beside the main picture of a still screen by
  // the viewer in control.
  if (workspaces) {
    const secondMs = await openSecond(first.tab);
    console.log(`${page}: the second display painted ${secondMs} ms after it was asked for`);
    // Its chain starts for it (a stream and an encoder of its own): a generous bound.
    assert.ok(secondMs < 2 * FIRST_PICTURE_MS, `${page}: the second display painted ${secondMs} ms after it was asked for`);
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
  // resumed: the page comes back with its resume token (a reload keeps it).
  if (!rtc) {
    for (let i = 0; i < TRIES; i++) {
      await previous.tab.reload();
      joins++;
      times.resumed.push(await firstPicture(previous.tab, host));
    }
  }

  await previous.context.close();

  for (const [kind, list] of Object.entries(times)) {
    console.log(`${page} ${kind}: first pictures ${list.map((t) => t.toFixed(0)).join(', ')} ms`);
    assert.ok(worst(list) < FIRST_PICTURE_MS, `${page} ${kind}: a viewer painted ${worst(list).toFixed(0)} ms after opening`);
  }
  const all = Object.values(times).flat();
  console.log(
    `${page}: join to first picture p50 ${percentile(all, 50).toFixed(0)} ms, ` +
      `p99 ${percentile(all, 99).toFixed(0)} ms over ${all.length} joins`,
  );
  const staged = host.staged - staged0;
  const recoveries = host.recoveries - recoveries0;
  joins += host.besideJoins - besideJoins0;
  console.log(`${page}: ${staged} keys from the newest image for ${joins} joins and ${recoveries} recoveries`);
  assert.ok(
    staged <= joins + recoveries,
    `${page}: ${staged} pictures encoded on a still screen for ${joins} joins; the host's key lines:\n${host.keyLines.join('\n')}`,
  );
}

/** Records, in `window.__statusShown`, each notice the page shows over its picture from now on. */
function watchStatus() {
  window.__statusShown = [];
  const text = document.getElementById('status-text');
  new MutationObserver(() => {
    if (text.textContent !== '') window.__statusShown.push(text.textContent);
  }).observe(text, { childList: true, characterData: true, subtree: true });
}

function canvasSize() {
  const c = document.getElementById('screen');
  return [c.width, c.height];
}

/**
 * On a moving screen (the scripted display's bar, 30 pictures a second; the
 * multistream wire, as a release serves it, whose frame streams hold the
 * deltas after a key until the viewer has it), the
 * first viewer's picture keeps moving while others join: its longest time
 * without a paint from each join's start to 0.5 s after the joining viewer's
 * first picture stays within twice its longest over as long a time with
 * nobody joining, and within 250 ms where that is shorter. When every one of
 * those sessions has ended, the host has logged nothing at warning level
 * since it served.
 */
async function besideOnAMovingScreen(host, browser, rtc) {
  const page = `moving screen, ${rtc ? 'webrtc' : 'WebTransport'}`;
  // What the host warned of at its start is the start's (the release check's flags) and not the sessions'.
  const startWarnings = host.warnings.length;
  const first = await viewer(browser, host, rtc);
  const now = () => first.tab.evaluate(() => performance.now());
  const windows = [];
  for (let i = 0; i < TRIES; i++) {
    const from = await now();
    const second = await viewer(browser, host, rtc);
    await new Promise((resolve) => setTimeout(resolve, 500));
    windows.push([from, await now()]);
    await second.context.close();
  }
  const span = windows.reduce((sum, [from, to]) => sum + (to - from), 0);
  const quietFrom = await now();
  await new Promise((resolve) => setTimeout(resolve, span));
  const quietTo = await now();
  const paints = await first.tab.evaluate(() => window.__marks.paints);
  await first.context.close();
  const joining = Math.max(...windows.map(([from, to]) => longestGap(paints, from, to)));
  const quiet = longestGap(paints, quietFrom, quietTo);
  console.log(
    `${page}: the first viewer's longest time without a picture ${joining.toFixed(0)} ms while ` +
      `${TRIES} others joined, ${quiet.toFixed(0)} ms while nobody did`,
  );
  const bound = Math.max(250, 2 * quiet);
  assert.ok(joining <= bound, `${page}: the first viewer's picture stood still ${joining.toFixed(0)} ms while another joined`);
  // Every session's root has ended (its close, or at worst the 30 s idle
  // timeout of a page that sent none) before the host's lines are judged.
  const sessions = TRIES + 1;
  const until = Date.now() + SESSIONS_END_MS;
  while (host.rootsEnded < sessions && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(host.rootsEnded >= sessions, `${page}: ${host.rootsEnded} of ${sessions} sessions ended`);
  // Viewers that open, watch and close as people do leave nothing to warn of.
  const warned = host.warnings.slice(startWarnings);
  // A joining viewer's lane waits for its caps before it fixes its wire.
  assert.ok(!warned.some((w) => w.includes(WIRE_LATCHED_EARLY)), `${page}: a joining viewer's wire was fixed before its caps came`);
  assert.deepEqual(warned, [], `${page}: the host warned over ordinary sessions`);
}

function lanAddress() {
  for (const list of Object.values(networkInterfaces()))
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  return null;
}

// Each page on a host of its own: the sessions a killed browser leaves behind
// end on their own clock (a QUIC idle timeout), not inside another page's count.
async function onOwnHost(browser, rtc, { x11, moving } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'tavric-still-join-'));
  // The host's lines about keys, the newest 200, for a failure to show.
  const counts = { staged: 0, recoveries: 0, besideJoins: 0, rootsEnded: 0, keyLines: [] };
  const host = await startHost(appPath, {
    work,
    env: {
      TAVRIC_WEB_WT: '0',
      TAVRIC_ICE_STUN: '',
      ...(x11
        ? { TAVRIC_X11_DISPLAY: x11.display, TAVRIC_SCRIPTED_DISPLAY: X_SIZE }
        : moving
          ? { TAVRIC_MULTISTREAM: '1' }
          : { TAVRIC_MULTISTREAM: '1', TAVRIC_SCRIPTED_DISPLAY_STILL: '1' }),
    },
    onLine: (line) => {
      if (line.includes(STAGED)) counts.staged++;
      if (RECOVERY.test(line)) counts.recoveries++;
      if (BESIDE_JOIN.test(line)) counts.besideJoins++;
      if (line.includes(ROOT_ENDED)) counts.rootsEnded++;
      if (/keyframe|key staged|retired before submit|stash|resubmitted/.test(line)) {
        counts.keyLines.push(line);
        if (counts.keyLines.length > 200) counts.keyLines.shift();
      }
    },
    keepLog: false,
  });
  Object.defineProperty(host, 'staged', { get: () => counts.staged });
  Object.defineProperty(host, 'recoveries', { get: () => counts.recoveries });
  Object.defineProperty(host, 'besideJoins', { get: () => counts.besideJoins });
  Object.defineProperty(host, 'rootsEnded', { get: () => counts.rootsEnded });
  host.keyLines = counts.keyLines;
  try {
    if (moving) await besideOnAMovingScreen(host, browser, rtc);
    else await run(host, browser, rtc, { workspaces: !x11, where: x11 ? 'X desktop, ' : '' });
  } finally {
    host.child.kill('SIGINT');
    const end = await host.exited;
    rmSync(work, { recursive: true, force: true });
    assert.deepEqual(end, { code: 0, signal: null }, host.out);
  }
}

/**
 * A private X desktop as a new user's looks: a terminal at its prompt on a
 * fresh Xvfb, drawn once and then still (no cursor blink).
 */
async function stillXDesktop() {
  const [width, height] = X_SIZE.split('x').map(Number);
  const { xvfb, display } = await startXvfb({ width, height });
  const term = spawn('xterm', ['-display', display, '-geometry', '80x24+0+0', '+bc', '-e', 'sh'], {
    stdio: 'ignore',
    env: { ...process.env, PS1: '$ ' },
  });
  return {
    display,
    stop() {
      term.kill('SIGTERM');
      xvfb.kill('SIGTERM');
    },
  };
}

const browser = await launchChromium();
const started = Date.now();
try {
  // The X desktop first, as the fault was found (WebTransport only: the
  // pages take the same path).
  if (!MOVING_ONLY) {
    const x11 = await stillXDesktop();
    try {
      await onOwnHost(browser, false, { x11 });
    } finally {
      x11.stop();
    }
    await onOwnHost(browser, false);
  }
  await onOwnHost(browser, false, { moving: true });
  if (lanAddress()) {
    if (!MOVING_ONLY) await onOwnHost(browser, true);
    await onOwnHost(browser, true, { moving: true });
  } else console.log('webrtc: skipped (no IPv4 address that is not loopback)');
  console.log(`still joins: ok in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} finally {
  await browser.close();
}
