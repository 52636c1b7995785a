// A remote viewer from sign-in to the end of its access, all on loopback:
// tavric-app in actor mode with remote access on, the fake edge and the
// edge's web face (the host's viewer page served from the edge's origin),
// headless Chromium. The page signs the person in at the edge's issuer for
// its own key, the owner's stand-in dialog allows it, and the page opens
// "rwt", proves its key, paints within 3 s and types a line the input
// stand-in records. A second visit comes back from the standing grant: no
// sign-in at the issuer, no dialog. The owner revokes the account: the
// session ends within 10 s and the page asks to sign in again. Remote access
// off stops the authorisation state with its counts; from-anywhere access
// off then refuses the edge's next call with 16. No token, capability,
// challenge or proof reaches the host's log or the edge's; the host logs at
// every level (trace), and once it has stopped, no line of its log holds the
// secret of its grant namespace, in hex, Base64 or base64url.
//
// The edge restarting with a new node key on its address: the host follows it
// within 30 s without a restart; meanwhile a page with a kept grant is told to
// wait (the edge answers 503, not a refusal), keeps the grant and tries again
// by itself, and paints from it once the host has followed; a session opened
// before the restart goes on through it.
//
// A page that opens "rwt" and sends no proof is closed at 8 s ("PoP claim
// deadline elapsed" in the host's log), and the page says its session ended.
//
// The key: the 43-character RFC 7638 thumbprint the page began its sign-in
// for is the one of the public key its proof names (the host admits the proof
// only under the capability minted for that thumbprint), the private half is
// not extractable, and after a reload the same key signs.
//
// The same rows run against the reference host with
// TAVRIC_HOST_CONTROL_MODE=reference in the test's environment.
//
//   node tests/browser/remote_signin_test.mjs <tavric-app> <tavric_fake_edge>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { instrument } from '../../viewer/test/page/picture_probe.mjs';
import { HUNG, launchChromium, lineLog } from './host.mjs';
import { startEdge, startEdgeFront, startRemoteHost } from './remote_edge.mjs';

const [appPath, edgePath] = process.argv.slice(2);
if (!appPath || !edgePath) {
  console.error('usage: node remote_signin_test.mjs <tavric-app> <tavric_fake_edge>');
  process.exit(2);
}

const KEY_DOWN = 10;
const PAINT_MS = 3000;
// Live sessions end when their grant is next checked, every 10 s; the check may land a little late on a loaded machine.
const REVOKE_MS = 10_000;
const TICK_SLACK_MS = 1000;
const ADMITTED = /\/rwt quarantine: admitted — session started/;
const MODE = process.env.TAVRIC_HOST_CONTROL_MODE === 'reference' ? 'reference' : 'actor';
// How each host ends a session whose grant was revoked.
const REVOKED =
  MODE === 'reference' ? /\/rwt quarantine: session ended reason="lease no longer valid"/ : /stop_source="authorization-revoked"/;

const work = mkdtempSync(join(tmpdir(), 'tavric-remote-signin-'));
const eventsFile = join(work, 'posted.jsonl');
const lines = lineLog();
let browser;
let edge;
let host;
let front;
let shell;
let context;
const pageSecrets = new Set();

before(async () => {
  browser = await launchChromium();
  edge = await startEdge(edgePath);
  const fifo = join(work, 'shell');
  execFileSync('mkfifo', [fifo]);
  // Read and write: opening it does not wait for the host to open its end.
  shell = openSync(fifo, 'r+');
  host = await startRemoteHost(appPath, edge, {
    work,
    lines,
    env: {
      TAVRIC_HOST_CONTROL_MODE: MODE,
      TAVRIC_POSTED_EVENTS_FILE: eventsFile,
      TAVRIC_SHELL_CONTROL: fifo,
      TAVRIC_LOG: 'trace',
    },
  });
  if (MODE === 'reference') assert.ok(lines.lines.some((l) => l.includes('serving via Velid web (sole listener)')), 'the reference host serves');
  front = await startEdgeFront(edge, host);
  // One browser profile for both visits: the page's key and grant stay in it.
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(instrument);
  // The page's capabilities and proofs, to look for in the logs at the end.
  await context.addInitScript(() => {
    window.__spent = [];
    const Real = window.WebTransport;
    window.WebTransport = class extends Real {
      constructor(url, options) {
        super(url, options);
        window.__spent.push(String(url));
      }
    };
    // The public key each proof names: a frame is a 4-byte length, then {"jwk":{x,y},"sig"}.
    window.__proofKeys = [];
    const write = WritableStreamDefaultWriter.prototype.write;
    WritableStreamDefaultWriter.prototype.write = function (chunk) {
      if (chunk instanceof Uint8Array && chunk.length > 4) {
        const text = new TextDecoder().decode(chunk.subarray(4));
        if (text.startsWith('{"jwk"')) {
          try {
            window.__proofKeys.push(JSON.parse(text).jwk);
          } catch {
            // not a proof after all
          }
        }
      }
      return write.call(this, chunk);
    };
  });
});

