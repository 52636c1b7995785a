// Chromium's remote "rwt" connect beside its LAN "wt" connect, side by side
// in one run of tavric-app (actor mode, the release profile's switches, remote
// access on against the fake edge, all on loopback). Each round makes one
// connect of each kind, in alternating order, with what it needs already in
// hand: a "wt" ticket the signed-in page fetched, an "rwt" capability the
// edge minted for a fresh WebCrypto key. A connect is timed in the page from
// `new WebTransport` to the host's first bytes on the control stream, which
// for "rwt" come only once the proof on that stream has admitted the viewer;
// the proof's signing is inside the time. Prints both medians (and p90), the
// ratio and the goal (≤ 1.2). A benchmark, not a test: it checks nothing.
//
//   cmake --preset release && cmake --build --preset release --target tavric-app tavric_fake_edge
//   node bench/remote_access/connect_bench.mjs [rounds=21] [build/release/tavric-app/tavric-app] \
//        [build/release/tests/fake_edge/tavric_fake_edge]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, lineLog } from '../../tests/browser/host.mjs';
import { mintWhenReady, newViewerKey, startEdge, startRemoteHost } from '../../tests/browser/remote_edge.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const rounds = Number(process.argv[2] ?? 21);
const appPath = resolve(process.argv[3] ?? join(repo, 'build/release/tavric-app/tavric-app'));
const edgePath = resolve(process.argv[4] ?? join(repo, 'build/release/tests/fake_edge/tavric_fake_edge'));

/** Page: one timed connect. `kind` "wt" takes `ticket`, "rwt" the capability `cap` and the key `key`. */
async function connectOnce({ kind, cap, key, port, hash }) {
  let ticket;
  const hex = (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
  const frame = (obj) => {
    const body = new TextEncoder().encode(JSON.stringify(obj));
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  // The ticket's fetch is timed on its own: a page that had none would fetch it first.
  let ticketMs;
  if (kind === 'wt') {
    const t = performance.now();
    ticket = (await (await fetch('/wt-ticket?resume=')).json()).ticket;
    ticketMs = performance.now() - t;
  }
  const t0 = performance.now();
  const url =
    kind === 'wt' ? `https://localhost:${port}/wt?ticket=${ticket}` : `https://localhost:${port}/rwt?cap=${cap.capability}`;
  const proof = kind === 'rwt' ? window.__rwt.popFrame(cap, key) : null;
  const wt = new WebTransport(url, { serverCertificateHashes: [{ algorithm: 'sha-256', value: hex(hash) }] });
  try {
    await wt.ready;
    const readyMs = performance.now() - t0;
    const control = await wt.createBidirectionalStream();
    const writer = control.writable.getWriter();
    if (proof) await writer.write(await proof);
    await writer.write(frame({ t: 'hello', mode: 'b3', caps_pending: false }));
    const reader = control.readable.getReader();
    const { done } = await Promise.race([reader.read(), new Promise((_, no) => setTimeout(() => no(new Error('no answer in 15 s')), 15000))]);
    if (done) throw new Error('the control stream ended');
    const ms = performance.now() - t0;
    wt.close({ closeCode: 0, reason: 'bench' });
    await Promise.race([wt.closed.catch(() => undefined), new Promise((r) => setTimeout(r, 2000))]);
    return { ms, readyMs, ticketMs };
  } catch (e) {
    wt.close();
    return { error: String(e) };
  }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(s.length * q) - 1))];
};

const work = mkdtempSync(join(tmpdir(), 'tavric-connect-bench-'));
const lines = lineLog();
let browser;
let edge;
let host;
try {
  const load = loadavg()[0];
  browser = await launchChromium();
  edge = await startEdge(edgePath);
  host = await startRemoteHost(appPath, edge, { work, lines, release: true, env: { TAVRIC_LOG: process.env.TAVRIC_BENCH_LOG_FILTER ?? 'info' } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
  const tab = await context.newPage();
  await tab.goto(`https://localhost:${host.port}/`);
  const config = JSON.parse(await tab.evaluate(() => document.getElementById('tavric-config').textContent));
  const signedIn = await tab.evaluate(async (password) => {
    const r = await fetch('/auth', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password }) });
    return r.status;
  }, host.password);
  if (signedIn !== 200) throw new Error(`sign-in answered ${signedIn}`);
  const times = { wt: [], rwt: [] };
  const ready = { wt: [], rwt: [] };
  const withTicket = [];
  // One unmeasured connect of each kind first: the first of each warms the page's and the host's paths.
  for (let round = -1; round < rounds; ++round) {
    const order = round % 2 === 0 ? ['wt', 'rwt'] : ['rwt', 'wt'];
    for (const kind of order) {
      const args = { kind, port: config.wtPort, hash: config.certHash };
      if (kind === 'rwt') {
        const key = await tab.evaluate(newViewerKey);
        args.cap = await mintWhenReady(edge, host.nodeId, key.thumbprint);
        args.key = key.index;
        if (args.cap.wt_cert_sha256 !== config.certHash) throw new Error('the capability pins another certificate');
      }
      const r = await tab.evaluate(connectOnce, args);
      if (r.error) throw new Error(`${kind} connect ${round}: ${r.error}\n${lines.lines.slice(-30).join('\n')}`);
      if (round >= 0) {
        times[kind].push(r.ms);
        ready[kind].push(r.readyMs);
        if (kind === 'wt') withTicket.push(r.ticketMs + r.ms);
      }
      // The session ends before the next connect.
      await new Promise((res) => setTimeout(res, 300));
    }
  }
  const wt50 = quantile(times.wt, 0.5);
  const rwt50 = quantile(times.rwt, 0.5);
  const admitted = lines.since(/\/rwt quarantine: admitted — session started/, 0).length;
  console.log(`rounds ${rounds} (interleaved, alternating order), load average ${load.toFixed(2)} → ${loadavg()[0].toFixed(2)}`);
  console.log(`wt  (ticket in hand) ms: median ${wt50.toFixed(1)} p90 ${quantile(times.wt, 0.9).toFixed(1)} all ${times.wt.map((t) => t.toFixed(0)).join(' ')}`);
  console.log(`rwt (capability in hand) ms: median ${rwt50.toFixed(1)} p90 ${quantile(times.rwt, 0.9).toFixed(1)} all ${times.rwt.map((t) => t.toFixed(0)).join(' ')}`);
  console.log(`of which to the session's ready: wt median ${quantile(ready.wt, 0.5).toFixed(1)}, rwt median ${quantile(ready.rwt, 0.5).toFixed(1)}`);
  const wtt50 = quantile(withTicket, 0.5);
  console.log(`wt with the ticket's fetch in the time: median ${wtt50.toFixed(1)} (ratio rwt/that ${(rwt50 / wtt50).toFixed(2)})`);
  console.log(`rwt admissions logged ${admitted} of ${rounds + 1}`);
  console.log(`ratio rwt/wt ${(rwt50 / wt50).toFixed(2)} (goal ≤ 1.20: ${rwt50 / wt50 <= 1.2 ? 'met' : 'NOT met'})`);
} finally {
  // TAVRIC_BENCH_LOG=<file> keeps the host's log, to see where a connect's time goes.
  if (process.env.TAVRIC_BENCH_LOG) writeFileSync(process.env.TAVRIC_BENCH_LOG, lines.lines.join('\n') + '\n');
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  edge?.stop();
  rmSync(work, { recursive: true, force: true });
}
