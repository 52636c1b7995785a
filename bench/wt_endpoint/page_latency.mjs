// Unit written → received by the page, over "wt" on loopback: the viewer test
// server's carrier sends paced synthetic units (1080p60 at 20 Mbit/s: 60 per
// second of 41,667 bytes) on a frame-stream lane, each stamped with the wall
// clock when it was handed to the lane; headless Chromium stamps each unit
// stream when its last byte arrives. Prints p50/p99/max latency and the
// server's CPU time per unit. Run it by hand (a release build for figures):
//
//   node bench/wt_endpoint/page_latency.mjs build/release/host/web_app/viewer_test_server [units] [fps] [bytes]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

// playwright-core comes from the viewer's npm packages (scripts/browser-deps.sh).
const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'viewer', 'package.json'));
const { chromium } = require('playwright-core');

const [serverPath, unitsArg = '600', fpsArg = '60', bytesArg = '41667'] = process.argv.slice(2);
if (!serverPath) {
  console.error('usage: node page_latency.mjs <viewer_test_server> [units] [fps] [bytes]');
  process.exit(2);
}
const UNITS = Number(unitsArg);
const work = mkdtempSync(join(tmpdir(), 'tavric-wt-bench-'));
const home = join(work, 'home');
mkdirSync(join(home, 'Library', 'Logs'), { recursive: true });
const password = 'pw-' + randomBytes(12).toString('hex');

function cpuTicks(pid) {
  // utime and stime, fields 14 and 15 of /proc/<pid>/stat (after the command name).
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

async function pageRun({ port, certSha256, password, units }) {
  const hash = new Uint8Array(certSha256.match(/../g).map((h) => parseInt(h, 16)));
  await fetch('/auth', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password }) });
  const { ticket } = await (await fetch('/wt-ticket')).json();
  const wt = new WebTransport(`https://127.0.0.1:${port}/wt?ticket=${ticket}`, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
  });
  await wt.ready;
  const incoming = wt.incomingUnidirectionalStreams.getReader();
  const latencies = [];
  const reads = [];
  for (let i = 0; i < units; ++i) {
    const { value, done } = await incoming.read();
    if (done) break;
    reads.push((async () => {
      const reader = value.getReader();
      const chunks = [];
      for (;;) {
        const r = await reader.read();
        if (r.done) break;
        chunks.push(r.value);
      }
      const arrivedMs = performance.timeOrigin + performance.now();
      const first = chunks[0];
      if (!first || first.length < 23 || first[6] !== 2) return;  // the INIT carries no stamp
      const v = new DataView(first.buffer, first.byteOffset, first.byteLength);
      const sentUs = Number(v.getBigUint64(15));
      latencies.push(arrivedMs - sentUs / 1000);
    })());
  }
  await Promise.all(reads);
  wt.close();
  return latencies;
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
let server;
let browser;
try {
  server = spawn(serverPath, ['--wt', '--units', unitsArg, '--fps', fpsArg, '--unit-bytes', bytesArg], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, HOME: home, TAVRIC_TEST_PASSWORD: password, TAVRIC_LOG: 'warn', TAVRIC_WT_FRAMESTREAMS: '1' },
  });
  const info = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', (l) => resolve(JSON.parse(l)));
    server.once('exit', (c) => reject(new Error(`server exited with ${c}`)));
  });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  const tab = await (await browser.newContext({ ignoreHTTPSErrors: true })).newPage();
  await tab.goto(`https://127.0.0.1:${info.port}/manifest.webmanifest`);
  const before = cpuTicks(server.pid);
  const lat = await tab.evaluate(pageRun, { ...info, password, units: UNITS });
  const after = cpuTicks(server.pid);
  lat.sort((a, b) => a - b);
  const cpuUsPerUnit = ((after - before) * 10_000) / UNITS;  // 100 ticks a second
  console.log(JSON.stringify({
    units: lat.length,
    fps: Number(fpsArg),
    unit_bytes: Number(bytesArg),
    p50_ms: +pct(lat, 50).toFixed(3),
    p99_ms: +pct(lat, 99).toFixed(3),
    max_ms: +lat[lat.length - 1].toFixed(3),
    server_cpu_us_per_unit: +cpuUsPerUnit.toFixed(1),
    p99_under_5ms: pct(lat, 99) < 5,
  }));
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) server.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
