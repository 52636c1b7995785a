// A viewer whose WebTransport session died comes back on native RTP at once,
// against a real tavric-app. Native RTP and WebTransport video cannot share
// the encoder, so the host refuses one kind while the other is live; a dead
// WebTransport session the host has not yet heard end (its QUIC idle wait
// runs for many seconds) must not keep the same signed-in viewer out:
//
//   - the page reloaded onto "/?transport=native" (the old page's session
//     ends with the navigation): native RTP paints within 4 s;
//   - the browser killed outright (nothing tells the host: the session is
//     only dead), the same sign-in's cookie opening "/?transport=native" in a
//     new browser: the host ends the old session and native RTP paints within
//     4 s;
//   - a different viewer (signed in on its own) asking for native RTP while
//     the first one watches over WebTransport: still refused with the host's
//     words, and the first viewer keeps its picture.
//
// And the other way round: a native RTP session whose browser was killed
// stays up on the host until ICE and SCTP give up, and must not keep the
// same viewer's new WebTransport session out either:
//
//   - the browser on "/?transport=native" killed outright, the same sign-in's
//     cookie opening "/" in a new browser: WebTransport paints within 4 s;
//   - a different viewer asking for WebTransport while the first one watches
//     over native RTP: still refused, the host's words on the session's
//     close and shown by the page, and the first viewer keeps its picture.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing leaves this machine.
//
//   node tests/browser/viewer_replace_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, launchChromiumServer, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node viewer_replace_test.mjs <tavric-app>');
  process.exit(2);
}

// From the new page's start to its native picture. The host's QUIC idle wait
// is far longer, so a host that waits for it misses this by a wide margin.
const NATIVE_MS = 4000;
const REFUSED = /a DataChannel session is already active; native RTP and datachannel video cannot run at the same time/;
const REFUSED_BY_NATIVE = /a Native session is already active; native RTP and datachannel video cannot run at the same time/;
// A step that runs inside one test, shorter than the test's own bound so a
// hang is reported with what the page saw.
const SETTLE = { timeout: Math.floor(HUNG.timeout / 3) };
const CHROMIUM_ARGS = ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'];

const work = mkdtempSync(join(tmpdir(), 'tavric-viewer-replace-'));
let browser;
let host;

before(async () => {
  browser = await launchChromium({ args: CHROMIUM_ARGS });
  host = await startHost(appPath, { work, settings: { page_port: 0 }, env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1' } });
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  rmSync(work, { recursive: true, force: true });
});

// Every change of the page's transport and state, with its time and status line.
function watchPage() {
  window.__changes = [];
  const note = () => {
    const b = document.body;
    if (!b) return;
    const last = window.__changes.at(-1);
    const status = document.getElementById('status-text')?.textContent ?? '';
    const now = { at: performance.now(), transport: b.dataset.transport ?? '', state: b.dataset.state ?? '', status };
    if (!last || last.transport !== now.transport || last.state !== now.state || last.status !== now.status) {
      window.__changes.push(now);
    }
  };
  new MutationObserver(note).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['data-state', 'data-transport'],
  });
}

async function newTab(b) {
  const context = await b.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watchPage);
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  return { context, tab, errors };
}

// A fresh sign-in on "/" in its own browser context, watching over WebTransport.
async function watchingOverWebTransport(b) {
  const viewer = await newTab(b);
  await viewer.tab.goto(`https://localhost:${host.port}/`);
  await viewer.tab.waitForSelector('body[data-state="signin"]', HUNG);
  await viewer.tab.fill('#password', host.password);
  await viewer.tab.click('#signin-submit');
  await viewer.tab.waitForSelector('body[data-transport="wt"][data-state="picture"]', SETTLE).catch(async (e) => {
    const changes = await viewer.tab.evaluate(() => window.__changes);
    throw new Error(`no WebTransport picture (${e.message}): ${JSON.stringify(changes)}\n${host.warnings.join('\n')}`);
  });
  return viewer;
}

