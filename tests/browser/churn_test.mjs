// Session churn over the composed host: viewer sessions end every way a real
// network and a real person end them, one after another on one host, and
// after every ending a fresh viewer page paints within 2 s of its session
// opening. A seed chooses each ending and its timing:
//
//   before-control   the peer closes ~40 ms after the session opened, before its control stream
//   chain-start      closed just after hello/caps/stream_sub, while the capture chain starts
//   mid-stream       the viewer page closes after a few painted frames
//   stalled          the page stops running (streams unread, liveness and link feedback
//                    unanswered) with its connection open, then closes
//   idle-timeout     every packet is dropped (a UDP relay between page and host) until the
//                    QUIC idle timeout ends the connection
//   sign-out         the viewer signs out from the page
//   resume           the connection drops and the viewer comes back with the same resume token
//   two-viewers      two viewers watch at once, one leaves (the other keeps its picture)
//
// and the same over WebRTC (the "webrtc" page's data channels):
//
//   rtc-before-control  the viewer goes while its offer is answered, or just after the
//                       answer, before "control" opens (the peer connection closed or the
//                       tab gone)
//   rtc-chain-start     closed just after hello/caps/stream_sub on "control"
//   rtc-mid-stream      the "webrtc" page closes after a few painted frames
//   rtc-stalled         the page stops running (channels unread, liveness unanswered)
//                       with its connection open, then closes
//   rtc-black-hole      every packet is dropped (a UDP relay between page and host) until
//                       the host gives the session up (ICE consent lapses)
//   rtc-sign-out        the viewer signs out from the "webrtc" page
//   rtc-two-viewers     a WebTransport and a WebRTC viewer watch at once, one leaves
//   left-alone          three viewers (both pages), the one in control leaves, then a second:
//                       the viewer left alone must come to be in control (its page says
//                       "Controller"); each leaves by a tab closed, a sign-out or, on the
//                       "webrtc" page, its connection closed
//   hide-claim          two viewers (either page): the page in control is hidden, and
//                       control passes to the one still shown; shown again, the first
//                       takes control back with "Take control"
//   rtc-secondary       the "webrtc" page opens the second display beside its picture
//                       (a data channel of its own) and goes with it still open: its
//                       peer connection closed, the tab gone, or signed out; the next
//                       "webrtc" viewer finds only the primary in the workspace and
//                       opens the second display again
//
// A run with rtc-secondary in it (CI's, the benchmark's default mix) runs the
// host with workspaces on (TAVRIC_MULTISTREAM=1, as the release profile sets
// it), so the composed host has a second scripted display, and every fresh
// viewer meets a workspace that may still list another viewer's second display.
// left-alone and hide-claim are named only through --kinds or --plan, and so
// are the native RTP path's endings (the "webrtc?native" page; the host then
// runs with TAVRIC_NATIVE_GOOGCC=1 and TAVRIC_NATIVE_SOURCE_ADMISSION=1):
//
//   native-mid-stream   the page closes after some frames decoded on its native video track
//   native-at-answer    the tab goes as soon as its offer is answered, before the track plays
//
// and rtc-secondary-starting, rtc-secondary's page going within 60 ms of
// asking for the second display (in control, so the ask is taken): before
// the host has its ask, while it builds the chain or just after (then the
// same next viewer).
//
// Each ends the session's root, and its native root with it.
// The fresh viewers after the endings alternate between the two pages.
// WebRTC needs an IPv4 address that is not loopback (the host gathers no
// loopback candidates); the traffic stays on this machine.
//
//   node tests/browser/churn_test.mjs <tavric-app>                      CI: 21 sessions, fixed seeds
//   node tests/browser/churn_test.mjs <tavric-app> --still              CI: 21 more on a still screen
//   node tests/browser/churn_test.mjs <tavric-app> --sessions 1000 [--seed N] [--kinds a,b] [--settle S]
//   node tests/browser/churn_test.mjs <tavric-app> --plan before-control:11,stalled:17   one given sequence
//   ... --sessions N --heap    the benchmark, with where the anonymous memory lives at each sample
//
// The second form is the benchmark: it prints the host's thread count, open
// descriptors and resident memory at start and end, and the first-picture
// time of a fresh viewer after the churn against the first on the fresh host.
// Both forms check that every session ends, that the capture chain idles with
// nobody watching, and that the host found no custody violation; CI also that
// the host's threads (but for the blocking pool's) and descriptors at the end
// are those it held idle once its first viewers had gone. Every rtc-secondary
// ending checks the same of its own two sessions: once both have ended, the
// host holds, by name, no thread and no descriptor more than with nobody
// watching before them (the second display's chains gone with them).
// Each session's line says how long it took and how much of that went on
// waiting for the host (its sessions ending, its chain idling, its threads
// and descriptors coming back); the run's last lines say the same of the
// checks after the last session and of the whole run.
// TAVRIC_CHURN_HOST_LOG=<file> keeps every line the host wrote (and the test's
// own "churn:" marks between them).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import {
  backTo,
  backToHolding,
  countGrowth,
  cpuShare,
  encoderGone,
  heapFigures,
  heapLine,
  heapText,
  IDLE_CPU_WINDOW,
  mib,
  POOL_THREADS,
  processStats,
  quietFigures,
  resident,
  sameHolding,
  threadGrowth,
} from './churn_stats.mjs';
import { installTestRtcViewer, installTestViewer, instrumentRtc, startRelay } from './churn_viewers.mjs';
import { launchChromium, startHost } from './host.mjs';
import { candidatesVia, withoutCandidates } from './webrtc_peer.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const { values: flags, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    sessions: { type: 'string' },
    seed: { type: 'string', default: '1' },
    kinds: { type: 'string' },
    settle: { type: 'string', default: '1' },
    plan: { type: 'string' },
    heap: { type: 'boolean', default: false },
    still: { type: 'boolean', default: false },
  },
});
const appPath = positionals[0];
if (!appPath) {
  console.error('usage: node churn_test.mjs <tavric-app> [--still] [--sessions N [--seed S] [--kinds k1,k2] [--settle s]]');
  process.exit(2);
}

