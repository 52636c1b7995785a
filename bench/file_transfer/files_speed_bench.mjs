// Files both ways at speed, beside plain HTTPS on the same listener: a
// release tavric-app with the release profile's switches, headless Chromium
// signed in on the viewer page, and one file of 1 GiB (TAVRIC_BENCH_MIB
// another size; TAVRIC_BENCH_WAIT_S the seconds a step may take, 600) four ways:
//
//   fetch   the page GETs it from the host's "/transfer-probe" (a route only
//           the test switch TAVRIC_TEST_TRANSFER_FILE turns on) into a Blob
//   share   the headless tray's "share <path>" line sends it on the bulk lane
//           until the page's row is ready to save (its Blob made)
//   post    the page POSTs that Blob to "/transfer-probe", stored beside it
//   upload  the Blob dropped on the picture, until the host has renamed the
//           whole file into ~/Downloads/tavric-desktop
//
// Over WebTransport ("/") and data channels ("webrtc"), or only the carriers
// named, in the order fetch, post, upload, share (so the page holds at most
// two copies of the file at once). Prints each time, MiB/s, and the ratios share/fetch and
// upload/post (the goal: at most 1.2 each); the shared and uploaded bytes
// are checked (b3sum) after the clocks stop. A benchmark, not a test.
//
//   cmake --preset release -DTAVRIC_BUILD_BENCHMARKS=OFF
//   cmake --build --preset release --target tavric-app
//   node bench/file_transfer/files_speed_bench.mjs [build/release/tavric-app/tavric-app] [wt] [webrtc]
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { signIn, startHost } from '../../tests/browser/host.mjs';
import { chromium } from '../../tests/browser/playwright.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const appPath = resolve(process.argv[2] ?? join(repo, 'build/release/tavric-app/tavric-app'));
const carriers = process.argv.slice(3).length > 0 ? process.argv.slice(3) : ['wt', 'webrtc'];
const MiB = 1024 * 1024;
const size = Number(process.env.TAVRIC_BENCH_MIB ?? 1024) * MiB;
const WAIT = { timeout: Number(process.env.TAVRIC_BENCH_WAIT_S ?? 600) * 1000 };
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const work = mkdtempSync(join(tmpdir(), 'tavric-files-bench-'));
const blob = join(work, 'blob.bin');
{
  const tile = randomBytes(16 * MiB);
  const fd = openSync(blob, 'w');
  for (let at = 0; at < size; at += tile.length) writeSync(fd, tile, 0, Math.min(tile.length, size - at));
  closeSync(fd);
}
const b3 = (path) => spawnSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).stdout.trim();
const want = b3(blob);

function mibps(ms) {
  return ((size / MiB) * 1000) / ms;
}