/**
 * The host's grant namespace secrets (32 bytes each, kept as Base64 in its state folder) in every form a log line
 * might carry them: hex either case, Base64 with and without its padding, base64url.
 */
function namespaceSecretForms() {
  const dir = join(work, 'home', 'Library', 'Application Support', 'com.ilvex.tavric-desktop');
  const forms = [];
  for (const name of ['grants.ns.key', 'device-access-grants.ns.key']) {
    const file = join(dir, name);
    if (!existsSync(file)) continue;
    const secret = Buffer.from(readFileSync(file, 'utf8').trim(), 'base64');
    assert.equal(secret.length, 32, `${name} holds 32 bytes`);
    const hex = secret.toString('hex');
    const base64 = secret.toString('base64');
    forms.push(hex, hex.toUpperCase(), base64, base64.replace(/=+$/, ''), secret.toString('base64url'));
  }
  return forms;
}

/** RFC 7638: SHA-256 of the key's required members in lexical order, unpadded base64url. */
const thumbprintOf = (jwk) =>
  createHash('sha256').update(JSON.stringify({ crv: 'P-256', kty: 'EC', x: jwk.x, y: jwk.y })).digest('base64url');

/** The page's kept key as IndexedDB holds it: its public half and whether the private half can leave. */
const keptKey = () =>
  new Promise((resolve, reject) => {
    const req = indexedDB.open('tavric-remote', 1);
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const get = req.result.transaction('keys', 'readonly').objectStore('keys').get('viewer');
      get.onerror = () => reject(get.error);
      get.onsuccess = () => {
        const k = get.result;
        resolve(k && { jwk: k.jwk, extractable: k.privateKey.extractable, usages: k.privateKey.usages });
        req.result.close();
      };
    };
  });

after(async () => {
  await context?.close();
  await browser?.close();
  await front?.close();
  let forms = [];
  if (host) {
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, lines.lines.slice(-60).join('\n'));
    forms = namespaceSecretForms(); // read before the work folder goes
  }
  if (shell !== undefined) closeSync(shell);
  edge?.stop();
  rmSync(work, { recursive: true, force: true });
  if (host) {
    // The whole log, the host's stop included.
    assert.ok(forms.length > 0, 'the host made its grant namespace');
    const leaked = lines.lines.findIndex((line) => forms.some((form) => line.includes(form)));
    assert.equal(leaked, -1, `log line ${leaked} holds the grant namespace secret`);
  }
});

/** A host log line's time stamp in ms. */
const stamp = (line) => Date.parse(/^(\S+Z) /.exec(line)[1]);
const tail = () => lines.lines.slice(-60).join('\n');
const dialogs = () => (existsSync(host.dialogs) ? readFileSync(host.dialogs, 'utf8').split('\n').filter(Boolean).length : 0);
const keyDowns = () => {
  if (!existsSync(eventsFile)) return 0;
  return readFileSync(eventsFile, 'utf8').split('\n').filter((l) => l && JSON.parse(l).type === KEY_DOWN).length;
};

async function command(text) {
  const from = lines.lines.length;
  writeFileSync(shell, `invoke host ${text}\n`);
  return lines.lines[await lines.waitFor(new RegExp(`shell control answer command="${text.split(' ')[0]}"`), from)];
}

/** Waits for the page's picture; answers ms from its WebTransport's start to the first paint. */
async function painted(tab, from) {
  await lines.waitFor(ADMITTED, from);
  await tab.waitForFunction(() => window.__marks.paints.length >= 1, null, HUNG);
  const { opened, first } = await tab.evaluate(() => ({ opened: window.__marks.opened, first: window.__marks.paints[0] }));
  return first - opened;
}