const WT_KINDS = ['before-control', 'chain-start', 'mid-stream', 'stalled', 'idle-timeout', 'sign-out', 'resume', 'two-viewers'];
const RTC_KINDS = [
  'rtc-before-control', 'rtc-chain-start', 'rtc-mid-stream', 'rtc-stalled', 'rtc-black-hole', 'rtc-sign-out', 'rtc-two-viewers',
  'rtc-secondary',
];
// Endings named only through --kinds or --plan (not in CI, not in the
// benchmark's default mix).
const NATIVE_KINDS = ['native-mid-stream', 'native-at-answer'];
const OPT_IN_KINDS = ['left-alone', 'hide-claim', 'rtc-secondary-starting', ...NATIVE_KINDS];
// Endings that need the host's workspaces on.
const WORKSPACE_KINDS = ['rtc-secondary', 'rtc-secondary-starting'];
const KINDS = [...WT_KINDS, ...RTC_KINDS];
const NAMED_KINDS = [...KINDS, ...OPT_IN_KINDS];
const FRESH_PICTURE_MS = 2000;
const STEP = 60_000; // no single step of a session waits longer than this
const IDLE_WAIT = 60_000; // the QUIC idle timeout is 30 s
const IDLE_ROUNDS = 3; // CI: brief viewers that wake an idled chain, each followed by its idle

// CI, on the moving scripted display: 11 WebTransport sessions, every ending,
// the quick ones twice, the two slow ones (a stall long enough for the liveness
// lease to lapse, an idle timeout) once; and 10 WebRTC ones among them, every
// ending once or more (each of the three ways a viewer leaves with its second
// display open once). The other half of CI's sessions run on a still screen.
// The host notices an idle timeout's session gone some 30 s after its page
// (QUIC's own timeout), and a stalled "webrtc" page's once ICE gives up on
// it, some 10 s after its tab: the endings right after those are ones that
// need not wait for every earlier session to have ended (rtc-secondary does),
// so that the host's wait overlaps them. Each session keeps its place's
// parity, so the fresh viewer after it is on the same page as before.
const CI_PLAN = [
  ['before-control', 11], ['chain-start', 12], ['rtc-before-control', 41], ['mid-stream', 13], ['sign-out', 14],
  ['rtc-chain-start', 42], ['resume', 15], ['rtc-secondary', 52], ['two-viewers', 16], ['rtc-mid-stream', 43],
  ['stalled', 17], ['before-control', 18], ['chain-start', 19], ['rtc-two-viewers', 44], ['mid-stream', 20],
  ['idle-timeout', 21], ['rtc-stalled', 46], ['rtc-black-hole', 48], ['rtc-sign-out', 45], ['rtc-secondary', 53],
  ['rtc-secondary', 54],
];

// CI on a still screen (--still: the scripted display draws its first picture
// and never changes, as a real desktop mostly is): every ending once, the
// quick ones of WebTransport twice, each followed by a fresh viewer that must
// paint from the chain's newest image. The idle timeout comes before the two
// stalls, which overlap the host's wait for it (the checks at the end wait
// for every session to have ended).
const STILL_PLAN = [
  ['before-control', 61], ['rtc-before-control', 62], ['chain-start', 63], ['rtc-chain-start', 64], ['mid-stream', 65],
  ['rtc-mid-stream', 66], ['sign-out', 67], ['rtc-sign-out', 68], ['resume', 69], ['two-viewers', 70],
  ['rtc-two-viewers', 71], ['rtc-secondary', 72], ['idle-timeout', 75], ['rtc-stalled', 74], ['stalled', 73],
  ['rtc-black-hole', 76], ['before-control', 77], ['chain-start', 78], ['mid-stream', 79], ['resume', 80],
  ['two-viewers', 81],
];

/** A small seeded generator (mulberry32): the same seed gives the same session. */
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
/** A line of the test's own in the kept host log (TAVRIC_CHURN_HOST_LOG), to read the host's beside. */
const mark = (what) => process.env.TAVRIC_CHURN_HOST_LOG && appendFileSync(process.env.TAVRIC_CHURN_HOST_LOG, `${new Date().toISOString()} churn: ${what}\n`);
const between = (r, lo, hi) => Math.round(lo + r() * (hi - lo));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const LAN = lanAddress();
// The host decides its sessions itself (TAVRIC_HOST_CONTROL_MODE=reference,
// passed on to the host with the rest of the environment) or through its
// host-control actor: each writes its own line as a session ends.
const REFERENCE = process.env.TAVRIC_HOST_CONTROL_MODE === 'reference';
const SESSION_ENDED = REFERENCE ? 'reference session ended' : 'Actor root ending before carrier close';
// The carrier a WebRTC offer's session runs on, built as the offer is negotiated.
const RTC_SESSION_STARTED = /DC send pacer (armed|disabled)/;
// A session's control liveness lease ran out: the host holds it in grace.
const LEASE_LAPSED = 'negotiated control liveness expired — holding session in grace';

/**
 * Resolves true once `cond()` holds, looked at as each of the host's lines
 * comes (what it counts is read from them), or with `cond()`'s value after `ms`.
 */
function hostUntil(host, cond, ms) {
  if (cond()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok) => {
      clearTimeout(timer);
      host.waiters.delete(check);
      resolve(ok);
    };
    const check = () => cond() && done(true);
    const timer = setTimeout(() => done(cond()), ms);
    host.waiters.add(check);
  });
}

// Where each session's seconds went beyond its own steps: the waits on the
// host (its sessions ending, its chain idling, its threads coming back) by
// name, printed with the session's line and for the whole run at its end.
const waited = new Map();
const runWaited = new Map();
/** `promise`, its time counted under `what`. */
async function timed(what, promise) {
  const t0 = Date.now();
  try {
    return await promise;
  } finally {
    const ms = Date.now() - t0;
    waited.set(what, (waited.get(what) ?? 0) + ms);
    runWaited.set(what, (runWaited.get(what) ?? 0) + ms);
  }
}
const waitText = (m) =>
  [...m]
    .filter(([, ms]) => ms >= 100)
    .map(([what, ms]) => `${what} ${(ms / 1000).toFixed(1)} s`)
    .join(', ');

const work = mkdtempSync(join(tmpdir(), 'tavric-churn-'));
const asRoot = process.getuid?.() === 0;

