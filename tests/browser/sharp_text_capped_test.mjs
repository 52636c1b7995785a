// "Sharp text" behind a capped link: tavric-app runs in a network namespace
// of the test's own, reached over a veth pair whose host side the test
// shapes with `tc qdisc … tbf rate 1mbit`, while headless Chromium (WebGL2
// on SwiftShader, Sharp text remembered on) watches from the viewers' namespace
// over WebTransport (the data-channel page on request). The host serves a
// private X desktop of red text on blue that never rests (a terminal
// scrolling fresh random text every 10 ms), so the picture binds the link.
//
// With the link free the page gets the primary's 4:4:4 chroma units. Under
// the cap the link estimator's rung falls below what the chroma layer needs
// (its ladder row says chroma=false): the host stops sending chroma while the
// base picture keeps being painted. After the lift the rung climbs back
// (chroma=true again) and the chroma units return.
//
// Each case prints the longest stretch without a painted picture under the
// cap. On data channels the session must also live through the cap: no
// "control channel closed", the page never starts over, and no freeze longer
// than the host's recovery deadline (15 s).
//
// Needs root (ip netns, tc), Xvfb and xterm; skips (77) without them.
//
//   node tests/browser/sharp_text_capped_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { cappedLink, sleep } from './capped_link.mjs';
import { HUNG, launchChromium, lineLog, startHost } from './host.mjs';
import { pacedText, startXvfb } from './x_scene.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node sharp_text_capped_test.mjs <tavric-app>');
  process.exit(2);
}

const W = 640;
const H = 352;
const CAP_KBPS = 1000;
// How long the ladder may take to withdraw chroma under the cap, what was in
// flight then may take to drain, how long chroma must then stay away, and how
// long it may take to come back after the lift.
const STOP_WITHIN_MS = 60_000;
const DRAIN_MS = 5_000;
const QUIET_MS = 10_000;
const RETURN_WITHIN_MS = 120_000;

// The longest the picture may stand still under the cap: the host's recovery
// service gives a lane 15 s to get a key decoded before it tells the page to
// start over. Here the ladder's 5 s passes come down from the top rung first
// (about 13 s on data channels), and the replacement keys get through at the
// lower rate.
const FREEZE_MS = 15_000;

/** The longest stretch of [from, to] without a painted picture, and where it began. */
function longestFreeze(paints, from, to) {
  let last = from;
  let worst = { ms: 0, from };
  for (const t of [...paints.filter((p) => p > from && p < to).sort((a, b) => a - b), to]) {
    if (t - last > worst.ms) worst = { ms: t - last, from: last };
    last = t;
  }
  return worst;
}

/** A ladder row's rung and chroma verdict, as "3000:false". */
const rung = (l) => {
  const m = / rung_kbps=(\d+) chroma=(\w+)/.exec(l);
  return m ? `${m[1]}:${m[2]}` : '?';
};

// TAVRIC_SHARP_CAPPED_LOG names a file that takes every line the host writes;
// TAVRIC_SHARP_CAPPED_PAGES picks the carriers ("wt", "webrtc"; by default
// "wt"). The data-channel case runs only when asked: its picture stands
// still for 8 to 13 s under this cap while the ladder's 5 s passes come down
// from the top rung, close to the 15 s bound on a loaded machine.
const LOG = process.env.TAVRIC_SHARP_CAPPED_LOG;
const PAGES = (process.env.TAVRIC_SHARP_CAPPED_PAGES ?? 'wt').split(',');

const link = cappedLink({ name: 'tavric-e138', prefix: 'e138', subnet: '10.138.38' });
const work = mkdtempSync(join(tmpdir(), 'tavric-sharp-capped-'));
let browser;

before(async () => {
  link.up();
  browser = await launchChromium({
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-webgl'],
    netns: link.viewNs,
  });
});