// A fresh sign-in on "/?transport=native" in its own browser context, watching over native RTP.
async function watchingOverNative(b) {
  const viewer = await newTab(b);
  await viewer.tab.goto(`https://localhost:${host.port}/?transport=native`);
  await viewer.tab.waitForSelector('body[data-state="signin"]', HUNG);
  await viewer.tab.fill('#password', host.password);
  await viewer.tab.click('#signin-submit');
  await viewer.tab.waitForSelector('body[data-transport="native"][data-state="picture"]', SETTLE).catch(async (e) => {
    const changes = await viewer.tab.evaluate(() => window.__changes);
    throw new Error(`no native picture (${e.message}): ${JSON.stringify(changes)}\n${host.warnings.join('\n')}`);
  });
  return viewer;
}

// The page's changes once it shows a picture on `transport` (or gives up after `wait`).
async function pictureOn(tab, transport, wait = HUNG) {
  const ok = await tab
    .waitForFunction((t) => window.__changes.some((c) => c.transport === t && c.state === 'picture'), transport, wait)
    .then(
      () => true,
      () => false,
    );
  const changes = await tab.evaluate(() => window.__changes);
  const start = changes[0]?.at ?? 0;
  const painted = changes.find((c) => c.transport === transport && c.state === 'picture');
  return { ok, ms: painted ? painted.at - start : Infinity, changes };
}

const nativePicture = (tab, wait = HUNG) => pictureOn(tab, 'native', wait);

const refusedIn = (changes, refusal = REFUSED) => changes.some((c) => refusal.test(c.status));

// Kills the whole browser at once, so nothing closes its connections: to the
// host its sessions are only silent, as after a lost network.
async function killOutright(server) {
  const chromiumExited = new Promise((resolve) => server.process().once('exit', resolve));
  const pid = server.process().pid;
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {
    process.kill(pid, 'SIGKILL');
  }
  await chromiumExited;
}

test('the page reloaded onto native RTP: its picture comes within 4 s, not after the old session idles out', HUNG, async () => {
  const viewer = await watchingOverWebTransport(browser);
  try {
    await viewer.tab.goto(`https://localhost:${host.port}/?transport=native`);
    const { ok, ms, changes } = await nativePicture(viewer.tab);
    console.log(`reloaded onto native RTP: painted ${Math.round(ms)} ms after the page's start`);
    assert.ok(ok, `no native picture: ${JSON.stringify(changes)}`);
    assert.ok(ms <= NATIVE_MS, `native RTP painted ${Math.round(ms)} ms after the page's start: ${JSON.stringify(changes)}`);
    assert.ok(!refusedIn(changes), `the host refused the viewer's own new session: ${JSON.stringify(changes)}`);
    assert.deepEqual(viewer.errors, []);
  } finally {
    await viewer.context.close();
  }
});

// The browser killed outright mid-session, each way round: the same sign-in's cookie in a new browser gets the
// other transport within 4 s, the host ending the dead session as replaced rather than refusing the new one.
const KILLED = [
  {
    name: 'the browser killed mid-session: the same sign-in gets native RTP within 4 s, its dead session ended',
    watching: watchingOverWebTransport,
    path: '/?transport=native',
    transport: 'native',
    says: 'native RTP',
    refusal: REFUSED,
    onlyItsOwn: false,
  },
  {
    name: 'the browser killed mid-native-session: the same sign-in gets WebTransport within 4 s, its dead session ended',
    watching: watchingOverNative,
    path: '/',
    transport: 'wt',
    says: 'WebTransport',
    refusal: REFUSED_BY_NATIVE,
    // The page never had to move down to another transport.
    onlyItsOwn: true,
  },
];