/** Starts the host (with `workspaces`, TAVRIC_MULTISTREAM=1); resolves once it has said where to open the viewer. */
function startChurnHost({ workspaces = false, native = false } = {}) {
  const home = join(work, `home-${randomBytes(4).toString('hex')}`);
  // Sessions the host took (their connection telemetry armed) and ended (their root's ending,
  // or in reference mode the session's own end line).
  // Idles: the capture chain released its stream and encoder (its last viewer gone for the linger).
  // Custody: every violation the host's runtime found (it halts on the first).
  // The host numbers its sessions in the order they start, so the n-th
  // session taken is the one whose ending names session=n.
  // `waiters` are looked at after every line (see `hostUntil`).
  const counts = {
    tail: [], opened: 0, ended: 0, endedIds: new Set(), idles: 0, custody: 0, graces: 0, waiters: new Set(),
  };
  const keep = (line) => {
    if (line.includes('web WebTransport connection telemetry armed')) counts.opened++;
    if (RTC_SESSION_STARTED.test(line)) counts.opened++;
    if (line.includes('custody invariant violated')) counts.custody++;
    if (line.includes(SESSION_ENDED)) {
      counts.ended++;
      const id = /\bsession=(\d+)/.exec(line)?.[1];
      if (id) counts.endedIds.add(Number(id));
    }
    if (line.includes('capture idled — stream and encoder released')) counts.idles++;
    if (line.includes(LEASE_LAPSED)) counts.graces++;
    heapLine(counts, line);
    if (process.env.TAVRIC_CHURN_HOST_LOG) appendFileSync(process.env.TAVRIC_CHURN_HOST_LOG, line + '\n');
    counts.tail.push(line);
    if (counts.tail.length > 400) counts.tail.shift();
    for (const check of counts.waiters) check();
  };
  return startHost(appPath, {
    home,
    passwordFile: join(home, 'session-password'),
    // No server-reflexive candidates: nothing is sent beyond this machine.
    env: {
      TAVRIC_WEB_WT: '0',
      TAVRIC_ICE_STUN: '',
      ...(workspaces ? { TAVRIC_MULTISTREAM: '1' } : {}),
      ...(native ? { TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' } : {}),
      ...(flags.still ? { TAVRIC_SCRIPTED_DISPLAY_STILL: '1' } : {}),
      TAVRIC_LOG: process.env.TAVRIC_LOG ?? 'info',
    },
    onLine: keep,
    keepLog: false,
  }).then((host) => Object.assign(counts, host)); // the counts object is the one `keep` updates
}



let browser;
const contexts = new Set();

// The test's own viewer may go through the relay, another port than the
// page's own (which the page's connect-src does not allow).
async function newContext({ relayed = false } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 },
    bypassCSP: relayed,
  });
  contexts.add(context);
  context.on('close', () => contexts.delete(context));
  return context;
}


/**
 * A viewer page, signed in (in `context` when given, whose sign-in it keeps),
 * the WebTransport one or with `rtc` the "webrtc" one; resolves once it
 * painted its first picture.
 */
async function viewerPage(host, { context, rtc = false } = {}) {
  context ??= await newContext();
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  if (rtc) await tab.addInitScript(instrumentRtc);
  await tab.goto(`https://localhost:${host.port}/${rtc ? 'webrtc?transport=dc' : ''}`);
  await tab.waitForFunction(
    () => document.body.dataset.state === 'signin' || window.__marks.opened !== null,
    null,
    { timeout: STEP },
  );
  if ((await tab.evaluate(() => document.body.dataset.state)) === 'signin') {
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
  }
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, { timeout: STEP });
  const m = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
  return { context, tab, firstMs: m.painted - m.opened };
}

