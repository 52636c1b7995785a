// Hostile workspace input from a page: with workspaces on (TAVRIC_MULTISTREAM=1)
// a signed-in page opens its own session, latches the multistream wire and
// sends 10,000 "stream_add", "stream_swap" and "stream_remove" commands with
// made-up kinds, sources and sids, as fast as the host answers (a window of
// outstanding commands). Every command is answered exactly once, with one of
// the workspace's own reasons; the host keeps serving (its invariant sweep
// found nothing to halt on). Once that session has gone, a fresh page sees
// only the primary in the workspace and can open the second display: no row
// or capacity unit was left behind. Each page's sign-in bodies that do not
// decode (a repeated "password", a second element, text after the body, no
// JSON at all) are refused. Before the flood the page sends frames
// that do not decode (broken JSON, a second "t", a member out of range, a
// unit kind with members by position, a byte-order mark, text after the
// message) and one of a kind the host does not know: each is dropped
// unanswered, the undecodable ones logged by category, and the session
// carries on.
//
//   node tests/browser/workspace_hostile_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node workspace_hostile_test.mjs <tavric-app>');
  process.exit(2);
}

const COMMANDS = 10_000;
const WINDOW = 32;
// The session's command bucket holds 4 and refills at 2 a second; the test switch makes it refill five
// times as fast, so the flood's pauses are a fifth as long and each still lets 3 commands past it, and
// the bucket passes five times as many while the flood runs. Each of those is an add, swap or remove the
// workspace carries out or refuses on its own terms (some hundreds of them; about 150 at the built-in
// rate, where the pauses alone took a minute).
const COMMAND_RATE = 10;
const PAUSE_EVERY = 250;
const PAUSE_MS = 300;
const STEP = { timeout: 420_000 }; // 10,000 commands took 80 s on a loaded machine at the built-in rate
// What the host may answer a workspace command with (the wire's reason codes; "" when accepted).
const REASONS = new Set([
  '', 'rate_limited', 'over_budget', 'capture_failed', 'already_open', 'no_such_stream', 'busy',
  'primary_not_removable', 'primary_not_swappable', 'teardown_failed', 'stopped_by_host', 'secure_desktop',
  'session_gone', 'not_authorized', 'over_cap',
]);