for (const c of KILLED) {
  test(c.name, HUNG, async () => {
    const { browser: gone, server } = await launchChromiumServer({ args: CHROMIUM_ARGS });
    const again = await launchChromium({ args: CHROMIUM_ARGS });
    let viewer;
    try {
      const first = await c.watching(gone);
      const cookies = await first.context.cookies();
      await killOutright(server);
      viewer = await newTab(again);
      await viewer.context.addCookies(cookies);
      const from = host.err.length;
      await viewer.tab.goto(`https://localhost:${host.port}${c.path}`);
      const { ok, ms, changes } = await pictureOn(viewer.tab, c.transport);
      console.log(`after the kill, ${c.says} painted ${Math.round(ms)} ms after the page's start`);
      assert.ok(ok, `no ${c.says} picture: ${JSON.stringify(changes)}`);
      assert.ok(ms <= NATIVE_MS, `${c.says} painted ${Math.round(ms)} ms after the page's start: ${JSON.stringify(changes)}`);
      assert.ok(!refusedIn(changes, c.refusal), `the host refused the viewer's own new session: ${JSON.stringify(changes)}`);
      if (c.onlyItsOwn) assert.ok(!changes.some((x) => x.transport && x.transport !== c.transport), JSON.stringify(changes));
      // The host says why it ended the old one.
      assert.match(host.err.slice(from) + host.out, /replaced by the same viewer's new session/);
      assert.deepEqual(viewer.errors, []);
    } finally {
      // The page closed first, so its session ends with it.
      await viewer?.context.close();
      await again.close();
      await server.kill().catch(() => {});
    }
  });
}

test('a different viewer asking for native RTP beside a live WebTransport viewer is still refused', HUNG, async () => {
  const first = await watchingOverWebTransport(browser);
  const other = await newTab(browser);
  const kept = await first.tab.evaluate(() => window.__changes.length);
  try {
    await other.tab.goto(`https://localhost:${host.port}/?transport=native`);
    await other.tab.waitForSelector('body[data-state="signin"]', HUNG);
    await other.tab.fill('#password', host.password);
    await other.tab.click('#signin-submit');
    await other.tab.waitForFunction(
      (re) => window.__changes.some((c) => new RegExp(re).test(c.status)),
      REFUSED.source,
      HUNG,
    );
    const changes = await other.tab.evaluate(() => window.__changes);
    assert.ok(!changes.some((c) => c.transport === 'native' && c.state === 'picture'), JSON.stringify(changes));
    // The first viewer still watches: its session was not ended for the other's sake.
    const seen = await first.tab.evaluate((n) => window.__changes.slice(n), kept);
    assert.deepEqual(seen, [], `the first viewer's page changed while the other was refused`);
    const state = await first.tab.evaluate(() => [document.body.dataset.transport, document.body.dataset.state]);
    assert.deepEqual(state, ['wt', 'picture']);
    assert.deepEqual(first.errors, []);
  } finally {
    await other.context.close();
    await first.context.close();
  }
});

test('a different viewer asking for WebTransport beside a live native RTP viewer is still refused', HUNG, async () => {
  const first = await watchingOverNative(browser);
  const other = await newTab(browser);
  const kept = await first.tab.evaluate(() => window.__changes.length);
  try {
    // Forced onto WebTransport, so the page does not move on to native RTP.
    const fromErr = host.err.length;
    const fromOut = host.out.length;
    const said = () => host.err.slice(fromErr) + host.out.slice(fromOut) + host.warnings.join('\n');
    await other.tab.goto(`https://localhost:${host.port}/?transport=wt`);
    await other.tab.waitForSelector('body[data-state="signin"]', SETTLE);
    await other.tab.fill('#password', host.password);
    await other.tab.click('#signin-submit');
    // The WebTransport session is already up when its media path is refused,
    // so the host closes it with the refusal's words, which the page shows
    // (and it keeps trying).
    const deadline = Date.now() + SETTLE.timeout;
    while (!REFUSED_BY_NATIVE.test(said()) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.match(said(), REFUSED_BY_NATIVE);
    const shown = await other.tab
      .waitForFunction(
        (re) => window.__changes.some((c) => new RegExp(`^The host refused the session: ${re}`).test(c.status)),
        REFUSED_BY_NATIVE.source,
        SETTLE,
      )
      .then(
        () => true,
        () => false,
      );
    assert.ok(shown, `the page did not say why: ${JSON.stringify(await other.tab.evaluate(() => window.__changes))}`);
    // Past the listen a same-viewer replacement would take.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const changes = await other.tab.evaluate(() => window.__changes);
    assert.ok(!changes.some((c) => c.state === 'picture'), JSON.stringify(changes));
    const seen = await first.tab.evaluate((n) => window.__changes.slice(n), kept);
    assert.deepEqual(seen, [], `the first viewer's page changed while the other was refused`);
    const state = await first.tab.evaluate(() => [document.body.dataset.transport, document.body.dataset.state]);
    assert.deepEqual(state, ['native', 'picture']);
    assert.deepEqual(first.errors, []);
  } finally {
    await other.context.close();
    await first.context.close();
  }
});