/** A signed-in page of the host's origin that runs the test's own viewer. */
async function testViewerPage(host) {
  const context = await newContext({ relayed: true });
  const tab = await context.newPage();
  await tab.goto(`https://localhost:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
  const signedIn = await tab.evaluate(async (password) => {
    const res = await fetch('auth', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ password }),
      credentials: 'same-origin',
    });
    return res.status;
  }, host.password);
  assert.equal(signedIn, 200, 'the test viewer signs in');
  await tab.evaluate(installTestViewer);
  return { context, tab };
}

const paints = (tab) => tab.evaluate(() => window.__marks.paints.length);
// Waits until the page has painted `n` more pictures than `seen`; on a still
// screen, where one picture is all there is, until it has painted once and
// watched as long as `n` pictures of the scripted display's 30 a second take.
async function watched(tab, n, seen = 0) {
  if (!flags.still) {
    await tab.waitForFunction((want) => window.__marks.paints.length >= want, seen + n, { timeout: STEP });
    return;
  }
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, { timeout: STEP });
  await sleep(Math.round((n * 1000) / 30));
}

/** This machine's first IPv4 address that is not loopback: where the host's ICE gathers. */
function lanAddress() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

/** A signed-in page of the host's origin running the test's own WebRTC viewer (as `window.rv`), its offer made. */
async function rtcTestViewer(host) {
  const { context, tab } = await testViewerPage(host);
  await tab.evaluate(installTestRtcViewer);
  const offer = await tab.evaluate(() => {
    window.rv = new window.TestRtcViewer();
    return window.rv.offer();
  });
  const post = async (sdp) => {
    const r = await tab.evaluate((body) => window.rv.post(body), sdp);
    assert.equal(r.status, 200, `the offer is answered: ${r.body}`);
    return r.body;
  };
  const answer = (sdp) => tab.evaluate((body) => window.rv.answer(body), sdp);
  const opened = async () => {
    const ok = await tab.evaluate((limit) => window.rv.opened(limit), STEP);
    assert.ok(ok, '"control" opens once the answer is applied');
  };
  return { context, tab, offer, post, answer, opened };
}

/** Waits until the host has said it started `n` sessions in all. */
async function sessionsStarted(host, n) {
  assert.ok(await hostUntil(host, () => host.opened >= n, STEP), 'the host started the session');
}

// The composed host's second scripted display (with workspaces on), told apart by its size.
const SECOND_DISPLAY = { id: 2, width: 320, height: 192 };

/**
 * Opens the second display from a viewer page's "Screens" panel; resolves
 * once its tile paints or, with `askOnly`, once it has asked.
 */
async function openSecond(tab, { panelOpen = false, askOnly = false } = {}) {
  const panel = () =>
    tab.evaluate(() => ({
      rows: [...document.querySelectorAll('#streams-list li')].map((li) => `${li.dataset.sid}:${li.dataset.state}`),
      note: document.getElementById('streams-message')?.textContent,
      tiles: [...document.querySelectorAll('figure.stage-tile canvas')].map((c) => `${c.width}x${c.height}`),
    }));
  const step = (what, wait) =>
    wait.catch(async (e) => {
      throw new Error(`${what}: ${e.message.split('\n')[0]} (the panel: ${JSON.stringify(await panel().catch(() => null))})`);
    });
  if (!panelOpen) {
    await tab.click('#btn-streams');
    await step(
      'the Screens panel lists the main picture',
      tab.waitForFunction(() => document.querySelector('#streams-list li[data-sid="0"]') !== null, null, { timeout: STEP }),
    );
  }
  await tab.selectOption('#add-kind', 'display');
  await tab.fill('#add-id', String(SECOND_DISPLAY.id));
  await tab.selectOption('#add-into', 'new');
  // Only the viewer in control opens screens, and a viewer that has just
  // gone (its tab closed) holds control until the host sees it has gone:
  // the page asks again once told so, as a person would.
  const until = Date.now() + STEP;
  for (;;) {
    await tab.evaluate(() => {
      document.getElementById('streams-message').dataset.kind = '';
    });
    await tab.click('#streams-add button[type="submit"]');
    if (askOnly) return;
    const outcome = await step(
      'the second display paints in a tile of its own',
      tab.waitForFunction(
        ([w, h]) => {
          const note = document.getElementById('streams-message');
          if (note.dataset.kind === 'error' && /in control/.test(note.textContent)) return 'not in control';
          const painting = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width === w && c.height === h);
          return painting ? 'painting' : false;
        },
        [SECOND_DISPLAY.width, SECOND_DISPLAY.height],
        { timeout: Math.max(1, until - Date.now()) },
      ),
    );
    if ((await outcome.jsonValue()) === 'painting') return;
    assert.ok(Date.now() < until, 'the page came to be in control to open the second display');
    await sleep(500);
  }
}

/** Ends one WebRTC session the way `kind` says, with timings drawn from `r`. */
async function endRtcSession(host, kind, r) {
  switch (kind) {
    case 'rtc-before-control': {
      const v = await rtcTestViewer(host);
      const way = r();
      if (way < 1 / 3) {
        // The tab goes once the host has taken the offer, while its answer is on the way.
        const started = host.opened + 1;
        const posting = v.tab.evaluate((sdp) => window.rv.post(sdp), v.offer).catch(() => undefined);
        await sessionsStarted(host, started);
        await v.context.close();
        await posting;
        return;
      }
      await v.answer(await v.post(v.offer));
      await sleep(between(r, 0, 60));
      // The peer connection closed by the page, or the tab gone with it.
      if (way < 2 / 3) await v.tab.evaluate(() => window.rv.close());
      await v.context.close();
      return;
    }
    case 'rtc-chain-start': {
      const v = await rtcTestViewer(host);
      await v.answer(await v.post(v.offer));
      await v.opened();
      await v.tab.evaluate(() => window.rv.control());
      await sleep(between(r, 0, 400));
      if (r() < 0.5) await v.tab.evaluate(() => window.rv.close());
      await v.context.close();
      return;
    }
    case 'rtc-black-hole': {
      // The page meets the host only through the relay: its offer goes without
      // candidates (the host learns the relay's address from its checks) and
      // the answer's candidates name the relay.
      const relay = await startRelay(0, { address: LAN });
      try {
        const v = await rtcTestViewer(host);
        const session = host.opened + 1;
        const answer = await v.post(withoutCandidates(v.offer));
        const via = candidatesVia(answer, `${relay.address}:${relay.port}`, LAN);
        relay.target(via.host.address, via.host.port);
        await v.answer(via.sdp);
        await v.opened();
        await v.tab.evaluate(() => window.rv.control());
        await v.tab.waitForFunction(() => window.rv.bytes > 0, null, { timeout: STEP });
        await sessionsStarted(host, session);
        assert.equal(host.opened, session, 'the black-holed session is the only one started meanwhile');
        await sleep(between(r, 0, 2000));
        relay.dropping = true;
        // Nothing arrives either way: the host gives the session up on its own.
        await ended(host, session, 'the black-holed session');
        await v.context.close();
      } finally {
        relay.close();
      }
      return;
    }
    case 'rtc-two-viewers': {
      const a = await viewerPage(host);
      const b = await viewerPage(host, { rtc: true });
      const [leaving, staying] = r() < 0.5 ? [a, b] : [b, a];
      await sleep(between(r, 200, 2000));
      await leaving.context.close();
      await watched(staying.tab, 10, await paints(staying.tab));
      const fresh = await viewerPage(host, { rtc: leaving === a });
      assert.ok(fresh.firstMs < FRESH_PICTURE_MS, `the viewer beside another painted ${fresh.firstMs.toFixed(0)} ms after opening`);
      await fresh.context.close();
      await staying.context.close();
      return;
    }
    case 'rtc-secondary':
    case 'rtc-secondary-starting': {
      // Only the viewer in control opens screens: this one comes once every
      // earlier session has ended (a tab closed before is noticed when its
      // connection lapses), so that it is the only viewer, and in control.
      assert.ok(await settled(host), `every earlier session ends: ${host.ended} of ${host.opened} ended`);
      // What the host holds with nobody watching, which both sessions'
      // chains (the primary's and the second display's) must give back. A
      // fresh host makes its capture run and desktop watches with its first
      // viewer and keeps them: one comes and goes first.
      if (host.opened === 0) {
        await freshViewer(host, { rtc: true });
        assert.ok(await settled(host), 'the first viewer\'s session ends');
      }
      const before = await timed('host quiet', quietFigures(host, IDLE_WAIT));
      const v = await viewerPage(host, { rtc: true });
      if (kind === 'rtc-secondary') {
        await openSecond(v.tab);
        await sleep(between(r, 0, 1500));
      } else {
        await inControl(v.tab, 'the viewer that asks for the second display');
        await openSecond(v.tab, { askOnly: true });
        await sleep(between(r, 0, 60));
      }
      const way = r();
      if (way < 1 / 3) {
        await v.tab.evaluate(() => window.__pcs.forEach((pc) => pc.close()));
      } else if (way < 2 / 3) {
        await v.tab.click('#btn-signout');
        await v.tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
      }
      await v.context.close();
      // Once the host has ended that session the next "webrtc" viewer, alone
      // and so in control, finds only the primary in the host's workspace and
      // opens the second display again.
      assert.ok(await settled(host), 'the session that left its second display open ends');
      const next = await viewerPage(host, { rtc: true });
      await next.tab.click('#btn-streams');
      await next.tab
        .waitForFunction(
          () => {
            const rows = [...document.querySelectorAll('#streams-list li')];
            return rows.length > 0 && rows.every((li) => li.dataset.sid === '0');
          },
          null,
          { timeout: STEP },
        )
        .catch(async () => {
          const rows = await next.tab.evaluate(() => [...document.querySelectorAll('#streams-list li')].map((li) => li.textContent));
          throw new Error(`the ended session's second display is still in the workspace: ${JSON.stringify(rows)}`);
        });
      await openSecond(next.tab, { panelOpen: true });
      await next.context.close();
      // Once both sessions have ended, their second display's chain is gone
      // with them: its capture thread, its watch, its encoder's release
      // thread and its knobs watch; the primary's idles.
      assert.ok(await settled(host), 'the session that opened the second display again ends');
      const left = await timed('host holds what it held', backToHolding(host, before, IDLE_WAIT));
      assert.equal(left, '', `what the sessions with a second display took comes back (beyond the reference: ${left})`);
      return;
    }
    default:
      // The endings a page makes are the same on either page.
      return endSession(host, kind.slice('rtc-'.length), r, { rtc: true });
  }
}

