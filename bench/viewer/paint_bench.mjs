// How fast the viewer page decodes and paints: x264 encodes a moving 1080p30
// test pattern (no B-frames, as the host's encoder), the page's own lane
// reader and video pipeline take the units at 30 per second in headless
// Chromium, and the benchmark prints frames painted and dropped and the time
// from a unit's arrival to its paint (p50, p99, max).
//
//   cmake --build --preset ci --target tavric_viewer
//   node bench/viewer/paint_bench.mjs [seconds=60] [build/ci/viewer/unit-tests]
//
// The network is not part of this figure; it measures the page alone.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(repo, 'viewer/package.json'))('playwright-core');
const seconds = Number(process.argv[2] ?? 60);
const harnessDir = resolve(process.argv[3] ?? join(repo, 'build/ci/viewer/unit-tests'));
const FPS = 30;

const work = mkdtempSync(join(tmpdir(), 'tavric-paint-bench-'));
try {
  const raw = join(work, 'bench.h264');
  console.log(`encoding ${seconds} s of 1080p30…`);
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=s=1920x1080:r=${FPS}`, '-t', String(seconds),
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'veryfast', '-tune', 'zerolatency', '-profile:v', 'high',
    '-bf', '0', '-g', String(FPS * 10), '-b:v', '8M', '-x264-params', 'aud=1', '-f', 'h264', '-y', raw,
  ]);
  const bytes = readFileSync(raw);
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
  }
  let codec = '';
  for (let i = 0; i + 7 < bytes.length && !codec; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      codec = `avc1.${[bytes[i + 4], bytes[i + 5], bytes[i + 6]].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('')}`;
    }
  }
  const unit = (kind, payload) => {
    const head = Buffer.alloc(5);
    head[0] = kind;
    head.writeUInt32BE(payload.length, 1);
    return Buffer.concat([head, payload]);
  };
  const parts = [unit(0, Buffer.from(JSON.stringify({ role: 'base', codec, codedWidth: 1920, codedHeight: 1080, sid: 0, epoch: 1 })))];
  starts.forEach((s, fid) => {
    const au = bytes.subarray(s, starts[fid + 1] ?? bytes.length);
    const head = Buffer.alloc(12);
    head.writeUInt32BE(fid, 0);
    head.writeBigUInt64BE(BigInt(fid) * 33_333n, 4);
    const isKey = au.some((_, i) => i + 3 < au.length && au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 5);
    parts.push(unit(isKey ? 1 : 2, Buffer.concat([head, au])));
  });
  writeFileSync(join(work, 'lane.bin'), Buffer.concat(parts));

  const server = createServer((req, res) => {
    if (req.url === '/lane.bin') res.end(readFileSync(join(work, 'lane.bin')));
    else if (req.url === '/decode_harness.js') res.end(readFileSync(join(harnessDir, 'decode_harness.js')));
    else res.end('<!doctype html><meta charset="utf-8"><body><script src="/decode_harness.js"></script></body>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const tab = await browser.newPage();
  await tab.goto(`http://localhost:${server.address().port}/`);
  const r = await tab.evaluate((fps) => window.runPacedLane('/lane.bin', fps), FPS);
  await browser.close();
  server.close();
  console.log(`${codec} 1920x1080 @ ${FPS} fps, ${r.frames} frames over ${r.seconds.toFixed(1)} s`);
  console.log(`painted ${r.painted}, dropped ${r.dropped}, key requests ${r.keyRequests}`);
  console.log(`decode ${r.decodeMs.toFixed(2)} ms mean; arrival→paint p50 ${r.latencyP50.toFixed(2)} ms, p99 ${r.latencyP99.toFixed(2)} ms, max ${r.latencyMax.toFixed(2)} ms`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
