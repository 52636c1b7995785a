// Why the files bench keeps a browser profile on disk: the page GETs the
// host's "/transfer-probe" file (1 GiB; TAVRIC_BENCH_MIB another size) into
// Blobs it holds, three times, in an off-the-record context (what
// browser.newContext gives) and in one with a profile on disk, then reads
// the same route three times as a stream without keeping it. Prints each
// GET's outcome. Off the record the browser keeps every Blob in memory, about
// 2 GiB in all: the third GET fails outright ("Failed to fetch") within a
// second, while the route answers every streamed GET whole. (A GET can also
// fail at any moment when the machine's addresses change: the browser then
// closes its HTTP/2 sessions; TAVRIC_BENCH_NETLOG on the files bench shows
// which it was.) A diagnostic run by hand, not a test.
//
//   cmake --build --preset release --target tavric-app
//   node bench/file_transfer/probe_fetch_blobs.mjs [build/release/tavric-app/tavric-app]
import { randomBytes } from 'node:crypto';
import { closeSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost } from '../../tests/browser/host.mjs';
import { chromium } from '../../tests/browser/playwright.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const appPath = resolve(process.argv[2] ?? join(repo, 'build/release/tavric-app/tavric-app'));
const MiB = 1024 * 1024;
const size = Number(process.env.TAVRIC_BENCH_MIB ?? 1024) * MiB;
const options = {
  executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
};

const work = mkdtempSync(join(tmpdir(), 'tavric-probe-blobs-'));
const blob = join(work, 'blob.bin');
{
  const tile = randomBytes(16 * MiB);
  const fd = openSync(blob, 'w');
  for (let at = 0; at < size; at += tile.length) writeSync(fd, tile, 0, Math.min(tile.length, size - at));
  closeSync(fd);
}

/** Three GETs the page keeps as Blobs, then three it reads and drops; one line each. */
async function gets(context, origin, how) {
  const tab = context.pages()[0] ?? (await context.newPage());
  await tab.goto(origin);
  for (const keep of [true, true, true, false, false, false]) {
    const r = await tab.evaluate(async (keep) => {
      const t0 = performance.now();
      try {
        const res = await fetch('/transfer-probe', { cache: 'no-store' });
        let n = 0;
        if (keep) {
          const b = await res.blob();
          ((window.__held ??= [])).push(b);
          n = b.size;
        } else {
          const reader = res.body.getReader();
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            n += value.length;
          }
        }
        return { ok: true, n, ms: performance.now() - t0 };
      } catch (e) {
        return { ok: false, why: String(e), ms: performance.now() - t0 };
      }
    }, keep);
    const what = keep ? 'kept as a Blob' : 'read as a stream';
    const outcome = r.ok ? `${r.n === size ? 'whole' : `${r.n} of ${size} bytes`}` : `failed: ${r.why}`;
    console.log(`${how.padEnd(14)} ${what.padEnd(16)} ${outcome} (${r.ms.toFixed(0)} ms)`);
  }
}

const host = await startHost(appPath, { work, release: true, settings: { page_port: 0 }, env: { TAVRIC_TEST_TRANSFER_FILE: blob } });
try {
  const origin = `https://localhost:${host.port}/`;
  const browser = await chromium.launch(options);
  try {
    await gets(await browser.newContext({ ignoreHTTPSErrors: true }), origin, 'off the record');
  } finally {
    await browser.close();
  }
  const profiled = await chromium.launchPersistentContext(join(work, 'profile'), { ...options, ignoreHTTPSErrors: true });
  try {
    await gets(profiled, origin, 'profile');
  } finally {
    await profiled.close();
  }
} finally {
  host.child.kill('SIGINT');
  await host.exited;
  rmSync(work, { recursive: true, force: true });
}
