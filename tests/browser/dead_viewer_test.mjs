// Control does not wait on a dead viewer on a still X desktop (a private Xvfb
// whose solid root never changes, so no picture goes out to show a viewer
// gone), over WebTransport, each viewer in a browser process of its own:
//
//   frozen   A controls and B watches; A's whole browser is stopped (SIGSTOP
//            to its process group: page and transport fall silent together).
//            Once A's liveness lease runs out the host hands control on at
//            once and B's page shows "Controller"; A's browser resumed before
//            the 20 s its transport may stay silent, A comes back watching
//            and B keeps control. The time from the stop to B's control is
//            printed.
//   killed   B's browser is killed (SIGKILL) on the still desktop and, at the
//            same moment, another viewer's on a host serving the moving
//            scripted display; the two sessions end within a few seconds of
//            each other (both times printed), rather than the still one
//            lingering until its transport gives up.
//
// The two hosts run side by side from the start. With
// TAVRIC_HOST_CONTROL_MODE=reference in its environment the same runs against
// the host with every session decided in process.
//
//   node tests/browser/dead_viewer_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromiumServer, lineLog, signIn, startHost } from './host.mjs';
import { startXvfb } from './x_scene.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node dead_viewer_test.mjs <tavric-app>');
  process.exit(2);
}

const REFERENCE = process.env.TAVRIC_HOST_CONTROL_MODE === 'reference';
const WIDTH = 640;
const HEIGHT = 352;
// The host's lines: a session taken, the lease of a silent viewer running out,
// control handed on, the lease renewed, and a session's end.
const OPENED = /web WebTransport connection telemetry armed/;
const LAPSED = /negotiated control liveness expired — holding session in grace/;
const HANDED_ON = /control released \(liveness lapsed\)/;
const RENEWED = /liveness renewed/;
const ENDED = REFERENCE ? /reference session ended/ : /Actor root ending before carrier close/;
// How long a viewer's transport may stay silent before its session ends in
// its grace: A is resumed well within it.
const SILENCE_MS = 20_000;
// How far apart the still and the moving sessions may end.
const END_SPREAD_MS = 5_000;

const work = mkdtempSync(join(tmpdir(), 'tavric-dead-viewer-'));
const cleanups = [];

/** A fresh Xvfb with a solid grey root; resolves with ":N" once it serves. */
async function stillDesktop() {
  const { xvfb, display } = await startXvfb({ width: WIDTH, height: HEIGHT });
  cleanups.push(() => xvfb.kill('SIGKILL'));
  paint(display, '#5a5a5a');
  return display;
}

function paint(display, colour) {
  execFileSync('xsetroot', ['-display', display, '-solid', colour]);
}

/** Page side: whether the picture's middle is within ±4 of the grey `level`. */
function showsGrey(level) {
  const c = document.getElementById('screen');
  if (!c || c.width === 0) return false;
  const p = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
  return [0, 1, 2].every((i) => Math.abs(p[i] - level) <= 4);
}

/** A host with its lines in a `lineLog` (`host.log`), each line stamped with when it came (`host.at`). */
async function logHost(name, env) {
  const log = lineLog();
  const at = [];
  const host = await startHost(appPath, {
    work: join(work, name),
    env: { TAVRIC_WEB_WT: '0', ...env },
    onLine: (line) => {
      at.push(Date.now());
      log.push(line);
    },
  });
  cleanups.push(() => host.child.kill('SIGKILL'));
  return Object.assign(host, { log, at, name });
}

