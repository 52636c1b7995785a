// A remote viewer end to end: tavric-app in actor mode with remote access on
// against the fake edge, all on loopback. The edge signs a viewer in over the
// host's TavricConnect (its owner answers "Allow once") and hands the page
// the capability; headless Chromium opens "rwt?cap=…" pinned to the
// capability's certificate hash and sends its WebCrypto P-256 proof on its
// first stream: the host admits it ("/rwt quarantine: admitted — session
// started"), the viewer page paints and the controller's clicks reach the
// event layer's stand-in. No proof closes the connection at 8 s ("PoP claim
// deadline elapsed"); a missing or doubled capability is refused before the
// upgrade (403), and so is every "rwt" of a host without an authorisation
// state (503); a forged proof or a spent capability is closed with no
// session. No token, nonce, capability, challenge or signature reaches the
// host's log or the edge's.
//
// With TAVRIC_HOST_CONTROL_MODE=reference in the environment the cases run
// against the reference host.
//
//   node tests/browser/remote_viewer_test.mjs <tavric-app> <tavric_fake_edge>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { instrument } from '../../viewer/test/page/picture_probe.mjs';
import { HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';
import { mintWhenReady, newViewerKey, rwtConnect, rwtInViewer, startEdge, startRemoteHost } from './remote_edge.mjs';

const [appPath, edgePath] = process.argv.slice(2);
if (!appPath || !edgePath) {
  console.error('usage: node remote_viewer_test.mjs <tavric-app> <tavric_fake_edge>');
  process.exit(2);
}

// CoreGraphics event types (platform/mac/coregraphics/event.h).
const LEFT_DOWN = 1;
const LEFT_UP = 2;
const ADMITTED = /\/rwt quarantine: admitted — session started/;
const CLAIM_FAILED = /\/rwt quarantine: claim failed — tearing down/;
const BAD_CAP = /\/rwt rejected — missing\/duplicate\/invalid \?cap/;
const NO_STATE = /\/rwt rejected — no AuthzState installed/;

const work = mkdtempSync(join(tmpdir(), 'tavric-remote-viewer-'));
const eventsFile = join(work, 'posted.jsonl');
const lines = lineLog();
// Everything secret the test handed out or the page made, checked against the logs at the end.
const secrets = new Set();
let browser;
let edge;
let host;
let raw; // a page of the host's, not signed in, that opens raw "rwt" connections

before(async () => {
  browser = await launchChromium();
  edge = await startEdge(edgePath);
  host = await startRemoteHost(appPath, edge, { work, lines, env: { TAVRIC_POSTED_EVENTS_FILE: eventsFile } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
  raw = await context.newPage();
  await raw.goto(`https://localhost:${host.port}/`);
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, lines.lines.slice(-60).join('\n'));
  }
  edge?.stop();
  rmSync(work, { recursive: true, force: true });
});

/** A capability the edge minted for a fresh key of `tab`'s: { cap, key }. Its secrets are noted. */
async function minted(tab) {
  const key = await tab.evaluate(newViewerKey);
  const cap = await mintWhenReady(edge, host.nodeId, key.thumbprint);
  secrets.add(cap.capability);
  secrets.add(cap.challenge);
  assert.match(cap.capability, /^[0-9a-f]{64}$/);
  assert.match(cap.wt_cert_sha256, /^[0-9a-f]{64}$/);
  assert.ok(cap.wt_candidates.length > 0, 'the capability names where to open WebTransport');
  assert.equal(cap.host_node_id, host.nodeId);
  return { cap, key: key.index };
}

function posted() {
  if (!existsSync(eventsFile)) return [];
  const all = readFileSync(eventsFile, 'utf8').split('\n');
  all.pop();
  return all.map((l) => JSON.parse(l));
}

const tail = () => lines.lines.slice(-60).join('\n');

test('a minted capability proven on the first stream admits the viewer: the picture paints and clicks reach the Mac', async () => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(instrument);
  await context.addInitScript(rwtInViewer);
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  // The page's own sign-in only brings up the viewer; its connection goes to "rwt" with the capability.
  await tab.goto(`https://localhost:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  const { cap, key } = await minted(tab);
  await tab.evaluate(({ cap, key }) => {
    window.__rwtCap = cap;
    window.__rwtKey = key;
  }, { cap, key });
  const from = lines.lines.length;
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  const at = await lines.waitFor(ADMITTED, from);
  assert.match(lines.lines[at], /conn=\d+/);
  await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
  assert.equal(await tab.evaluate(() => window.__rwtOpened), 1, 'one connection, to "rwt"');
  assert.deepEqual(await tab.evaluate(() => window.__marks.violations), [], 'no content-security refusal');
  // Every WebTransport connection the page made was a remote one: none went to the LAN's "wt".
  const connections = lines.since(/web WebTransport connection telemetry armed/, from).length;
  assert.equal(connections, lines.since(/\/rwt WebTransport session accepted/, from).length, 'no LAN "wt" session');

  // The remote viewer controls: a click on the picture is posted to the event layer.
  await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
  const box = await tab.locator('#screen').boundingBox();
  const before = posted().length;
  await tab.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const deadline = Date.now() + HUNG.timeout;
  let types = [];
  while (Date.now() < deadline) {
    types = posted().slice(before).map((e) => e.type);
    if (types.includes(LEFT_UP)) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(types.indexOf(LEFT_DOWN) >= 0 && types.indexOf(LEFT_DOWN) < types.indexOf(LEFT_UP), `posted ${types}\n${tail()}`);
  assert.deepEqual(errors, [], 'no page error');
  for (const sig of await tab.evaluate(() => window.__rwtSigs)) secrets.add(sig);
  await context.close();
});

test('a capability is spent by its session, and a forged proof is closed with no session', async () => {
  // A good proof admits; the same capability again, with a good proof, is refused.
  const good = await minted(raw);
  let from = lines.lines.length;
  const first = await raw.evaluate(rwtConnect, good);
  assert.ok(first.ready && first.firstMs !== undefined, `the first connection plays: ${JSON.stringify(first)}\n${tail()}`);
  await lines.waitFor(ADMITTED, from);
  from = lines.lines.length;
  const again = await raw.evaluate(rwtConnect, { ...good, waitMs: 5000 });
  assert.equal(again.firstMs, undefined, `a spent capability has no session: ${JSON.stringify(again)}`);
  assert.ok(!again.ready || again.closed, 'the reused capability is refused or closed');
  assert.equal(lines.since(ADMITTED, from).length, 0, 'no second admission');

  // A forged signature: the claim fails and the connection closes.
  const forged = await minted(raw);
  from = lines.lines.length;
  const closed = await raw.evaluate(rwtConnect, { ...forged, proof: 'forged' });
  assert.ok(closed.ready && closed.closed && closed.firstMs === undefined, `forged: ${JSON.stringify(closed)}`);
  await lines.waitFor(CLAIM_FAILED, from);
  assert.equal(lines.since(ADMITTED, from).length, 0, 'no session for a forged proof');
});

test('with no proof the connection closes at 8 s; a missing or doubled capability is refused before the upgrade', async () => {
  const silent = await minted(raw);
  let from = lines.lines.length;
  const waited = await raw.evaluate(rwtConnect, { ...silent, proof: 'none', waitMs: 20000 });
  assert.ok(waited.ready && waited.closed, `no proof: ${JSON.stringify(waited)}`);
  assert.ok(waited.closedMs > 7500 && waited.closedMs < 11000, `closed after ${waited.closedMs} ms`);
  const at = await lines.waitFor(CLAIM_FAILED, from);
  assert.match(lines.lines[at], /PoP claim deadline elapsed/);
  assert.equal(lines.since(ADMITTED, from).length, 0);

  for (const query of ['', `?cap=${silent.cap.capability}&cap=${silent.cap.capability}`, '?cap=']) {
    from = lines.lines.length;
    const refused = await raw.evaluate(rwtConnect, { ...silent, query, proof: 'none' });
    assert.ok(!refused.ready, `refused before the upgrade (${query || 'no query'}): ${JSON.stringify(refused)}`);
    await lines.waitFor(BAD_CAP, from);
  }
});

test('a host without an authorisation state refuses every "rwt"', async () => {
  // Access from anywhere on but no edge named: no authorisation state is ever installed.
  const lan = lineLog();
  const other = await startHost(appPath, {
    work: join(work, 'lan'),
    settings: { page_port: 0 },
    env: { TAVRIC_VELID: '1' },
    onLine: (l) => lan.push(l),
  });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
    const tab = await context.newPage();
    await tab.goto(`https://localhost:${other.port}/`);
    await tab.evaluate(newViewerKey);
    const config = JSON.parse(await tab.evaluate(() => document.getElementById('tavric-config').textContent));
    const cap = {
      capability: 'a'.repeat(64),
      challenge: '00'.repeat(32),
      host_node_id: 'none',
      attempt_id: 1,
      wt_candidates: [`127.0.0.1:${config.wtPort}`],
      wt_cert_sha256: config.certHash,
    };
    const refused = await tab.evaluate(rwtConnect, { cap, key: 0, proof: 'none' });
    assert.ok(!refused.ready, `refused: ${JSON.stringify(refused)}`);
    await lan.waitFor(NO_STATE);
    await context.close();
  } finally {
    other.child.kill('SIGINT');
    assert.deepEqual(await other.exited, { code: 0, signal: null }, lan.lines.slice(-40).join('\n'));
  }
});

test('no capability, challenge or ID-token secret is in the host\'s log or the edge\'s', async () => {
  for (const sig of await raw.evaluate(() => window.__rwtSigs)) secrets.add(sig);
  const log = lines.lines.join('\n') + host.out + host.err;
  const edgeLog = edge.stderr;
  assert.ok(secrets.size >= 12, 'the cases above minted their capabilities');
  for (const s of secrets) {
    assert.ok(!log.includes(s), `the host logged a secret (${s.slice(0, 6)}…)`);
    assert.ok(!edgeLog.includes(s), `the edge logged a secret (${s.slice(0, 6)}…)`);
  }
  // The signatures and the sign-in nonces never left the page or the edge; their shapes are not in the log either.
  assert.ok(!/pk1\.\d+\./.test(log), 'no sign-in nonce in the host log');
  assert.ok(!/eyJ[A-Za-z0-9_-]{20,}\./.test(log), 'no ID token in the host log');
  assert.ok(!/"sig"\s*:/.test(log), 'no proof in the host log');
});
