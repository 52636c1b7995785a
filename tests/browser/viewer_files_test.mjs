// Files as a person moves them through the viewer page and tavric-app, in
// headless Chromium, reading only what the page shows:
//
// - a large file and then a second one dropped on the picture at once: each
//   gets a row; the large one is cancelled mid-way (its ".part" was there at
//   the host) and leaves nothing on the Mac side, while the second reaches
//   "100 %" and lands with equal b3sums (8 MiB; 200 MiB with
//   TAVRIC_LONG_TESTS=1);
// - a file the host shares (the headless tray's "share <path>") shows as a
//   row with Save; the person saves it and its b3sum is the shared file's;
// - a viewer that only watches is refused in words and nothing lands;
// - the host going away mid-upload: the row says "lost connection".
//
// Screenshots of the list go to <cwd>/screenshots/viewer_files/.
//
//   node tests/browser/viewer_files_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node viewer_files_test.mjs <tavric-app>');
  process.exit(2);
}
for (const tool of ['b3sum', 'mkfifo']) {
  if (spawnSync(tool, ['--version']).error) {
    console.error(`${tool} is needed`);
    process.exit(77);
  }
}

const LONG = process.env.TAVRIC_LONG_TESTS === '1';
const MiB = 1024 * 1024;
const DROP = (LONG ? 200 : 8) * MiB;
// Large enough that the page is still sending it when the test presses Cancel.
const CANCELLED = 1024 * MiB;
const shots = join(process.cwd(), 'screenshots', 'viewer_files');
const work = mkdtempSync(join(tmpdir(), 'tavric-viewer-files-'));
let browser;

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The same bytes in Node and in the page: a 32-bit xorshift seeded by the size. */
function fill(size) {
  const out = new Uint8Array(size);
  let x = (size ^ 0x9e3779b9) >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

function b3sum(path) {
  const r = spawnSync('b3sum', ['--no-names', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// Runs in the page: one drop event with every file, on the picture's centre.
// A `repeat` file is one MiB of zeros over and over (cheap to make, large to send).
function dropFiles(items) {
  const fillIn = new Function(`return (${window.__fill})`)();
  const canvas = document.getElementById('screen');
  const r = canvas.getBoundingClientRect();
  const dt = new DataTransfer();
  for (const { name, size, repeat } of items) {
    // Blobs made of one blob share its bytes: no gigabyte is held for it.
    const parts = repeat ? new Array(size / (1024 * 1024)).fill(new Blob([new Uint8Array(1024 * 1024)])) : [fillIn(size)];
    dt.items.add(new File(parts, name));
  }
  canvas.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
}

/** The list as the person reads it: "name: state words" per row. */
function rows(tab) {
  return tab.evaluate(() =>
    [...document.querySelectorAll('#transfers li')].map((li) => `${li.querySelector('.transfer-name').textContent}: ${li.querySelector('.transfer-state').textContent}`),
  );
}

function row(tab, name) {
  return tab.locator('#transfers li', { has: tab.locator('.transfer-name', { hasText: name }) });
}

async function waitRow(tab, name, pattern) {
  await tab
    .waitForFunction(
      ([n, p]) =>
        [...document.querySelectorAll('#transfers li')].some(
          (li) => li.querySelector('.transfer-name').textContent === n && new RegExp(p).test(li.querySelector('.transfer-state').textContent),
        ),
      [name, pattern.source],
      HUNG,
    )
    .catch(async (e) => {
      throw new Error(`${e.message}: the list showed ${JSON.stringify(await rows(tab))}`);
    });
}

async function until(check, what, ms = HUNG.timeout) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const partsIn = (dir) => (existsSync(dir) ? readdirSync(dir).filter((f) => f.endsWith('.part')) : []);

async function session(page, tag) {
  const home = join(work, `home-${tag}`);
  const incoming = join(home, 'Downloads', 'tavric-desktop');
  const tray = join(work, `tray-${tag}`);
  assert.equal(spawnSync('mkfifo', [tray]).status, 0);
  const host = await startHost(appPath, { work, home, settings: { page_port: 0 }, env: { TAVRIC_ICE_STUN: '', TAVRIC_SHELL_CONTROL: tray } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true, bypassCSP: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  await signIn(tab, host, HUNG, page);
  await tab.waitForSelector('body[data-state="picture"]', HUNG);
  await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
  await tab.evaluate((f) => (window.__fill = f), fill.toString());
  return { tag, home, incoming, tray, host, context, tab, errors };
}

async function end(s) {
  await s.context.close();
  s.host.child.kill('SIGINT');
  await s.host.exited;
}

for (const page of ['', 'webrtc']) {
  test(`${page || 'WebTransport'}: a cancel mid-way leaves nothing, the next file reaches 100 %, a share-out is saved`, HUNG, async () => {
    const s = await session(page, page || 'wt');
    const { tab, incoming } = s;
    try {
      const started = Date.now();
      await tab.evaluate(dropFiles, [
        { name: 'cancelled.bin', size: CANCELLED, repeat: true },
        { name: 'whole.bin', size: DROP },
      ]);
      await waitRow(tab, 'whole.bin', /^Waiting$/);
      await waitRow(tab, 'cancelled.bin', /^[1-9]\d? %$/);
      // Mid-way: the host is writing its temporary file.
      await until(() => partsIn(incoming).length === 1, 'the host to hold a .part');
      await tab.screenshot({ path: join(shots, `${s.tag}-sending.png`) });
      await row(tab, 'cancelled.bin').getByRole('button', { name: 'Cancel' }).click();
      await waitRow(tab, 'cancelled.bin', /^Cancelled$/);
      await waitRow(tab, 'whole.bin', /^100 %, sent to the Mac$/);
      const stored = join(incoming, 'whole.bin');
      await until(() => existsSync(stored) && statSync(stored).size === DROP, 'whole.bin at the host');
      console.log(`${s.tag}: cancelled one, ${DROP / MiB} MiB stored in ${Date.now() - started} ms`);
      writeFileSync(join(work, 'want'), fill(DROP));
      assert.equal(b3sum(stored), b3sum(join(work, 'want')), 'whole.bin has the bytes dropped');
      assert.deepEqual(readdirSync(incoming).sort(), ['whole.bin'], 'nothing of the cancelled file is left on the Mac side');

      // The other way: the Mac shares a file; it waits in the list until the person saves it.
      const shared = join(work, `shared-${s.tag}.bin`);
      writeFileSync(shared, fill(3 * MiB + 17));
      writeFileSync(s.tray, `share ${shared}\n`);
      await waitRow(tab, `shared-${s.tag}.bin`, /^100 %, from the Mac$/);
      await tab.screenshot({ path: join(shots, `${s.tag}-list.png`) });
      const download = tab.waitForEvent('download', HUNG);
      await row(tab, `shared-${s.tag}.bin`).getByRole('link', { name: 'Save' }).click();
      const got = await download;
      assert.equal(got.suggestedFilename(), `shared-${s.tag}.bin`);
      assert.equal(b3sum(await got.path()), b3sum(shared));
      assert.deepEqual(s.errors, []);
    } finally {
      await end(s);
    }
  });
}

test('a watching viewer is refused in words, and a lost connection mid-upload says so', HUNG, async () => {
  const s = await session('', 'refusals');
  const { tab, incoming } = s;
  try {
    // Another browser: its own sign-in, and the first viewer keeps control.
    const other = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true, viewport: { width: 1280, height: 800 } });
    const watcher = await other.newPage();
    await signIn(watcher, s.host);
    await watcher.waitForSelector('body[data-state="picture"]', HUNG);
    await watcher.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Watching', null, { timeout: 15000 }).catch(async (e) => {
      throw new Error(`${e.message}: roles ${await watcher.evaluate(() => document.getElementById('panel-role')?.textContent)} / ${await tab.evaluate(() => document.getElementById('panel-role')?.textContent)}`);
    });
    await watcher.evaluate((f) => (window.__fill = f), fill.toString());
    await watcher.evaluate(dropFiles, [{ name: 'watched.bin', size: 1000 }]);
    await waitRow(watcher, 'watched.bin', /^Not sent: refused by the host \(only the viewer in control can send files\)$/);
    await watcher.screenshot({ path: join(shots, 'refused.png') });
    await other.close();

    await tab.evaluate(dropFiles, [{ name: 'cut.bin', size: CANCELLED, repeat: true }]);
    await waitRow(tab, 'cut.bin', /^[1-9]\d? %$/);
    s.host.child.kill('SIGINT');
    await s.host.exited;
    await waitRow(tab, 'cut.bin', /^Not sent: lost connection$/);
    await tab.screenshot({ path: join(shots, 'lost.png') });
    assert.deepEqual(existsSync(incoming) ? readdirSync(incoming) : [], [], 'nothing of either file on the Mac side');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.context.close();
    s.host.child.kill('SIGINT');
  }
});
