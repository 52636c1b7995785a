// Headless Chromium against the viewer test server's "wt" endpoint: the page
// signs in, takes tickets from "wt-ticket" and opens "wt?ticket=…" with the
// pinned certificate hash. The session's carrier sends 100 synthetic units,
// which must arrive as 100 unidirectional streams, each with the frame-stream
// header and its sequence number. Then, with stream credit withheld, a key
// overtakes four more deltas that wait for it: the page must receive a
// tombstone datagram naming them, then the key's stream, and never theirs.
// A second session with the same resume
// token closes the first; one ticket admits three sessions and its fourth use
// is refused. The server's connect trace snapshot and log are checked
// afterwards.
//
//   node wt_endpoint_test.mjs <path to viewer_test_server>
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('usage: node wt_endpoint_test.mjs <viewer_test_server>');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-wt-endpoint-'));
const home = join(work, 'home');
mkdirSync(join(home, 'Library', 'Logs'), { recursive: true });
const traceFile = join(work, 'wt-trace.json');
const password = 'pw-' + randomBytes(12).toString('hex');
const UNITS = 100;
const OVERTAKEN = 4;
// Only a failing run gets near this; each wait ends on a page event.
const LIMIT_MS = 60000;

function startServer() {
  const child = spawn(serverPath, ['--wt', '--units', String(UNITS), '--key-overtakes', String(OVERTAKEN)], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      TAVRIC_TEST_PASSWORD: password,
      TAVRIC_LOG: 'info',
      NO_COLOR: '1',
      TAVRIC_WT_CONNECT_TRACE: '1',
      TAVRIC_WT_CONNECT_TRACE_FILE: traceFile,
      TAVRIC_WT_FRAMESTREAMS: '1',
    },
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, info: JSON.parse(line), log: () => log, exited }));
    child.once('exit', (code) => reject(new Error(`viewer_test_server exited with ${code}: ${log}`)));
  });
}

async function scenario({ port, certSha256, password, units, overtaken, limitMs }) {
  const hash = new Uint8Array(certSha256.match(/../g).map((h) => parseInt(h, 16)));
  const out = {};
  const signin = await fetch('/auth', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password }),
  });
  out.auth = signin.status;
  const ticket = async (resume) => {
    const r = await fetch('/wt-ticket' + (resume ? `?resume=${resume}` : ''));
    return (await r.json()).ticket;
  };
  const open = async (t) => {
    const wt = new WebTransport(`https://127.0.0.1:${port}/wt?ticket=${t}`, {
      serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
    });
    const state = { settled: false };
    const closed = wt.closed.then(
      () => 'closed',
      (e) => `error: ${e}`,
    );
    closed.then(() => (state.settled = true));
    try {
      await wt.ready;
      return { ok: true, wt, closed, state };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  };

  // Units: one stream each, read whole, in whatever order they arrive.
  const readAll = async (readable) => {
    const reader = readable.getReader();
    const chunks = [];
    let size = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.length;
    }
    const all = new Uint8Array(size);
    let at = 0;
    for (const c of chunks) {
      all.set(c, at);
      at += c.length;
    }
    return all;
  };
  const unitOf = (b) => {
    const v = new DataView(b.buffer);
    // [0xFA][lane][seq u32] then the lane frame [kind][length u32][payload]; a delta's payload opens with its frame id.
    return {
      tag: b[0],
      lane: b[1],
      seq: b.length >= 6 ? v.getUint32(2) : -1,
      kind: b[6],
      lengthOk: b.length >= 11 && v.getUint32(7) === b.length - 11,
      fid: b.length >= 15 ? v.getUint32(11) : null,
    };
  };
  const within = (p) => Promise.race([p, new Promise((resolve) => setTimeout(() => resolve('timed out'), limitMs))]);
  const media = await open(await ticket(null));
  out.mediaReady = media.ok;
  out.units = [];
  if (media.ok) {
    // Tombstones: [0xFB][lane][count] then count sequence numbers (u32).
    out.tombstoned = [];
    const held = Array.from({ length: overtaken }, (_, i) => units + i);
    const datagrams = media.wt.datagrams.readable.getReader();
    const tombstone = (async () => {
      for (;;) {
        const { value, done } = await datagrams.read();
        if (done) return 'datagrams ended';
        if (value[0] !== 0xfb) continue;
        const v = new DataView(value.buffer, value.byteOffset, value.byteLength);
        for (let i = 0; i < value[2] && 3 + 4 * i + 4 <= value.length; ++i) out.tombstoned.push(v.getUint32(3 + 4 * i));
        if (held.every((s) => out.tombstoned.includes(s))) return 'named';
      }
    })();
    const incoming = media.wt.incomingUnidirectionalStreams.getReader();
    const bodies = [];
    for (let i = 0; i < units; ++i) {
      const { value, done } = await incoming.read();
      if (done) break;
      bodies.push(readAll(value));
    }
    for (const b of await Promise.all(bodies)) out.units.push(unitOf(b));
    // After the acknowledged units: streams until the key's (a retired
    // stream that was reset is noted, not read).
    out.later = [];
    const key = (async () => {
      for (;;) {
        const { value, done } = await incoming.read();
        if (done) return 'streams ended';
        const b = await readAll(value).catch(() => null);
        const u = b ? unitOf(b) : { reset: true };
        out.later.push(u);
        if (u.kind === 1) return 'arrived';
      }
    })();
    out.tombstone = await within(tombstone);
    out.key = await within(key);
    media.wt.close();
    await media.closed;
  }

  // Resume: a newer session with the same token closes the older one.
  const first = await open(await ticket('resume-browser-01'));
  out.firstReady = first.ok;
  const second = await open(await ticket('resume-browser-01'));
  out.secondReady = second.ok;
  if (first.ok) out.firstClosed = await first.closed;
  out.secondOpenWhenFirstClosed = second.ok && !second.state.settled;

  // One ticket: three sessions, then a refusal.
  const t = await ticket(null);
  out.uses = [];
  for (let i = 0; i < 4; ++i) {
    const s = await open(t);
    out.uses.push(s.ok);
    if (s.ok) {
      s.wt.close();
      await s.closed;
    } else {
      out.refusal = s.error;
    }
  }
  if (second.ok) second.wt.close();
  return out;
}