async function noteSpent(tab) {
  for (const url of await tab.evaluate(() => window.__spent)) pageSecrets.add(new URL(url).searchParams.get('cap'));
}

test('the page signs in at the issuer, the owner allows it, and it paints and types over "rwt"', async () => {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.goto(`${front.origin}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  // No password on the edge's page: the sign-in is the person's account.
  assert.equal(await tab.locator('#password').isVisible(), false);
  const from = lines.lines.length;
  const shown = dialogs();
  await tab.click('#signin-submit');
  const ms = await painted(tab, from);
  console.log(`signed in; painted ${ms.toFixed(0)} ms after "rwt" opened`);
  assert.ok(ms <= PAINT_MS, `painted ${ms.toFixed(0)} ms after "rwt" opened`);
  assert.equal(front.visits.issuer, 1, 'one sign-in at the issuer');
  assert.equal(dialogs(), shown + 1, 'the owner was asked once');
  // The token left the address at once.
  assert.equal(new URL(tab.url()).hash, '');
  const urls = await tab.evaluate(() => window.__spent);
  assert.equal(urls.length, 1);
  assert.match(urls[0], /^https:\/\/[^/]+\/rwt\?cap=[0-9a-f]{64}$/);
  // The key the edge bound the capability to is the one the admitted proof named, and it stays in the browser.
  assert.equal(front.thumbprints.length, 1);
  assert.match(front.thumbprints[0], /^[A-Za-z0-9_-]{43}$/);
  const proofs = await tab.evaluate(() => window.__proofKeys);
  assert.equal(proofs.length, 1, 'one proof, on the one connection');
  assert.equal(thumbprintOf(proofs[0]), front.thumbprints[0]);
  const kept = await tab.evaluate(keptKey);
  assert.deepEqual(kept, { jwk: proofs[0], extractable: false, usages: ['sign'] });
  context.__thumbprint = front.thumbprints[0];

  await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
  const before = keyDowns();
  await tab.keyboard.type('hello');
  const deadline = Date.now() + HUNG.timeout;
  while (keyDowns() - before < 5) {
    if (Date.now() > deadline) throw new Error(`${keyDowns() - before} of 5 keys posted\n${tail()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(await tab.evaluate(() => window.__marks.violations), [], 'no content-security refusal');
  assert.deepEqual(errors, []);
  await noteSpent(tab);
  await tab.close();
});

test('a second visit comes back from the standing grant: no sign-in, no dialog', async () => {
  const tab = await context.newPage();
  const shown = dialogs();
  const from = lines.lines.length;
  await tab.goto(`${front.origin}/`);
  const ms = await painted(tab, from);
  console.log(`second visit painted ${ms.toFixed(0)} ms after "rwt" opened`);
  assert.equal(front.visits.issuer, 1, 'no second sign-in at the issuer');
  assert.equal(front.visits.finish, 1, 'no second identity');
  assert.ok(front.visits.again >= 1, 'a capability from the grant');
  assert.equal(dialogs(), shown, 'no dialog');
  assert.equal(await tab.evaluate(() => document.body.dataset.state), 'picture');
  // The same key signed after the reload.
  const proofs = await tab.evaluate(() => window.__proofKeys);
  assert.ok(proofs.length >= 1, 'a proof on the new connection');
  for (const jwk of proofs) assert.equal(thumbprintOf(jwk), context.__thumbprint);
  assert.equal(front.thumbprints.length, 1, 'no new key to sign in for');
  await noteSpent(tab);
  // Kept open: the owner's revocation ends it.
  context.__live = tab;
});

test('the edge restarts with a new key: the page keeps its grant while the host follows, then paints from it', async () => {
  const from = lines.lines.length;
  const restartedAt = Date.now();
  const restarted = await edge.ask('restart');
  const m = /^edge ([0-9a-f]{64})@(\S+)$/.exec(restarted);
  assert.ok(m, restarted);
  assert.notEqual(m[1], edge.node.split('@')[0], 'a new node key');
  assert.equal(m[2], edge.node.split('@')[1], 'on the same address');
  // The new node is told where the host is, as the old one was.
  assert.equal(await edge.ask(`host ${host.nodeId}@${host.nodeAddr}`), 'ok');
  const shown = dialogs();
  const issuer = front.visits.issuer;
  const tab = await context.newPage();
  // What the page said, in order: while the host has not followed the edge yet, the page is told to wait, not to
  // sign in again.
  await tab.addInitScript(() => {
    window.__said = [];
    new MutationObserver(() => {
      const text = document.getElementById('signin-error')?.textContent ?? '';
      if (text && window.__said.at(-1) !== text) window.__said.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const opened = lines.lines.length;
  await tab.goto(`${front.origin}/`);
  // Within the 20 s in which the host reads the edge's bootstrap again, and its new roster.
  const moved = await lines.waitFor(/registration: the edge is another node now — re-bootstrapping/, from);
  const synced = await lines.waitFor(/edge roster synced edges=1/, moved);
  const followedMs = stamp(lines.lines[synced]) - restartedAt;
  console.log(`edge restarted; the host followed its new node in ${followedMs} ms`);
  assert.ok(followedMs <= 30_000, `the host followed the edge after ${followedMs} ms\n${tail()}`);
  // The session opened before the restart went on (it is the host's and the page's, not the edge's); it ends here,
  // since the host serves one remote session at a time.
  assert.equal(await context.__live.evaluate(() => document.body.dataset.state), 'picture');
  await context.__live.close();
  const ms = await painted(tab, opened);
  const said = await tab.evaluate(() => window.__said);
  console.log(`after the edge's restart the kept grant painted (${ms.toFixed(0)} ms after "rwt" opened); the page said ${JSON.stringify(said)}`);
  // Any word the page gave meanwhile was a wait, never a request to sign in again.
  for (const text of said) assert.match(text, /^The computer cannot be reached through the edge just now\. Trying again in \d+ s\.$/, text);
  assert.equal(front.visits.issuer, issuer, 'no sign-in at the issuer');
  assert.equal(dialogs(), shown, 'no dialog');
  const proofs = await tab.evaluate(() => window.__proofKeys);
  for (const jwk of proofs) assert.equal(thumbprintOf(jwk), context.__thumbprint);
  await noteSpent(tab);
  // Kept open in its place: the owner's revocation ends it.
  context.__live = tab;
});

test('a page that sends no proof is closed at 8 s, and it says why', async () => {
  const tab = await context.newPage();
  // This page opens "rwt" but never writes its proof on the first stream.
  await tab.addInitScript(() => {
    window.__rwt = [];
    const Outer = window.WebTransport;
    window.WebTransport = class extends Outer {
      constructor(url, options) {
        super(url, options);
        const at = { opened: performance.now(), closed: null };
        window.__rwt.push(at);
        this.closed.then(
          () => (at.closed = performance.now()),
          () => (at.closed = performance.now()),
        );
      }
    };
    // What the page said, in order.
    window.__said = [];
    new MutationObserver(() => {
      const text = document.getElementById('status-text')?.textContent ?? '';
      if (text && window.__said.at(-1) !== text) window.__said.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
    // Nothing reaches the stream the proof was to go first on.
    const muted = new WeakSet();
    const write = WritableStreamDefaultWriter.prototype.write;
    WritableStreamDefaultWriter.prototype.write = function (chunk) {
      if (chunk instanceof Uint8Array && chunk.length > 4 && new TextDecoder().decode(chunk.subarray(4)).startsWith('{"jwk"')) {
        muted.add(this);
      }
      return muted.has(this) ? Promise.resolve() : write.call(this, chunk);
    };
  });
  const from = lines.lines.length;
  await tab.goto(`${front.origin}/`);
  // The actor host refuses the session with the claim's failure on its close, and the page says it in those words;
  // the reference host's close names no cause ("tavric session ended" for every failed claim): the page says the
  // session ended.
  const ENDED =
    process.env.TAVRIC_HOST_CONTROL_MODE === 'reference'
      ? /^(The session failed|The host closed the session|The connection was lost)\b.*Reconnecting in/
      : /^The host refused the session: PoP claim deadline elapsed\. Reconnecting in/;
  await tab.waitForFunction((re) => window.__said.some((t) => new RegExp(re).test(t)), ENDED.source, HUNG).catch(async (e) => {
    const seen = await tab.evaluate(() => ({ said: window.__said, rwt: window.__rwt }));
    throw new Error(`${e.message}\nthe page: ${JSON.stringify(seen)}\n${lines.lines.slice(from).join('\n')}`);
  });
  const at = await lines.waitFor(/\/rwt quarantine: claim failed — tearing down/, from);
  assert.match(lines.lines[at], /PoP claim deadline elapsed/);
  assert.equal(lines.since(ADMITTED, from).length, 0, 'no session without a proof');
  const first = (await tab.evaluate(() => window.__rwt))[0];
  assert.ok(first?.closed !== null, JSON.stringify(first));
  const ms = first.closed - first.opened;
  console.log(`no proof: closed ${ms.toFixed(0)} ms after "rwt" opened`);
  assert.ok(ms >= 7500 && ms <= 11_000, `closed ${ms.toFixed(0)} ms after "rwt" opened`);
  assert.notEqual(await tab.evaluate(() => document.body.dataset.state), 'picture');
  const said = await tab.evaluate(() => window.__said);
  console.log(`no proof: the page said ${JSON.stringify(said.find((t) => ENDED.test(t)))}`);
  await noteSpent(tab);
  await tab.close();
});

test('the owner revoking the account ends its session within 10 s, and the page asks to sign in again', async () => {
  const tab = context.__live;
  const from = lines.lines.length;
  const answered = await command('revoke_paired {"provider":"velid","subject":"viewer-1"}');
  assert.match(answered, /ok=true/, answered);
  // On the host's clock: from the revocation to the session's end (the grant is checked again every 10 s).
  const end = lines.lines[await lines.waitFor(REVOKED, from)];
  const ended = stamp(end) - stamp(answered);
  console.log(`revoked; the host ended the session after ${ended} ms`);
  assert.ok(ended <= REVOKE_MS + TICK_SLACK_MS, `ended ${ended} ms after the revocation\n${tail()}`);
  await tab.waitForFunction(() => document.body.dataset.state !== 'picture', null, { timeout: 2000 });
  // The grant is gone: the page's next way in is refused and it shows the sign-in.
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  assert.match(await tab.locator('#signin-error').textContent(), /sign in again/i);
  await noteSpent(tab);
  await tab.close();
});

test('remote access off stops the authorisation state with its counts; from anywhere off refuses the edge with 16', async () => {
  // Signed in again (a new grant, the owner asked), so a session is live when access goes off.
  const tab = await context.newPage();
  await tab.goto(`${front.origin}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  let from = lines.lines.length;
  await tab.click('#signin-submit');
  await painted(tab, from);
  await noteSpent(tab);
  from = lines.lines.length;
  // The owner's answer to "Pause anyway?" for the one viewer connected.
  writeFileSync(shell, 'answer yes\n');
  await command('host_ui_set_access {"on":false}');
  const at = await lines.waitFor(/authz lifecycle stopped/, from);
  assert.match(lines.lines[at], /report="StopReport \{ sessions: \d+, capabilities: \d+, transactions: \d+ \}"/, lines.lines[at]);
  await tab.waitForFunction(() => document.body.dataset.state !== 'picture', null, HUNG);
  await command('host_ui_set_access {"on":true}');
  await command('host_ui_set_route {"route":"edge","on":false,"confirmed":true}');
  const refused = await edge.ask(`start ${host.nodeId} edge-late ${'A'.repeat(43)}`);
  assert.equal(refused, 'failed begin_identity: rpc error [16]: From-anywhere access is off');
  await command('host_ui_set_route {"route":"edge","on":true}');
  await tab.close();
});

test("no token, capability, challenge or proof is in the host's log or the edge's", async () => {
  const log = lines.lines.join('\n') + host.out + host.err;
  assert.ok(pageSecrets.size >= 3, 'the visits above spent their capabilities');
  for (const s of pageSecrets) {
    assert.ok(!log.includes(s), `the host logged a capability (${s.slice(0, 6)}…)`);
    assert.ok(!edge.stderr.includes(s), `the edge logged a capability (${s.slice(0, 6)}…)`);
  }
  assert.ok(!/pk1\.\d+\.[0-9a-f]{8}/.test(log), 'no sign-in nonce in the host log');
  assert.ok(!/eyJ[A-Za-z0-9_-]{20,}\./.test(log), 'no ID token in the host log');
  assert.ok(!/"sig"\s*:/.test(log), 'no proof in the host log');
});