/** Records on the page each role its panel shows, with the wall-clock time it showed. */
function recordRoles() {
  window.__roles = [];
  const watch = () => {
    const role = document.getElementById('panel-role');
    if (!role) return;
    new MutationObserver(() => window.__roles.push([role.textContent, Date.now()])).observe(role, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
}

/**
 * A browser process of its own (its process group the browser's), with one
 * page signed in to `host` that has painted; `session` is the number of the
 * host's session it took.
 */
async function viewer(host, name) {
  const { browser, server } = await launchChromiumServer();
  const pid = server.process().pid;
  cleanups.push(() => {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // gone already
    }
  });
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  assert.equal(group, pid, `${name}'s browser leads a process group of its own`);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  await tab.addInitScript(recordRoles);
  const from = host.log.lines.length;
  await signIn(tab, host);
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
  await host.log.waitFor(OPENED, from);
  const session = host.log.lines.filter((l) => OPENED.test(l)).length;
  return { name, browser, pid, tab, session };
}

/** Waits until `v`'s page shows `role` ("Controller" or "Watching"); resolves with the time it first showed it. */
async function inRole(v, role) {
  await v.tab
    .waitForFunction((want) => document.getElementById('panel-role')?.textContent === want, role, HUNG)
    .catch(async (e) => {
      const shown = await v.tab.evaluate(() => document.getElementById('panel-role')?.textContent).catch(() => null);
      throw new Error(`${v.name} does not show "${role}" (the page says ${JSON.stringify(shown)}): ${e.message}`);
    });
  // The start of the page's last run in `role`.
  const roles = await v.tab.evaluate(() => window.__roles);
  let i = roles.length - 1;
  while (i > 0 && roles[i - 1][0] === role) i--;
  return roles[i]?.[1];
}

/** The line of `host` that says session `n` ended, from line `from` on: its index. */
function sessionEnded(host, n, from) {
  const named = new RegExp(`${ENDED.source}.*\\bsession=${n}\\b`);
  return host.log.waitFor(named, from);
}

function tail(host, from) {
  return `${host.name} host's lines since:\n${host.log.lines.slice(from).join('\n')}`;
}

const started = Date.now();
try {
  const display = await stillDesktop();
  const [still, moving] = await Promise.all([
    logHost('still', { TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display }),
    logHost('moving', {}),
  ]);
  // A first, alone, so that it is in control; B beside it watches. The moving
  // host's viewer meanwhile.
  const [a, watcher] = await Promise.all([
    viewer(still, 'A').then(async (v) => {
      await inRole(v, 'Controller');
      return v;
    }),
    viewer(moving, 'the moving screen\'s viewer'),
  ]);
  const b = await viewer(still, 'B');
  await inRole(b, 'Watching');
  assert.equal(await a.tab.evaluate(() => document.getElementById('panel-role').textContent), 'Controller');

  // frozen: A's browser stops; its lease runs out and B controls.
  let from = still.log.lines.length;
  const frozenAt = Date.now();
  process.kill(-a.pid, 'SIGSTOP');
  const lapsed = await still.log.waitFor(LAPSED, from);
  const handedOn = await still.log.waitFor(HANDED_ON, lapsed);
  const controlAt = await inRole(b, 'Controller');
  const lapsedAt = still.at[lapsed];
  console.log(
    `frozen: A's lease ran out ${lapsedAt - frozenAt} ms after its browser stopped; ` +
      `B in control ${controlAt - frozenAt} ms after it (${controlAt - lapsedAt} ms after the lapse)`,
  );
  console.log(`frozen: the host's line: ${still.log.lines[handedOn]}`);
  assert.ok(controlAt - lapsedAt < 2_000, `B came to control ${controlAt - lapsedAt} ms after A's lease ran out`);
  assert.ok(Date.now() - frozenAt < SILENCE_MS - 4_000, `A was stopped ${Date.now() - frozenAt} ms: too long to come back`);
  assert.deepEqual(still.log.since(ENDED, from), [], tail(still, from));

  // A resumes within its transport's silence: it comes back watching, B keeps control.
  process.kill(-a.pid, 'SIGCONT');
  await still.log.waitFor(RENEWED, handedOn);
  await inRole(a, 'Watching');
  assert.equal(await b.tab.evaluate(() => document.getElementById('panel-role').textContent), 'Controller');
  assert.deepEqual(still.log.since(ENDED, from), [], `A's session ended: ${tail(still, from)}`);
  // Both pictures follow the desktop still.
  paint(display, '#a0a0a0');
  await Promise.all([a, b].map((v) => v.tab.waitForFunction(showsGrey, 0xa0, HUNG)));

  // killed: B's browser on the still desktop and the watcher's on the moving screen, at once.
  from = still.log.lines.length;
  const movingFrom = moving.log.lines.length;
  const killedAt = Date.now();
  process.kill(-b.pid, 'SIGKILL');
  process.kill(-watcher.pid, 'SIGKILL');
  const [stillEnd, movingEnd] = await Promise.all([
    sessionEnded(still, b.session, from),
    sessionEnded(moving, watcher.session, movingFrom),
  ]);
  const stillMs = still.at[stillEnd] - killedAt;
  const movingMs = moving.at[movingEnd] - killedAt;
  console.log(`killed: the session ended ${stillMs} ms after its browser died on the still desktop, ${movingMs} ms on the moving screen`);
  assert.ok(
    Math.abs(stillMs - movingMs) <= END_SPREAD_MS,
    `the still session ended ${stillMs} ms after the kill, the moving one ${movingMs} ms\n${tail(still, from)}`,
  );
  // A, left alone, controls.
  await inRole(a, 'Controller');

  await a.browser.close();
  for (const host of [still, moving]) {
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
  }
  console.log(`dead viewers: ok in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} finally {
  for (const c of cleanups.reverse()) c();
  rmSync(work, { recursive: true, force: true });
}