const work = mkdtempSync(join(tmpdir(), 'tavric-workspace-hostile-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** A page of the host's origin, signed in, whose own session speaks the control wire. */
async function controlPage(host) {
  // The test's session connects to the host's port directly, which the page's own policy does not list.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
  const tab = await context.newPage();
  await tab.goto(`https://localhost:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', STEP);
  // Sign-in bodies that do not decode are refused as malformed, and count as no attempt.
  const refused = await tab.evaluate(async (password) => {
    const bodies = [
      JSON.stringify({ password }).replace('}', `,"password":${JSON.stringify(password)}}`),
      JSON.stringify([password, password]),
      `{"password":${JSON.stringify(password)}} {}`,
      'password',
    ];
    const statuses = [];
    for (const body of bodies) {
      const res = await fetch('auth', { method: 'POST', body, credentials: 'same-origin' });
      statuses.push(res.status);
    }
    return statuses;
  }, host.password);
  assert.deepEqual(refused, [400, 400, 400, 400], 'sign-in bodies that do not decode are refused');
  const status = await tab.evaluate(async (password) => {
    const res = await fetch('auth', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ password }),
      credentials: 'same-origin',
    });
    return res.status;
  }, host.password);
  assert.equal(status, 200, 'the page signs in');
  await tab.evaluate(installSession, host.port);
  return { context, tab };
}

// In the page: window.session, a control session with the multistream wire latched.
function installSession(port) {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const frame = (msg) => {
    const body = enc.encode(JSON.stringify(msg));
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  const config = JSON.parse(document.getElementById('tavric-config').textContent);
  const hash = new Uint8Array(config.certHash.match(/../g).map((h) => parseInt(h, 16)));
  const session = { acks: new Map(), answers: 0, twice: [], workspace: null, ended: null };
  window.session = session;
  session.open = async () => {
    const res = await fetch(`wt-ticket?resume=hostile${Date.now()}`, { credentials: 'same-origin', cache: 'no-store' });
    const { ticket } = await res.json();
    const wt = new WebTransport(`https://127.0.0.1:${port}/wt?ticket=${ticket}`, {
      serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
    });
    wt.closed.then(() => (session.ended = 'closed'), (e) => (session.ended = `lost: ${e.message}`));
    await wt.ready;
    session.wt = wt;
    const bidi = await wt.createBidirectionalStream();
    const writer = bidi.writable.getWriter();
    session.send = (msg) => writer.write(frame(msg)).catch(() => undefined);
    // A frame whose text is sent as it stands, JSON or not.
    session.sendText = (text) => {
      const body = enc.encode(text);
      const out = new Uint8Array(4 + body.length);
      new DataView(out.buffer).setUint32(0, body.length);
      out.set(body, 4);
      return writer.write(out).catch(() => undefined);
    };
    session.send({ t: 'hello', mode: 'b3', caps_pending: true });
    session.send({ t: 'caps', av1: false, hevc: false, max_streams: 4, multistream: true });
    // No media lane: this page never reports what it decoded, and a viewer whose lanes stall that long is
    // reaped as gone ("client ACKs stalled"). It watches only its answers and the workspace.
    session.send({ t: 'stream_sub', op: 'sub', sids: [] });
    session.keepAlive = setInterval(() => session.send({ t: 'ka' }), 1000);
    // Any lane the host opens anyway is read and dropped.
    void (async () => {
      const streams = wt.incomingUnidirectionalStreams.getReader();
      for (;;) {
        const { value, done } = await streams.read().catch(() => ({ done: true }));
        if (done) return;
        void value.pipeTo(new WritableStream()).catch(() => undefined);
      }
    })();
    void (async () => {
      const reader = bidi.readable.getReader();
      let buf = new Uint8Array(0);
      let binding = null;
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        const joined = new Uint8Array(buf.length + value.length);
        joined.set(buf);
        joined.set(value, buf.length);
        buf = joined;
        while (buf.length >= 4) {
          const n = new DataView(buf.buffer, buf.byteOffset).getUint32(0);
          if (buf.length < 4 + n) break;
          const msg = JSON.parse(dec.decode(buf.subarray(4, 4 + n)));
          buf = buf.slice(4 + n);
          if (msg.t === 'control_cap') {
            binding = msg.binding;
            session.send({ t: 'control_ready', version: 1, binding });
          } else if (msg.t === 'control_challenge' && msg.binding === binding) {
            session.send({ t: 'control_pong', binding, id: msg.id });
          } else if (msg.t === 'workspace') {
            session.workspace = msg.streams;
          } else if (msg.t === 'stream_ack') {
            if (session.acks.has(msg.op)) session.twice.push(msg.op);
            session.acks.set(msg.op, msg);
            // Only the flood's own commands count towards its window and its wait.
            if (/^c\d+$/.test(msg.op)) session.answers++;
          }
        }
      }
    })();
  };
  session.close = () => {
    clearInterval(session.keepAlive);
    try {
      session.wt.close({ closeCode: 0, reason: 'done' });
    } catch {
      // already closed
    }
  };
}

// Frames that do not decode, each with the category the host logs for it; the
// stream_add ones would be answered if they decoded.
const UNDECODABLE = [
  ['{"t":"stream_add","op":"u1","kind":"display","id":2,}', 'Syntax'],
  ['{"t":"stream_add","op":"u2","kind":"display","id":2', 'Eof'],
  ['{"t":"stream_add","op":"u3","kind":"display","id":-2}', 'Data'],
  ['{"t":"stream_add","t":"stream_add","op":"u4"}', 'Data'],
  ['["claim",1]', 'Data'],
  ['\uFEFF{"t":"ka"}', 'Syntax'],
  ['{"t":"stream_add","op":"u5","kind":"display","id":2} x', 'Syntax'],
];
// A kind the host does not know (tags are case-sensitive): decoded and ignored.
const UNKNOWN_KIND = '{"t":"Stream_add","op":"u6","kind":"display","id":2}';

