// The one viewer page falls back when UDP to the host's WebTransport port is
// dropped. tavric-app runs in a network namespace of this test's own (one
// end of a veth pair, as in webrtc_veth_test.mjs); headless Chromium in the
// viewers' namespace on its other end opens "/" on the veth address. A rule of the namespace's
// firewall (nft) drops UDP to the WebTransport port, nothing else:
//   - dropped before sign-in: WebTransport never opens, is passed over at
//     its 4 s deadline with that reason, and native RTP (its own UDP ports)
//     paints within 4 s of its start;
//   - dropped after the picture: the page first tries WebTransport again
//     (the same transport resumes), then after its two failed tries moves
//     down ("lost: …") to native RTP, which paints. The host still holds
//     the dropped WebTransport session (its idle wait has not ended), but
//     that session is the same viewer's and is heard no more, so the host
//     ends it for the viewer's native RTP instead of refusing it ("a
//     DataChannel session is already active; …"); the overlay names the
//     transport passed over.
// Needs root (ip netns, nft); exits 77 (skipped) where neither can be made.
//
//   node tests/browser/viewer_fallback_veth_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { vethPair } from './veth_pair.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node viewer_fallback_veth_test.mjs <tavric-app>');
  process.exit(2);
}

const NS = `tavric-e132-fb-${process.pid}`;
const NS_IF = `fbh${process.pid % 100000}`;
const OUT_IF = `fbv${process.pid % 100000}`;
const NS_IP = '10.79.32.2';
const OUT_IP = '10.79.32.1';
const TABLE = 'tavric_fallback';
const PAINT_MS = 4000;

const link = vethPair({ ns: NS, nsIf: NS_IF, outIf: OUT_IF, nsIp: NS_IP, outIp: OUT_IP });
const { inNs } = link;

const dropLink = () => link.drop();

function makeLink() {
  link.make();
  inNs('nft', 'add', 'table', 'inet', TABLE);
  inNs('nft', 'add', 'chain', 'inet', TABLE, 'in', '{ type filter hook input priority 0 ; }');
}

/** UDP to `port` dropped in the host's namespace (or let through again). */
function dropUdp(port, on) {
  if (on) inNs('nft', 'add', 'rule', 'inet', TABLE, 'in', 'udp', 'dport', String(port), 'drop');
  else inNs('nft', 'flush', 'chain', 'inet', TABLE, 'in');
}

if (process.getuid?.() !== 0) {
  console.log('skipped: needs root for ip netns');
  process.exit(77);
}
try {
  makeLink();
} catch (e) {
  dropLink();
  console.log(`skipped: no network namespace with a veth pair and nft can be made here (${e.message.split('\n')[0]})`);
  process.exit(77);
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    dropLink();
    process.exit(130);
  });
}

const work = mkdtempSync(join(tmpdir(), 'tavric-fallback-'));
let browser;
let host;

before(async () => {
  browser = await launchChromium({
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
    netns: link.viewNs,
  });
  host = await startHost(link.wrap(appPath, work), {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' },
  });
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  dropLink();
  rmSync(work, { recursive: true, force: true });
});

// Every change of the page's transport and state, with its time.
function watchPage() {
  window.__changes = [];
  const note = () => {
    const b = document.body;
    if (!b) return;
    const last = window.__changes.at(-1);
    const now = { at: performance.now(), transport: b.dataset.transport ?? '', state: b.dataset.state ?? '' };
    if (!last || last.transport !== now.transport || last.state !== now.state) window.__changes.push(now);
  };
  new MutationObserver(note).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state', 'data-transport'] });
}