/** A signed-in "webrtc?native" page; resolves with its offer's answer. */
async function nativePage(host) {
  const context = await newContext();
  const tab = await context.newPage();
  await tab.goto(`https://localhost:${host.port}/webrtc?native`);
  await tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
  const answered = tab.waitForResponse((res) => new URL(res.url()).pathname === '/webrtc/offer', { timeout: STEP });
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  const response = await answered;
  assert.equal(response.status(), 200, 'the native offer is answered');
  return { context, tab };
}

/** Ends one native RTP session the way `kind` says; resolves once its session's root has ended (its native root with it). */
async function endNativeSession(host, kind, r) {
  const before = host.ended;
  const v = await nativePage(host);
  if (kind === 'native-mid-stream') {
    const frames = between(r, 5, 40);
    await v.tab.waitForFunction((n) => (window.TavricNative?.framesDecoded ?? 0) >= n, frames, { timeout: STEP });
  }
  await v.context.close();
  const gone = await timed('session ends', hostUntil(host, () => host.ended > before, STEP));
  assert.ok(gone, 'the native session\'s root ended');
}

/** Ends one session the way `kind` says, with timings drawn from `r` (on the "webrtc" page with `rtc`). */
async function endSession(host, kind, r, { rtc = false } = {}) {
  if (NATIVE_KINDS.includes(kind)) return endNativeSession(host, kind, r);
  if (kind.startsWith('rtc-')) return endRtcSession(host, kind, r);
  switch (kind) {
    case 'before-control': {
      const { context, tab } = await testViewerPage(host);
      await tab.evaluate(async ([port, wait]) => {
        const v = new window.TestViewer(port, `churn${Date.now()}`);
        await v.open();
        await new Promise((resolve) => setTimeout(resolve, wait));
        v.close();
      }, [host.port, between(r, 20, 60)]);
      await context.close();
      return;
    }
    case 'chain-start': {
      const { context, tab } = await testViewerPage(host);
      await tab.evaluate(async ([port, wait]) => {
        const v = new window.TestViewer(port, `churn${Date.now()}`);
        await v.open();
        await v.control();
        await new Promise((resolve) => setTimeout(resolve, wait));
        v.close();
      }, [host.port, between(r, 0, 400)]);
      await context.close();
      return;
    }
    case 'mid-stream': {
      const v = await viewerPage(host, { rtc });
      await watched(v.tab, between(r, 1, 40));
      await v.context.close();
      return;
    }
    case 'stalled': {
      const v = await viewerPage(host, { rtc });
      await sleep(between(r, 1000, 5000));
      // The page stops running: nothing reads its streams, answers the
      // liveness challenges or reports the link; its connection stays open
      // until the liveness lease has lapsed (its last renewal lasts 10 s) and
      // the session has been held in grace for a moment after.
      const inGrace = rtc ? between(r, 0, 3000) : between(r, 500, 4000);
      const graces = host.graces;
      const cdp = await v.context.newCDPSession(v.tab);
      await cdp.send('Debugger.enable');
      await cdp.send('Debugger.pause');
      assert.ok(
        await timed('lease lapses', hostUntil(host, () => host.graces > graces, STEP)),
        'the host holds the stalled session in grace once its liveness lease lapses',
      );
      await sleep(inGrace);
      await v.context.close();
      return;
    }
    case 'idle-timeout': {
      const relay = await startRelay(host.port);
      try {
        const { context, tab } = await testViewerPage(host);
        await tab.evaluate(async (port) => {
          window.v = new window.TestViewer(port, `churn${Date.now()}`);
          await window.v.open();
          await window.v.control();
        }, relay.port);
        await tab.waitForFunction(() => window.v.bytes > 0, null, { timeout: STEP });
        await sleep(between(r, 0, 2000));
        relay.dropping = true;
        await tab.waitForFunction(() => window.v.ended !== null, null, { timeout: IDLE_WAIT, polling: 100 });
        await context.close();
      } finally {
        relay.close();
      }
      return;
    }
    case 'sign-out': {
      const v = await viewerPage(host, { rtc });
      await watched(v.tab, between(r, 1, 20));
      await v.tab.click('#btn-signout');
      await v.tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
      await v.context.close();
      return;
    }
    case 'resume': {
      // The viewer's connection drops (its packets stop) and its page comes
      // back with the same resume token: the host gives it the session again.
      const resume = `churn${randomBytes(12).toString('hex')}`;
      const relay = await startRelay(host.port);
      try {
        const { context, tab } = await testViewerPage(host);
        await tab.evaluate(
          async ([port, token]) => {
            window.v = new window.TestViewer(port, token);
            await window.v.open();
            await window.v.control();
          },
          [relay.port, resume],
        );
        await tab.waitForFunction(() => window.v.bytes > 0, null, { timeout: STEP });
        await sleep(between(r, 0, 1500));
        relay.dropping = true;
        await context.addInitScript((token) => sessionStorage.setItem('tavric-resume', token), resume);
        const back = await viewerPage(host, { context });
        assert.ok(back.firstMs < FRESH_PICTURE_MS, `the resumed viewer painted ${back.firstMs.toFixed(0)} ms after opening`);
        await context.close();
      } finally {
        relay.close();
      }
      return;
    }
    case 'two-viewers': {
      const a = await viewerPage(host);
      const b = await viewerPage(host);
      const [leaving, staying] = r() < 0.5 ? [a, b] : [b, a];
      await sleep(between(r, 200, 2000));
      await leaving.context.close();
      await watched(staying.tab, 10, await paints(staying.tab));
      // The fresh viewer comes while the other still watches.
      const fresh = await viewerPage(host);
      assert.ok(fresh.firstMs < FRESH_PICTURE_MS, `the viewer beside another painted ${fresh.firstMs.toFixed(0)} ms after opening`);
      await fresh.context.close();
      await staying.context.close();
      return;
    }
    case 'left-alone': {
      // Alone at first, so that the first viewer is in control.
      assert.ok(await settled(host), `every earlier session ends: ${host.ended} of ${host.opened} ended`);
      const controller = await numberedViewer(host, {});
      await inControl(controller.tab, 'the first viewer, alone');
      const staying = await numberedViewer(host, { rtc: r() < 0.5 });
      const other = await numberedViewer(host, { rtc: r() < 0.5 });
      // With two viewers left nobody is elected; once the second goes too the
      // one left is the only viewer and comes to be in control.
      await leave(controller, r);
      await ended(host, controller.id, 'the controller\'s session');
      await leave(other, r);
      await ended(host, other.id, 'the second leaving viewer\'s session');
      await inControl(staying.tab, 'the viewer left alone', LEFT_ALONE_MS);
      await staying.context.close();
      return;
    }
    case 'hide-claim': {
      assert.ok(await settled(host), `every earlier session ends: ${host.ended} of ${host.opened} ended`);
      const first = await numberedViewer(host, { rtc: r() < 0.5 });
      await inControl(first.tab, 'the first viewer, alone');
      const second = await numberedViewer(host, { rtc: r() < 0.5 });
      await inRole(second.tab, 'Watching', 'the second viewer');
      await setHidden(first.tab, true);
      await inControl(second.tab, 'the viewer still shown', LEFT_ALONE_MS);
      await inRole(first.tab, 'Watching', 'the hidden viewer');
      await setHidden(first.tab, false);
      await first.tab.click('#btn-panel');
      await first.tab.click('#btn-claim');
      await inControl(first.tab, 'the viewer that took control', LEFT_ALONE_MS);
      await inRole(second.tab, 'Watching', 'the viewer control was taken from');
      assert.equal(await first.tab.isVisible('#btn-claim'), false, 'the viewer in control is offered no "Take control"');
      await leave(first, r);
      await leave(second, r);
      return;
    }
    default:
      throw new Error(`unknown ending ${kind}`);
  }
}