test('10,000 hostile workspace commands from a page are each answered once and leave nothing behind', STEP, async () => {
  const host = await startHost(appPath, {
    work,
    env: {
      TAVRIC_MULTISTREAM: '1',
      TAVRIC_TEST_COMMAND_RATE: String(COMMAND_RATE),
      TAVRIC_LOG: 'info,tavric_host::control=debug',
    },
    settings: { page_port: 0 },
  });
  const first = await controlPage(host);
  await first.tab.evaluate(() => window.session.open());
  await first.tab.waitForFunction(() => window.session.acks.has('sub'), null, STEP);
  await first.tab.evaluate(
    async (texts) => {
      for (const text of texts) await window.session.sendText(text);
    },
    [...UNDECODABLE.map(([text]) => text), UNKNOWN_KIND],
  );

  const tally = await first.tab.evaluate(async ([count, window_, PAUSE_EVERY, PAUSE_MS]) => {
    const s = window.session;
    // A small seeded generator, so a failure can be replayed.
    let a = 20261220;
    const rnd = () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = (n) => Math.floor(rnd() * n);
    const kinds = ['display', 'display', 'window', 'Display', 'screen', ''];
    const source = () => {
      const kind = kinds[pick(kinds.length)];
      return { kind, id: kind === 'display' ? 1 + pick(3) : pick(5000) };
    };
    // Mostly the sids the workspace shows, sometimes any at all.
    const sid = () => {
      const rows = s.workspace ?? [];
      return pick(10) < 7 && rows.length > 0 ? rows[pick(rows.length)].sid : pick(1 << 20);
    };
    for (let i = 0; i < count; i++) {
      while (i - s.answers >= window_ && s.ended === null) await new Promise((r) => setTimeout(r, 1));
      // Now and then a pause long enough for the rate bucket to refill, so commands get past it.
      if (i % PAUSE_EVERY === PAUSE_EVERY - 1) await new Promise((r) => setTimeout(r, PAUSE_MS));
      if (s.ended !== null) break;
      const op = `c${i}`;
      const what = pick(3);
      if (what === 0) s.send({ t: 'stream_add', op, ...source() });
      else if (what === 1) s.send({ t: 'stream_swap', op, sid: sid(), ...source() });
      else s.send({ t: 'stream_remove', op, sid: sid() });
    }
    const deadline = Date.now() + 60_000;
    while (s.answers < count && s.ended === null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    const reasons = {};
    let ok = 0;
    let missing = 0;
    for (let i = 0; i < count; i++) {
      const ack = s.acks.get(`c${i}`);
      if (!ack) {
        missing++;
        continue;
      }
      if (ack.ok) ok++;
      reasons[ack.reason] = (reasons[ack.reason] ?? 0) + 1;
    }
    return { ok, missing, reasons, twice: s.twice.length, ended: s.ended };
  }, [COMMANDS, WINDOW, PAUSE_EVERY, PAUSE_MS]);
  console.log(`answers: ${JSON.stringify(tally)}`);
  assert.equal(tally.ended, null, `the session stays open under the flood\n${host.out.slice(-6000)}\n${host.err.slice(-6000)}`);
  assert.equal(tally.missing, 0, 'every command is answered');
  assert.equal(tally.twice, 0, 'no command is answered twice');
  for (const reason of Object.keys(tally.reasons)) assert.ok(REASONS.has(reason), `a workspace reason: "${reason}"`);
  assert.ok(tally.ok > 0, 'some commands were taken');
  // The scripted host has two sources to open beside the primary, fewer than its secondary capacity: the
  // flood fills the workspace by source, so a full one answers AlreadyOpen rather than OverBudget.
  assert.ok((tally.reasons.already_open ?? 0) + (tally.reasons.over_budget ?? 0) > 0, 'the workspace filled up');
  assert.ok((tally.reasons.rate_limited ?? 0) > 0, 'the flood met the rate limit');
  // The frames before the flood were read before any of its commands: none was answered.
  const unanswered = await first.tab.evaluate(() =>
    ['u1', 'u2', 'u3', 'u4', 'u5', 'u6'].filter((op) => window.session.acks.has(op)),
  );
  assert.deepEqual(unanswered, [], 'no frame that failed to decode, and no unknown kind, is answered');
  const logged = [...(host.out + host.err).matchAll(/control: undecodable message category="?(\w+)/g)].map((m) => m[1]);
  const categories = UNDECODABLE.map(([, category]) => category);
  assert.deepEqual(logged, categories, 'each undecodable frame is logged once, by its category');

  // The flooding viewer leaves; a fresh one finds only the primary and the capacity free.
  await first.tab.evaluate(() => window.session.close());
  await first.context.close();
  const second = await controlPage(host);
  await second.tab.evaluate(() => window.session.open());
  await second.tab.waitForFunction(
    () => Array.isArray(window.session.workspace) && window.session.workspace.every((row) => row.sid === 0),
    null,
    STEP,
  );
  await second.tab.evaluate(() => window.session.send({ t: 'stream_add', op: 'again', kind: 'display', id: 2 }));
  await second.tab.waitForFunction(() => window.session.acks.has('again'), null, STEP);
  const again = await second.tab.evaluate(() => window.session.acks.get('again'));
  assert.equal(again.ok, true, `the second display opens again: ${JSON.stringify(again)}`);
  await second.tab.evaluate(() => window.session.close());
  await second.context.close();

  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.err);
  assert.match(host.out, /host actor exited status="Halted\(ShutdownHalt\)"/, 'the host halted only when told to');
  assert.doesNotMatch(host.out, /invariant violation/);
});
