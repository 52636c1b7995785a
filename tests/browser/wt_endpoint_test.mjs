// Headless Chromium against the viewer test server's "wt" endpoint: the page
// signs in, takes tickets from "wt-ticket" and opens "wt?ticket=…" with the
// pinned certificate hash. A second session with the same resume token closes
// the first; one ticket admits three sessions and its fourth use is refused.
// The server's connect trace snapshot and log are checked afterwards.
//
//   node wt_endpoint_test.mjs <path to viewer_test_server>
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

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

function startServer() {
  const child = spawn(serverPath, ['--wt'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      TAVRIC_TEST_PASSWORD: password,
      TAVRIC_LOG: 'info',
      NO_COLOR: '1',
      TAVRIC_WT_CONNECT_TRACE: '1',
      TAVRIC_WT_CONNECT_TRACE_FILE: traceFile,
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

async function scenario({ port, certSha256, password }) {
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
  const result = await tab.evaluate(scenario, { port, certSha256, password });
  console.log(JSON.stringify(result, null, 2));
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
  check(snap.entry_count === 6 && snap.last_seq !== null, `six requests reached "wt" (entry_count ${snap.entry_count})`);
  check(!readFileSync(traceFile, 'utf8').includes('ticket='), 'the trace holds no query text');

  await browser.close();
  browser = undefined;
  server.child.stdin.end();
  await server.exited;
  const log = server.log();
  const resumed = log.split('\n').filter((l) => l.includes('WT session resumed by a newer connection'));
  check(resumed.length === 1, `one resume line in the server log (${resumed.length})`);
} catch (e) {
  console.error('FAIL', e);
  failures = Math.max(failures, 1);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server && server.child.exitCode === null) server.child.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