// The viewer left alone is in control once the clean-up after the last
// other viewer has run (a revocation, a neutralisation and a grant, each
// bounded by a 3 s transfer deadline); a page that never comes to be in
// control is the fault this bound catches.
const LEFT_ALONE_MS = 15_000;

/** A viewer page and the number the host gave its session. */
async function numberedViewer(host, { rtc = false }) {
  const before = host.opened;
  const v = await viewerPage(host, { rtc });
  assert.equal(host.opened, before + 1, 'one session started for the page');
  return { ...v, id: host.opened, rtc };
}

/** Waits until the page says it is the viewer in control. */
async function inControl(tab, what, timeout = STEP) {
  await inRole(tab, 'Controller', what, timeout);
}

/** Waits until the page shows `role` ("Controller" or "Watching"). */
async function inRole(tab, role, what, timeout = STEP) {
  await tab
    .waitForFunction((want) => document.getElementById('panel-role')?.textContent === want, role, { timeout })
    .catch(async () => {
      const shown = await tab.evaluate(() => document.getElementById('panel-role')?.textContent).catch(() => null);
      throw new Error(`${what} does not show "${role}" after ${timeout} ms (the page says ${JSON.stringify(shown)})`);
    });
}

/**
 * Hides or shows the page as a browser does when its tab goes to the
 * background: headless Chromium keeps every page visible and its DevTools
 * protocol has no command that changes that (Page.setWebLifecycleState only
 * freezes, Emulation.setFocusEmulationEnabled only fakes focus), so the
 * document's visibility is set and "visibilitychange" fired; what the page
 * sends about it is its own doing.
 */