async function openSignedIn(before) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watchPage);
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.goto(`https://${NS_IP}:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  const wtPort = Number(await tab.evaluate(() => JSON.parse(document.getElementById('tavric-config').textContent).wtPort || location.port));
  before?.(wtPort);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  return { context, tab, errors, wtPort };
}

/** The first picture on `transport` after its start, in ms; the changes seen. */
async function paintedOn(tab, transport) {
  await tab.waitForFunction((t) => window.__changes.some((c) => c.transport === t && c.state === 'picture'), transport, HUNG).catch(async (e) => {
    const seen = await tab.evaluate(() => ({ changes: window.__changes, choice: window.TavricChoice, status: document.getElementById('status-text')?.textContent }));
    throw new Error(`no picture on ${transport} (${e.message}): ${JSON.stringify(seen)}`);
  });
  const changes = await tab.evaluate(() => window.__changes);
  const start = changes.find((c) => c.transport === transport);
  const picture = changes.find((c) => c.transport === transport && c.state === 'picture');
  return { ms: picture.at - start.at, changes };
}

test('UDP to the WebTransport port dropped before sign-in: native RTP paints within 4 s of its start, with the reason', async () => {
  const { context, tab, errors, wtPort } = await openSignedIn((port) => dropUdp(port, true));
  try {
    const { ms, changes } = await paintedOn(tab, 'native');
    const choice = await tab.evaluate(() => window.TavricChoice);
    console.log(`WebTransport port ${wtPort} dropped: ${choice.text}; painted ${Math.round(ms)} ms after native RTP's start`);
    assert.ok(ms <= PAINT_MS, `native RTP painted ${ms} ms after its start: ${JSON.stringify(changes)}`);
    assert.equal(choice.passed[0]?.id, 'wt', JSON.stringify(choice));
    assert.match(choice.passed[0].reason, /no picture within 4 s/, JSON.stringify(choice));
    assert.match(choice.text, /^native RTP \(WebTransport: no picture within 4 s/);
    assert.ok(!changes.some((c) => c.transport === 'wt' && c.state === 'picture'), 'no picture over WebTransport');
    assert.deepEqual(errors, []);
  } finally {
    dropUdp(0, false);
    await context.close();
  }
});

test('dropped after the picture: WebTransport is tried again, then the page moves down and paints on the next transport', async () => {
  const { context, tab, errors, wtPort } = await openSignedIn();
  try {
    await paintedOn(tab, 'wt');
    const cut = await tab.evaluate(() => performance.now());
    dropUdp(wtPort, true);
    await tab
      .waitForFunction((t0) => window.__changes.some((c) => c.at >= t0 && c.transport !== 'wt' && c.state === 'picture'), cut, HUNG)
      .catch(async (e) => {
        throw new Error(`no picture after the move (${e.message}): ${JSON.stringify(await tab.evaluate(() => [window.__changes, window.TavricChoice]))}`);
      });
    const changes = await tab.evaluate(() => window.__changes);
    const after = changes.filter((c) => c.at >= cut);
    const moved = after.findIndex((c) => c.transport !== 'wt');
    const retried = after.slice(0, moved).filter((c) => c.transport === 'wt' && c.state === 'reconnecting');
    const choice = await tab.evaluate(() => window.TavricChoice);
    console.log(`dropped after the picture: ${choice.text}; ${JSON.stringify(after.map((c) => [Math.round(c.at - cut), c.transport, c.state]))}`);
    assert.ok(moved > 0 && retried.length >= 1, `WebTransport tried again before the move: ${JSON.stringify(after)}`);
    assert.equal(choice.passed[0]?.id, 'wt', JSON.stringify(choice));
    assert.match(choice.passed[0].reason, /^lost: /, JSON.stringify(choice));
    // The viewer's own dead WebTransport session does not keep it off native RTP.
    assert.equal(choice.transport, 'native', JSON.stringify(choice));
    assert.equal(choice.passed.length, 1, JSON.stringify(choice));
    // Every transport passed over is named with its reason on the overlay's line.
    for (const p of choice.passed) assert.ok(choice.text.includes(p.reason), JSON.stringify(choice));
    assert.deepEqual(errors, []);
  } finally {
    dropUdp(0, false);
    await context.close();
  }
});