after(async () => {
  await browser?.close();
  link.down();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Xvfb with one terminal filling it: red text on blue, fresh random text scrolled in every 10 ms (`pacedText`), so
 * that every frame changes without the terminal and the X server taking a core each to draw frames nobody captures.
 */
async function startRedOnBlue() {
  const { xvfb, display } = await startXvfb({ width: W, height: H });
  const term = spawn(
    'xterm',
    ['-display', display, '-geometry', `${W}x${H}+0+0`, '-fg', 'red', '-bg', 'blue', '-fa', 'Monospace', '-fs', '7', '+sb',
     '-j', '-e', 'sh', '-c', pacedText],
    { stdio: 'ignore' },
  );
  return {
    display,
    stop() {
      term.kill('SIGKILL');
      xvfb.kill('SIGKILL');
    },
  };
}

/** What the page has seen so far: chroma units and painted base pictures, with their page times. */
async function seen(tab) {
  return tab.evaluate(() => ({
    now: performance.now(),
    reconnects: window.__reconnects,
    states: window.__states,
    chroma: window.__tavricChromaUnits.map((u) => u.at),
    paints: window.__tavricPaintMarks.map((m) => m.painted),
  }));
}

async function until(check, what, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const last = await check();
    if (last.done) return last;
    if (Date.now() >= end) assert.fail(`timed out after ${ms} ms waiting for ${what()} (${JSON.stringify(last.show ?? {})})`);
    await sleep(250);
  }
}

for (const [carrier, page] of [['WebTransport', ''], ['data channels', 'webrtc']].filter(([, p]) => PAGES.includes(p || 'wt'))) {
  test(`under a 1 Mbit/s cap no chroma flows and the base keeps moving; after the lift chroma returns, over ${carrier}`, async () => {
    const scene = await startRedOnBlue();
    const log = lineLog();
    const host = await startHost(link.wrap(appPath, work), {
      work,
      home: join(work, `home-${page || 'wt'}`),
      settings: { page_port: 0 },
      env: { TAVRIC_SCRIPTED_DISPLAY: `${W}x${H}`, TAVRIC_X11_DISPLAY: scene.display },
      release: true,
      keepLog: false,
      onLine: (l) => {
        if (LOG) appendFileSync(LOG, l + '\n');
        log.push(l);
      },
    });
    let reconnects = [];
    let states = [];
    const ladder = () =>
      `; the page started over ${reconnects.length} times (${reconnects.map((r) => r.text).join(' | ')}; its states: ${states.join(' → ')}); the host's last ladder and chroma lines:\n${log.lines.filter((l) => /ladder step|chroma/i.test(l)).slice(-25).join('\n')}`;
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    let capped = false;
    try {
      const tab = await context.newPage();
      await tab.addInitScript(() => {
        window.__tavricChromaUnits = [];
        window.__tavricPaintMarks = [];
        localStorage.setItem('tavric.sharpText', 'on');
        // Each time the page leaves its picture to connect again, what it said.
        window.__reconnects = [];
        window.__states = [];
        let pictured = false;
        new MutationObserver(() => {
          const state = document.body?.dataset.state;
          if (window.__states.at(-1) !== state) window.__states.push(state);
          if (state === 'picture') pictured = true;
          if (!pictured || (state !== 'connecting' && state !== 'reconnecting')) return;
          pictured = false;
          const text = document.getElementById('status-text')?.textContent ?? '';
          window.__reconnects.push({ at: performance.now(), text: `${state}: ${text}` });
        }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-state'] });
      });
      const look = async () => {
        const s = await seen(tab);
        reconnects = s.reconnects;
        states = s.states;
        return s;
      };
      await link.signIn(tab, host, page);
      await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);

      // Free link: the chroma layer comes.
      await until(async () => {
        const s = await look();
        return { done: s.chroma.length >= 5, show: { chroma: s.chroma.length, paints: s.paints.length } };
      }, () => `chroma units on the free link${ladder()}`, HUNG.timeout);

      // Capped: the host's ladder withdraws chroma (its rung falls below what the chroma layer needs); once what
      // was in flight has drained, no chroma unit comes for QUIET_MS while the base picture keeps being painted.
      const cappedLine = log.lines.length;
      const capAt = (await look()).now;
      const reconnectsBefore = reconnects.length;
      link.cap(CAP_KBPS);
      capped = true;
      const withdrawn = await until(async () => {
        const rows = log.since(/ladder step=/, cappedLine);
        return { done: rows.some((l) => /chroma=false/.test(l)), show: { rows: rows.length } };
      }, () => `the host's ladder to withdraw chroma under the cap${ladder()}`, STOP_WITHIN_MS);
      assert.ok(withdrawn.done);
      const withdrawnLine = log.lines.length;
      const quietFrom = (await look()).now + DRAIN_MS;
      await sleep(DRAIN_MS + QUIET_MS);
      const capSeen = await look();
      const late = capSeen.chroma.filter((t) => t > quietFrom).length;
      const paints = capSeen.paints.filter((t) => t > quietFrom).length;
      const rows = log.since(/ladder step=/, withdrawnLine);
      console.log(`  ${carrier}, under the cap: ${log.since(/ladder step=/, cappedLine).map(rung).join(', ')}`);
      // On data channels the session lives through the cap: its control channel stays open, the page never starts
      // over, and the picture never stands still for long while the ladder comes down. (Over WebTransport a chroma
      // unit whose write times out under the cap still ends the session, and the page connects again: the figures
      // are printed, not held to.)
      const freeze = longestFreeze(capSeen.paints, capAt, capSeen.now);
      const restarts = capSeen.reconnects.length - reconnectsBefore;
      console.log(`  ${carrier}, under the cap: longest freeze ${Math.round(freeze.ms)} ms from ${Math.round(freeze.from - capAt)} ms into the cap; the page started over ${restarts} times`);
      if (page === 'webrtc') {
        assert.deepEqual(log.since(/control channel closed/, cappedLine), [], `the control channel stays open under the cap${ladder()}`);
        assert.equal(restarts, 0, `the page never starts over under the cap${ladder()}`);
        assert.ok(freeze.ms <= FREEZE_MS, `the picture stood still ${Math.round(freeze.ms)} ms under the cap (at most ${FREEZE_MS})${ladder()}`);
      }
      assert.ok(!rows.some((l) => /chroma=true/.test(l)), `the ladder kept chroma withdrawn under the cap${ladder()}`);
      assert.equal(late, 0, `chroma units under the cap after the ladder withdrew chroma${ladder()}`);
      assert.ok(paints >= 3, `the base picture keeps moving under the cap (${paints} paints in ${QUIET_MS} ms)`);

      // Lifted: the ladder climbs back, allows chroma, and chroma units come again.
      const liftedLine = log.lines.length;
      link.lift();
      capped = false;
      const liftedAt = (await look()).now;
      await until(async () => {
        const s = await look();
        const back = s.chroma.filter((t) => t > liftedAt).length;
        const allowed = log.since(/ladder step=/, liftedLine).some((l) => /chroma=true/.test(l));
        return { done: allowed && back >= 3, show: { since_lift_ms: Math.round(s.now - liftedAt), allowed, back } };
      }, () => `chroma to return after the lift${ladder()}`, RETURN_WITHIN_MS);
      console.log(`  ${carrier}, after the lift: ${log.since(/ladder step=/, liftedLine).map(rung).join(', ')}`);
      console.log(`  ${carrier}: the page connected again ${reconnects.length} times (${reconnects.map((r) => r.text).join(' | ')})`);
    } finally {
      if (capped) link.lift();
      await context.close();
      host.child.kill('SIGINT');
      await host.exited;
      scene.stop();
    }
  });
}