async function setHidden(tab, hidden) {
  await tab.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

/** A viewer page goes: its tab closed, signed out, or (the "webrtc" page) its connection closed first. */
async function leave(v, r) {
  const way = r();
  if (way < 1 / 3) {
    await v.tab.click('#btn-signout');
    await v.tab.waitForSelector('body[data-state="signin"]', { timeout: STEP });
  } else if (way < 2 / 3 && v.rtc) {
    await v.tab.evaluate(() => window.__pcs.forEach((pc) => pc.close()));
  }
  await v.context.close();
}

/** Waits until the host has ended its session `id` (`what`). */
async function ended(host, id, what) {
  const gone = await timed('session ends', hostUntil(host, () => host.endedIds.has(id), IDLE_WAIT));
  assert.ok(gone, `${what} ended on the host`);
}

/** Waits until the host has ended every session it took; false when some outlived the wait. */
function settled(host) {
  return timed('sessions end', hostUntil(host, () => host.ended >= host.opened, IDLE_WAIT));
}

/**
 * Waits until the capture chain has idled after its last viewer (its idle
 * count past `before`): what the host holds with nobody watching.
 */
async function chainIdled(host, before) {
  assert.ok(
    await timed('chain idles', hostUntil(host, () => host.idles > before, IDLE_WAIT)),
    'the capture chain idles once its last viewer has gone',
  );
}

/**
 * A WebRTC viewer comes and goes (after the WebTransport one before it), all
 * sessions end and the chain idles: what the host then holds, sampled after
 * the settle time.
 */
async function servedIdle(host) {
  const idles = host.idles;
  const rtc = await freshViewer(host, { rtc: true });
  if (flags.sessions) console.log(`fresh host: first WebRTC picture ${rtc.toFixed(0)} ms after the connection was made`);
  freshRtc ??= rtc;
  assert.ok(await settled(host), 'the first viewers\' sessions end');
  await chainIdled(host, idles);
  await timed('settle', sleep(Number(flags.settle) * 1000));
  return timed('host quiet', encoderGone(host));
}

let freshViewers = 0;
let freshRtc = null; // the first WebRTC viewer's first picture (the benchmark's reference)

/** A fresh viewer's first picture, in ms after its session opened; the WebTransport and "webrtc" pages by turns. */
async function freshViewer(host, { rtc = freshViewers++ % 2 === 1 } = {}) {
  const v = await viewerPage(host, { rtc });
  // A WebRTC viewer closes its connection first: the host sees that at once,
  // where a torn-down tab (the endings' own) is noticed when ICE consent lapses.
  if (rtc) await v.tab.evaluate(() => window.__pcs.forEach((pc) => pc.close()));
  await v.context.close();
  return v.firstMs;
}

function plan() {
  if (flags.plan) {
    return flags.plan.split(',').map((item) => {
      const [kind, seed] = item.split(':');
      assert.ok(NAMED_KINDS.includes(kind), `unknown ending ${kind}`);
      return [kind, Number(seed ?? 1)];
    });
  }
  if (!flags.sessions) return flags.still ? STILL_PLAN : CI_PLAN;
  const count = Number(flags.sessions);
  const kinds = flags.kinds ? flags.kinds.split(',') : KINDS;
  for (const k of kinds) assert.ok(NAMED_KINDS.includes(k), `unknown ending ${k}`);
  const pick = rng(Number(flags.seed));
  return Array.from({ length: count }, (_, i) => [kinds[Math.floor(pick() * kinds.length)], Number(flags.seed) * 100_000 + i]);
}

async function main() {
  if (!LAN) {
    console.error('churn: WebRTC viewers need an IPv4 interface other than loopback (the host gathers no loopback candidates)');
    process.exit(1);
  }
  // Plain host candidates instead of mDNS names the host cannot resolve.
  browser = await launchChromium({ sandbox: !asRoot, args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  const sessions = plan();
  const host = await startChurnHost({
    workspaces: sessions.some(([kind]) => WORKSPACE_KINDS.includes(kind)),
    native: sessions.some(([kind]) => NATIVE_KINDS.includes(kind)),
  });
  const benchmark = Boolean(flags.sessions);
  const started = Date.now();
  let failed = null;
  try {
    const start = processStats(host.child.pid);
    const heapAtStart = benchmark && flags.heap ? await heapFigures(host) : null;
    // The benchmark's reference: the first viewer of the fresh host. In CI the
    // first ending meets the fresh host instead (nothing running yet). Once
    // that viewer's chain has idled, the host holds what it keeps for the
    // next viewer (the capture run and its workers, the QUIC driver).
    const freshHost = benchmark ? await freshViewer(host) : null;
    let serving = null;
    if (benchmark) {
      console.log(`fresh host: first picture ${freshHost.toFixed(0)} ms after the session opened`);
      serving = await servedIdle(host);
      if (flags.heap) serving.heap = await heapFigures(host);
    }
    const times = [];
    for (const [i, [kind, seed]] of sessions.entries()) {
      const t0 = Date.now();
      waited.clear();
      try {
        mark(`session ${i + 1} ${kind} (seed ${seed})`);
        await endSession(host, kind, rng(seed));
        mark(`session ${i + 1} ended by the viewer; the fresh viewer`);
        const ms = await freshViewer(host);
        times.push(ms);
        assert.ok(ms < FRESH_PICTURE_MS, `the fresh viewer painted ${ms.toFixed(0)} ms after opening`);
        if (!benchmark || (i + 1) % 50 === 0 || i + 1 === sessions.length) {
          // The benchmark's running figures (a chain may still be serving here).
          const now = benchmark ? processStats(host.child.pid) : null;
          const heap = now && flags.heap ? await heapFigures(host) : null;
          const kinds = heap ? ` [${heapText(heap)}]` : '';
          const figures = now ? `; host threads ${now.threads}, descriptors ${now.fds}, ${resident(now)}${kinds}` : '';
          const waits = waitText(waited);
          console.log(`session ${i + 1}/${sessions.length} ${kind} (seed ${seed}): next viewer painted in ${ms.toFixed(0)} ms` +
            ` [${((Date.now() - t0) / 1000).toFixed(1)} s${waits ? `; waited: ${waits}` : ''}]${figures}`);
        }
      } catch (e) {
        throw new Error(`session ${i + 1} (${kind}, seed ${seed}; again alone: --plan ${kind}:${seed}): ${e.message}`);
      }
      assert.equal(host.child.exitCode, null, 'the host is still running');
      // CI's reference: once the first ending has met the fresh host, and a
      // viewer of either kind has come and gone, what the idle host holds.
      if (!benchmark && i === 0) {
        const t1 = Date.now();
        waited.clear();
        serving = await servedIdle(host);
        const took = ((Date.now() - t1) / 1000).toFixed(1);
        console.log(`the idle host's reference taken [${took} s; waited: ${waitText(waited)}]`);
      }
    }
    const endStarted = Date.now();
    waited.clear();
    // A page that is closed leaves its connection to the QUIC idle timeout:
    // once the host has ended every session, a fresh viewer still paints.
    const quiet = await settled(host);
    const idlesBeforeLast = host.idles;
    const last = await freshViewer(host);
    console.log(`all ${host.opened} sessions ended${quiet ? '' : ' (not all within the wait)'}; a fresh viewer painted in ${last.toFixed(0)} ms`);
    assert.ok(quiet, `every session ends: ${host.ended} of ${host.opened} ended`);
    assert.ok(last < FRESH_PICTURE_MS, `the last fresh viewer painted ${last.toFixed(0)} ms after opening`);
    if (!benchmark) {
      // The chain idles after the last viewer, and again after each brief
      // viewer that wakes it: a page closed within the idle watch's poll is
      // the one easiest to lose count of.
      await chainIdled(host, idlesBeforeLast);
      const woken = [];
      for (let round = 0; round < IDLE_ROUNDS; round++) {
        const idles = host.idles;
        woken.push(await freshViewer(host));
        await chainIdled(host, idles);
      }
      console.log(`the capture chain idled after the last viewer and after ${IDLE_ROUNDS} brief ones` +
        ` (each painted ${woken.map((ms) => ms.toFixed(0)).join(', ')} ms after opening on the idled chain)`);
      // What the sessions took is back: the host's threads and descriptors
      // are those it held idle after its first viewers.
      assert.ok(await settled(host), `every session ends: ${host.ended} of ${host.opened} ended`);
      const end = await timed('host holds what it held', backTo(host, serving));
      const pool = (x) => x.names.get(POOL_THREADS) ?? 0;
      console.log(`host idle after its first viewers: threads ${serving.threads} (${pool(serving)} of the blocking pool),` +
        ` descriptors ${serving.fds}; at the end: threads ${end.threads} (${pool(end)}), descriptors ${end.fds}`);
      assert.ok(sameHolding(end, serving),
        `the host's threads and descriptors come back (threads by name, end against reference: ${threadGrowth(serving, end) || 'same'};` +
          ` descriptors by kind: ${countGrowth(serving.fdKinds, end.fdKinds) || 'same'})`);
    }
    assert.equal(host.custody, 0, 'the host found no custody violation');
    if (benchmark) {
      // Both measures wait for the chain to idle (the linger after the last
      // viewer), so neither meets a chain still running for a viewer gone.
      await chainIdled(host, idlesBeforeLast);
      const idles = host.idles;
      const after = await freshViewer(host, { rtc: false });
      await chainIdled(host, idles);
      const idlesRtc = host.idles;
      const afterRtc = await freshViewer(host, { rtc: true });
      assert.ok(await settled(host), 'the last viewers\' sessions end');
      await chainIdled(host, idlesRtc);
      await sleep(Number(flags.settle) * 1000);
      const end = processStats(host.child.pid);
      const heapAtEnd = flags.heap ? await heapFigures(host) : null;
      // With no viewer left the chain and its encoder are stopped: what the
      // host still spends is its idle polls and timers.
      const idleCpu = await cpuShare(host.child.pid, IDLE_CPU_WINDOW);
      const sorted = [...times].sort((x, y) => x - y);
      const delta = (kib) => `${kib >= 0 ? '+' : ''}${mib(kib)} MiB`;
      console.log(`host at start: threads ${start.threads}, descriptors ${start.fds}, ${resident(start)}`);
      console.log(`after its first viewer, chain idle: threads ${serving.threads}, descriptors ${serving.fds}, ${resident(serving)}`);
      console.log(`host at end:   threads ${end.threads}, descriptors ${end.fds}, ${resident(end)}` +
        ` (${delta(end.rssKiB - start.rssKiB)}, anonymous ${delta(end.anonKiB - start.anonKiB)})`);
      if (flags.heap) {
        console.log(`heap at start: ${heapText(heapAtStart)}`);
        console.log(`heap after its first viewer: ${heapText(serving.heap)}`);
        console.log(`heap at end:   ${heapText(heapAtEnd)}`);
      }
      if (end.threads !== start.threads) console.log(`threads by name, end against start: ${threadGrowth(start, end)}`);
      if (end.threads !== serving.threads) {
        console.log(`threads by name, end against the first viewer's idle: ${threadGrowth(serving, end)}`);
      }
      console.log(`host CPU with no viewer: ${(idleCpu.share * 100).toFixed(2)} % of a core over ${IDLE_CPU_WINDOW / 1000} s` +
        ` (${idleCpu.busiest.join(', ') || 'no thread ran'})`);
      console.log(`first picture: fresh host ${freshHost.toFixed(0)} ms, after ${sessions.length} sessions ${after.toFixed(0)} ms` +
        ` (${((after / freshHost - 1) * 100).toFixed(0)} %); during the churn median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms,` +
        ` worst ${sorted[sorted.length - 1].toFixed(0)} ms`);
      console.log(`first WebRTC picture: fresh host ${freshRtc.toFixed(0)} ms, after ${sessions.length} sessions` +
        ` ${afterRtc.toFixed(0)} ms (${((afterRtc / freshRtc - 1) * 100).toFixed(0)} %)`);
    }
    const took = (t) => ((Date.now() - t) / 1000).toFixed(1);
    console.log(`the checks after the last session [${took(endStarted)} s; waited: ${waitText(waited)}]`);
    console.log(`${sessions.length} sessions in ${took(started)} s (waited on the host: ${waitText(runWaited) || 'nothing'})`);
  } catch (e) {
    failed = e;
  }
  for (const c of [...contexts]) await c.close().catch(() => undefined);
  await browser.close();
  host.child.kill('SIGINT');
  // A bounded wait whose timer goes with it: a pending one would hold the
  // process open for its whole length after the run has ended.
  let drainTimer;
  const drainLimit = new Promise((resolve) => {
    drainTimer = setTimeout(() => resolve(null), 30_000);
  });
  const exit = await Promise.race([host.exited, drainLimit]);
  clearTimeout(drainTimer);
  if (!exit) host.child.kill('SIGKILL');
  if (!failed && (!exit || exit.code !== 0)) failed = new Error(`the host did not drain cleanly: ${JSON.stringify(exit)}`);
  if (failed) {
    console.error(`churn: ${failed.message}\n--- the host's last lines ---\n${host.tail.join('\n')}`);
    rmSync(work, { recursive: true, force: true });
    process.exit(1);
  }
  rmSync(work, { recursive: true, force: true });
  console.log('churn: ok');
}

await main();