let server;
let browser;
let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) ++failures;
};
try {
  server = await startServer();
  const { port, certSha256 } = server.info;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  // Any same-origin document will do: the page only needs the origin for its cookie and fetches.
  await tab.goto(`https://127.0.0.1:${port}/manifest.webmanifest`);
  const result = await tab.evaluate(scenario, {
    port,
    certSha256,
    password,
    units: UNITS,
    overtaken: OVERTAKEN,
    limitMs: LIMIT_MS,
  });
  const units = result.units;
  delete result.units;
  const later = result.later ?? [];
  delete result.later;
  console.log('after the acknowledged units:', JSON.stringify(later));
  console.log(JSON.stringify(result, null, 2));
  check(result.mediaReady, 'the media session was accepted');
  check(units.length === UNITS, `${UNITS} unidirectional streams arrived (${units.length})`);
  const seqs = units.map((u) => u.seq).sort((a, b) => a - b);
  check(seqs.every((s, i) => s === i), `their sequence numbers are 0 to ${UNITS - 1}`);
  check(units.every((u) => u.tag === 0xfa && u.lane === 0 && u.lengthOk), 'each opens with the frame-stream header and holds one whole lane frame');
  check(units.every((u) => (u.seq === 0 ? u.kind === 0 : u.kind === 2 && u.fid === u.seq)),
    'the INIT comes first, then the deltas in order of their frame ids');
  const held = Array.from({ length: OVERTAKEN }, (_, i) => UNITS + i);
  check(result.tombstone === 'named', `a tombstone datagram named the ${OVERTAKEN} deltas waiting for credit (${result.tombstone})`);
  check(result.key === 'arrived' && later.some((u) => u.kind === 1 && u.seq > held[held.length - 1]),
    `the key's stream arrived after them (${result.key})`);
  check(!later.some((u) => held.includes(u.seq)), 'the page never saw a stream of the retired deltas');
  check(later.every((u) => !u.reset), 'no stream the page received was reset');
  check(result.auth === 200, 'the page signed in');
  check(result.firstReady && result.secondReady, 'both sessions with the resume token were accepted');
  check(typeof result.firstClosed === 'string', 'the older session was closed by the newer one');
  check(result.secondOpenWhenFirstClosed, 'the newer session was still open when the older one closed');
  check(JSON.stringify(result.uses) === '[true,true,true,false]', 'one ticket admits three sessions, not a fourth');

  // The trace was written before each answer went out, so it is complete for what the page saw.
  const snap = JSON.parse(readFileSync(traceFile, 'utf8'));
  const last = snap.requests[snap.requests.length - 1];
  check(last.stage === 'ticket_refused_403' && last.ticket?.outcome === 'exhausted' && last.ticket.hex_64,
    `the fourth use was refused with 403 as an exhausted ticket (trace: ${JSON.stringify(last)})`);
  check(snap.entry_count === 7 && snap.last_seq !== null, `seven requests reached "wt" (entry_count ${snap.entry_count})`);
  check(!readFileSync(traceFile, 'utf8').includes('ticket='), 'the trace holds no query text');

  await browser.close();
  browser = undefined;
  server.child.stdin.end();
  await server.exited;
  const log = server.log();
  const resumed = log.split('\n').filter((l) => l.includes('WT session resumed by a newer connection'));
  check(resumed.length === 1, `one resume line in the server log (${resumed.length})`);
  const armed = log.split('\n').filter((l) => l.includes('web WebTransport connection telemetry armed'));
  check(armed.length === 6, `path telemetry armed for each of the six sessions (${armed.length})`);
} catch (e) {
  console.error('FAIL', e);
  failures = Math.max(failures, 1);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server && server.child.exitCode === null) server.child.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
