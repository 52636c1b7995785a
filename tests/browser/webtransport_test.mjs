// Headless Chromium opens a WebTransport session to the QUIC test server with
// a pinned certificate hash and checks what the server does with it.
//
//   node webtransport_test.mjs <path to quic_test_server>
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('usage: node webtransport_test.mjs <quic_test_server>');
  process.exit(2);
}

function startQuicServer() {
  const child = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, info: JSON.parse(line) }));
    child.once('exit', (code) => reject(new Error(`quic_test_server exited with ${code}`)));
  });
}

// WebTransport needs a secure context; http://localhost is one.
function startPageServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>wt</title>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function scenario({ port, hash }) {
  const bytes = new Uint8Array(hash.match(/../g).map((h) => parseInt(h, 16)));
  const out = { steps: [] };
  const dec = new TextDecoder();
  const enc = new TextEncoder();
  const readAll = async (readable) => {
    const reader = readable.getReader();
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return text;
      text += dec.decode(value);
    }
  };
  const wt = new WebTransport(`https://127.0.0.1:${port}/wt`, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: bytes }],
  });
  const closed = wt.closed.then(
    (info) => ({ ok: true, closeCode: info.closeCode, reason: info.reason }),
    (err) => ({ ok: false, error: String(err) }),
  );
  console.log('connecting');
  await wt.ready;
  console.log('ready');
  out.steps.push('ready');

  // Datagram round trip (retried: datagrams may be lost).
  const dgWriter = wt.datagrams.writable.getWriter();
  const dgReader = wt.datagrams.readable.getReader();
  const dgReply = dgReader.read().then(({ value }) => dec.decode(value));
  for (let i = 0; i < 5; ++i) await dgWriter.write(enc.encode('ping'));
  out.datagram = await Promise.race([dgReply, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);

  console.log('datagram ' + out.datagram);
  // Echo on a bidirectional stream.
  const bidi = await wt.createBidirectionalStream();
  const w = bidi.writable.getWriter();
  await w.write(enc.encode('hello '));
  await w.write(enc.encode('webtransport'));
  await w.close();
  out.echo = await readAll(bidi.readable);
  console.log('echo ' + out.echo);

  // Server unidirectional streams: three with priorities, then a report.
  const unis = wt.incomingUnidirectionalStreams.getReader();
  out.uni = [];
  for (let i = 0; i < 4; ++i) {
    const { value } = await unis.read();
    out.uni.push(await readAll(value));
    console.log('uni ' + out.uni.at(-1));
  }

  // A stream the server resets after some data.
  const doomed = await wt.createBidirectionalStream();
  const dw = doomed.writable.getWriter();
  await dw.write(enc.encode('reset please'));
  try {
    out.reset = { ok: true, text: await readAll(doomed.readable) };
  } catch (e) {
    out.reset = { ok: false, error: String(e), code: e.streamErrorCode ?? null };
  }
  console.log('reset ' + JSON.stringify(out.reset));

  // Ask the server to close the session, with the page busy meanwhile, as on a loaded machine: whatever the browser
  // learns of the close is then queued for the page at once. The close must still reach it with its code and
  // reason, not as a lost connection: the server's resets of the session's streams must not overtake its close.
  const bye = await wt.createBidirectionalStream();
  const bw = bye.writable.getWriter();
  await bw.write(enc.encode('close please'));
  for (const start = Date.now(); Date.now() - start < 500; );
  out.closed = await closed;
  return out;
}

let quic;
let page;
let browser;
let userDir;
let failures = 0;
try {
  quic = await startQuicServer();
  page = await startPageServer();
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  browser = context;
  const openTab = async () => {
    const tab = await context.newPage();
    tab.on('console', (m) => console.log('page:', m.text()));
    tab.on('crash', () => console.log('page crashed'));
    await tab.goto(`http://localhost:${page.address().port}/`);
    return tab;
  };
  const tab = await openTab();
  const result = await tab.evaluate(scenario, quic.info);
  await tab.close().catch(() => {});
  console.log(JSON.stringify(result, null, 2));
  const check = (ok, what) => {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    if (!ok) ++failures;
  };
  check(result.echo === 'hello webtransport', 'bidirectional echo');
  check(result.datagram === 'echo:ping', 'datagram round trip');
  const texts = result.uni;
  for (const p of [-10, 0, 10]) check(texts.includes(`priority ${p}`), `uni stream with priority ${p}`);
  check(!result.reset.ok && result.reset.code === 7, 'server reset seen as a stream error with its code');
  const report = texts.find((t) => t.startsWith('acks:')) ?? '';
  check(report.startsWith('acks:acknowledged,acknowledged,acknowledged,'), 'server saw all data acknowledged');
  check(report.includes('priorities:-10,0,10,'), 'priorities read back');
  check(result.closed.ok && result.closed.closeCode === 42 && result.closed.reason === 'bye from server',
    'close code and reason reach the page');
} catch (e) {
  console.error('FAIL', e);
  failures = Math.max(failures, 1);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (page) page.close();
  if (quic) quic.child.stdin.end();
  if (userDir) rmSync(userDir, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