async function run(carrier) {
  const home = join(work, `home-${carrier}`);
  const incoming = join(home, 'Downloads', 'tavric-desktop');
  const tray = join(work, `tray-${carrier}`);
  spawnSync('mkfifo', [tray]);
  const host = await startHost(appPath, {
    work,
    home,
    release: true,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SHELL_CONTROL: tray, TAVRIC_TEST_TRANSFER_FILE: blob },
  });
  // A profile on disk, not an off-the-record context: there the browser keeps every Blob in memory, about
  // 2 GiB in all, and a 1 GiB GET into a Blob fails outright ("Failed to fetch", before any byte is read)
  // whenever less is left (probe_fetch_blobs.mjs shows it). With a profile large Blobs go to files, as in a
  // person's browser.
  const context = await chromium.launchPersistentContext(join(work, `profile-${carrier}`), {
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // TAVRIC_BENCH_NETLOG=<folder>: the browser's network log of each carrier's run, to see why a GET failed.
      ...(process.env.TAVRIC_BENCH_NETLOG ? [`--log-net-log=${join(process.env.TAVRIC_BENCH_NETLOG, `netlog-${carrier}.json`)}`] : []),
    ],
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
  });
  const figures = {};
  try {
    const tab = context.pages()[0] ?? (await context.newPage());
    await signIn(tab, host, WAIT, carrier === 'wt' ? '' : carrier);
    await tab.waitForSelector('body[data-state="picture"]', WAIT);

    // fetch: the page's own HTTPS GET, whole into a Blob (kept for the uploads).
    // A GET that fails outright is tried again, and said so, rather than losing the run: the browser closes
    // every HTTP/2 session when the machine's addresses change (its network log: ERR_NETWORK_CHANGED,
    // "Closing current sessions", the GET's stream "Abandoned"), and on a shared machine other tests'
    // network namespaces and veth pairs change them at any moment. The host's route is not involved.
    for (let attempt = 1; ; attempt++) {
      try {
        const got = await tab.evaluate(async () => {
          const t0 = performance.now();
          try {
            const r = await fetch('/transfer-probe', { cache: 'no-store' });
            window.__blob = await r.blob();
            return { ms: performance.now() - t0 };
          } catch (e) {
            return { ms: performance.now() - t0, error: String(e) };
          }
        });
        if (!got.error) {
          figures.fetch = got.ms;
          break;
        }
        // How soon it failed tells a refusal before the body (the browser's Blob store) from a body cut short.
        const said = `fetch attempt ${attempt} failed after ${got.ms.toFixed(0)} ms (${got.error})`;
        if (attempt === 3) throw new Error(said);
        console.log(`${carrier}: ${said}, trying again`);
      } catch (e) {
        if (attempt === 3 || !(e instanceof Error) || !e.message.startsWith('page.evaluate')) throw e;
        console.log(`${carrier}: fetch attempt ${attempt} failed (${e.message.split('\n')[0]}), trying again`);
      }
    }
    console.error(`${carrier}: fetch ${figures.fetch.toFixed(0)} ms`);
    const fetched = await tab.evaluate(() => window.__blob.size);
    if (fetched !== size) throw new Error(`fetch gave ${fetched} bytes`);

    // post: the same Blob to the probe route, stored beside the file.
    figures.post = await tab.evaluate(async () => {
      const t0 = performance.now();
      const r = await fetch('/transfer-probe', { method: 'POST', body: window.__blob });
      await r.text();
      return performance.now() - t0;
    });
    console.error(`${carrier}: post ${figures.post.toFixed(0)} ms`);
    const posted = statSync(`${blob}.posted`).size;
    rmSync(`${blob}.posted`);
    if (posted !== size) throw new Error(`post stored ${posted} bytes`);

    // upload: the Blob dropped on the picture, until the host has the whole file.
    const stored = join(incoming, 'dropped.bin');
    let t0 = performance.now();
    await tab.evaluate(() => {
      const canvas = document.getElementById('screen');
      const r = canvas.getBoundingClientRect();
      const dt = new DataTransfer();
      dt.items.add(new File([window.__blob], 'dropped.bin'));
      canvas.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + 5, clientY: r.top + 5, bubbles: true, cancelable: true }));
    });
    while (!existsSync(stored) || statSync(stored).size !== size) {
      if (performance.now() - t0 > WAIT.timeout) throw new Error('the upload did not arrive');
      await new Promise((r) => setTimeout(r, 5));
    }
    figures.upload = performance.now() - t0;
    console.error(`${carrier}: upload ${figures.upload.toFixed(0)} ms`);
    const uploadedSum = b3(stored);
    rmSync(stored);
    await tab.evaluate(() => delete window.__blob);

    // share: from the tray's line to the page's row ready to save.
    t0 = performance.now();
    const fifo = openSync(tray, 'w');
    writeSync(fifo, `share ${blob}\n`);
    const ready = tab.locator('#transfers li[data-kind="share"][data-state="ready"] a[download="blob.bin"]');
    await ready.waitFor(WAIT);
    figures.share = performance.now() - t0;
    console.error(`${carrier}: share ${figures.share.toFixed(0)} ms`);
    const download = tab.waitForEvent('download', WAIT);
    await ready.click();
    const sharedSum = b3(await (await download).path());
    closeSync(fifo);
    if (sharedSum !== want) throw new Error('the shared file arrived with other bytes');
    if (uploadedSum !== want) throw new Error('the uploaded file arrived with other bytes');
  } catch (e) {
    console.error((host.out + host.err).split('\n').slice(-40).join('\n'));
    const rows = await context.pages()[0]?.evaluate(() => [...document.querySelectorAll('#transfers li')].map((li) => `${li.dataset.kind} ${li.dataset.state}: ${li.textContent}`));
    console.error(`the page's transfers: ${JSON.stringify(rows)}`);
    throw e;
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
    rmSync(home, { recursive: true, force: true });
  }
  return figures;
}

try {
  console.log(`${size / MiB} MiB, ${appPath}, load ${loadavg()}`);
  for (const carrier of carriers) {
    const f = await run(carrier);
    for (const k of ['fetch', 'share', 'post', 'upload']) console.log(`${carrier} ${k.padEnd(6)} ${f[k].toFixed(0).padStart(7)} ms ${mibps(f[k]).toFixed(0).padStart(6)} MiB/s`);
    console.log(`${carrier} share/fetch ${(f.share / f.fetch).toFixed(2)}  upload/post ${(f.upload / f.post).toFixed(2)}  (goal <= 1.2), load ${loadavg()}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
