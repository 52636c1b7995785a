// The host killed outright (SIGKILL) while viewers watch, then started again
// on the same home and port, against a real tavric-app:
//
//   - "webrtc?native" alone (native RTP cannot run beside the others), then
//     "/" (WebTransport) and "webrtc?transport=dc" together, each painting:
//     the host killed, each page says "The host cannot be reached" on its
//     status line within 2 s of the kill;
//   - the host started again on the same home and port once the "/" page
//     found it down on four tries: the "/" page is on WebTransport again
//     (`<body data-transport>` "wt") and paints on it within 5 s of the host
//     serving, with no paint on another transport between.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing leaves this machine.
//
//   node tests/browser/lost_host_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node lost_host_test.mjs <tavric-app>');
  process.exit(2);
}

const LOST_MS = 2000;
const BACK_MS = 5000;
const UNREACHABLE = /The host cannot be reached/;
/** The "/" page's tries that find the host down before it is started again. */
const TRIES_DOWN = 4;
const work = mkdtempSync(join(tmpdir(), 'tavric-lost-host-'));
const home = join(work, 'home');
let browser;
let host = null;
let port = 0;

/** Starts the host on the test's home, on the port of its first start. */
async function serve() {
  host = await startHost(appPath, { work, home, env: { TAVRIC_WEB_WT: String(port), TAVRIC_ICE_STUN: '' } });
  port = host.port;
  return Date.now();
}

/** Kills the host outright and answers when it was killed (the page's clock: Date.now on this machine). */
async function kill() {
  const at = Date.now();
  host.child.kill('SIGKILL');
  await host.exited;
  host = null;
  return at;
}

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  await serve();
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  rmSync(work, { recursive: true, force: true });
});

// Every status line and every paint, with its time (Date.now) and the transport the page was on.
function watchPage() {
  window.__lines = [];
  window.__paints = [];
  const transport = () => document.body?.dataset.transport ?? '';
  const note = () => {
    const text = document.getElementById('status-text')?.textContent ?? '';
    if (window.__lines.at(-1)?.text !== text) window.__lines.push({ at: Date.now(), text, transport: transport() });
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  // The stage canvas says each paint; the native path's <video> each presented frame.
  window.addEventListener('tavric-painted', () => window.__paints.push({ at: Date.now(), transport: transport() }), true);
  window.addEventListener(
    'playing',
    (e) => {
      const video = e.target;
      const frame = () => {
        window.__paints.push({ at: Date.now(), transport: transport() });
        video.requestVideoFrameCallback?.(frame);
      };
      video.requestVideoFrameCallback?.(frame);
    },
    true,
  );
}

async function viewer(path) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watchPage);
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.goto(`https://localhost:${port}/${path}`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  await tab.waitForFunction(() => window.__paints.length > 0, null, HUNG);
  return { path, context, tab, errors };
}

/** Waits for the page's "cannot be reached" line after `killedAt`; answers how long after the kill it came. */
async function lostAfter(v, killedAt) {
  await v.tab.waitForFunction(
    ({ since, re }) => window.__lines.some((l) => l.at >= since && new RegExp(re).test(l.text)),
    { since: killedAt, re: UNREACHABLE.source },
    HUNG,
  );
  const lines = await v.tab.evaluate(() => window.__lines);
  const line = lines.find((l) => l.at >= killedAt && UNREACHABLE.test(l.text));
  const ms = line.at - killedAt;
  console.log(`/${v.path}: "${line.text}" ${ms} ms after the kill`);
  return { ms, lines: lines.filter((l) => l.at >= killedAt - 1000) };
}

test('"webrtc?native" says the host cannot be reached within 2 s of its kill', HUNG, async () => {
  const native = await viewer('webrtc?native');
  try {
    const killedAt = await kill();
    const { ms, lines } = await lostAfter(native, killedAt);
    assert.ok(ms <= LOST_MS, `said ${ms} ms after the kill: ${JSON.stringify(lines)}`);
    assert.deepEqual(native.errors, []);
  } finally {
    await native.context.close();
  }
});

test('"/" and "webrtc?transport=dc" say it within 2 s; started again, "/" paints over WebTransport within 5 s', HUNG, async () => {
  if (!host) await serve();
  const wt = await viewer('');
  const dc = await viewer('webrtc?transport=dc');
  try {
    assert.equal(await wt.tab.evaluate(() => document.body.dataset.transport), 'wt');
    assert.equal(await dc.tab.evaluate(() => document.body.dataset.transport), 'dc');
    const killedAt = await kill();
    const [wtLost, dcLost] = await Promise.all([lostAfter(wt, killedAt), lostAfter(dc, killedAt)]);
    assert.ok(wtLost.ms <= LOST_MS, `"/" said it ${wtLost.ms} ms after the kill: ${JSON.stringify(wtLost.lines)}`);
    assert.ok(dcLost.ms <= LOST_MS, `the data-channel page said it ${dcLost.ms} ms after the kill: ${JSON.stringify(dcLost.lines)}`);
    await dc.context.close();

    // The host stays down through several of the page's tries (enough that a page counting them against its
    // transports would have passed WebTransport and native RTP over), then is back on the same home and port:
    // the "/" page's first paint is over WebTransport again.
    await wt.tab.waitForFunction(
      ({ since, re, tries }) => window.__lines.filter((l) => l.at >= since && new RegExp(re).test(l.text)).length >= tries,
      { since: killedAt, re: UNREACHABLE.source, tries: TRIES_DOWN },
      HUNG,
    );
    // Pictures of frames already on their way when the host died are no sign of its return: the first paint
    // that counts comes after the page last found the host down.
    const downAt = await wt.tab.evaluate(
      ({ since, re }) => window.__lines.filter((l) => l.at >= since && new RegExp(re).test(l.text)).at(-1).at,
      { since: killedAt, re: UNREACHABLE.source },
    );
    const servedAt = await serve();
    await wt.tab.waitForFunction((since) => window.__paints.some((p) => p.at > since), downAt, HUNG);
    const back = await wt.tab.evaluate((since) => window.__paints.find((p) => p.at > since), downAt);
    const lines = await wt.tab.evaluate((since) => window.__lines.filter((l) => l.at >= since), killedAt);
    const ms = back.at - servedAt;
    console.log(`"/": painted over ${back.transport} ${ms} ms after the host served again (down ${servedAt - killedAt} ms)`);
    assert.equal(back.transport, 'wt', `the first picture after the host came back: ${JSON.stringify(lines)}`);
    assert.ok(ms <= BACK_MS, `painted ${ms} ms after the host served: ${JSON.stringify(lines)}`);
    assert.equal(await wt.tab.evaluate(() => document.body.dataset.transport), 'wt');
    assert.deepEqual([...wt.errors, ...dc.errors], []);
  } finally {
    await wt.context.close();
    await dc.context.close().catch(() => {});
  }
});
