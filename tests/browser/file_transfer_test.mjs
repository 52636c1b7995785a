// Files both ways between the page and tavric-app: headless Chromium signs
// in, drops files on the picture (0 B, 1 B, 65,530 B and 200 MiB, and names
// that collide, climb out of the folder or are only dots) and finds each in
// the host's ~/Downloads/tavric-desktop with the bytes it sent (b3sum), none
// replaced and nothing anywhere else; then a file the host shares (the
// headless tray's "share <path>" line) arrives in the page as a download
// with the same b3sum once the person presses its Save. Over WebTransport ("/") and over data channels
// ("webrtc"). The same drops reach the reference host (TAVRIC_HOST_CONTROL_MODE=reference) over both.
//
//   node tests/browser/file_transfer_test.mjs <tavric-app>
//   TAVRIC_FILES_CASES=reference node tests/browser/file_transfer_test.mjs <tavric-app>   # only the reference host
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node file_transfer_test.mjs <tavric-app>');
  process.exit(2);
}
for (const tool of ['b3sum', 'mkfifo']) {
  if (spawnSync(tool, ['--version']).error) {
    console.error(`${tool} is needed`);
    process.exit(77);
  }
}

const work = mkdtempSync(join(tmpdir(), 'tavric-files-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The same bytes in Node and in the page: a byte stream from a 32-bit xorshift seeded by the size. */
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

/** Every file under `dir`, relative to it. */
function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

// Runs in the page: drops files made by `fill` on the picture's centre, one
// drop event each (the page sends them one after another).
async function dropFiles(items) {
  const fillIn = new Function(`return (${window.__fill})`)();
  const canvas = document.getElementById('screen');
  const r = canvas.getBoundingClientRect();
  for (const { name, size } of items) {
    const dt = new DataTransfer();
    dt.items.add(new File([fillIn(size)], name));
    canvas.dispatchEvent(
      new DragEvent('drop', { dataTransfer: dt, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }),
    );
  }
}

const MiB = 1024 * 1024;

async function filesBothWays(page) {
  const home = join(work, `home-${page || 'wt'}`);
  const incoming = join(home, 'Downloads', 'tavric-desktop');
  mkdirSync(incoming, { recursive: true });
  writeFileSync(join(incoming, 'report.pdf'), 'old report');
  writeFileSync(join(incoming, 'report (2).pdf'), 'old report 2');
  const tray = join(work, `tray-${page || 'wt'}`);
  assert.equal(spawnSync('mkfifo', [tray]).status, 0);
  const host = await startHost(appPath, { work, home, settings: { page_port: 0 }, env: { TAVRIC_ICE_STUN: '', TAVRIC_SHELL_CONTROL: tray } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true, bypassCSP: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await signIn(tab, host, HUNG, page);
    await tab.waitForSelector('body[data-state="picture"]', HUNG);
    await tab.evaluate((f) => (window.__fill = f), fill.toString());

    const drops = [
      { name: 'empty.bin', size: 0, stored: 'empty.bin' },
      { name: 'one.bin', size: 1, stored: 'one.bin' },
      { name: 'small.bin', size: 65_530, stored: 'small.bin' },
      { name: 'report.pdf', size: 10, stored: 'report (3).pdf' },
      { name: '../../etc/passwd', size: 5, stored: 'passwd' },
      { name: '. ..', size: 3, stored: 'tavric-upload' },
      { name: 'big.bin', size: 200 * MiB, stored: 'big.bin' },
    ];
    const started = Date.now();
    await tab.evaluate(dropFiles, drops.map(({ name, size }) => ({ name, size })));
    const last = join(incoming, 'big.bin');
    const end = Date.now() + HUNG.timeout - 15_000;
    while (!existsSync(last) || statSync(last).size !== 200 * MiB) {
      assert.ok(Date.now() < end, `the uploads did not all arrive (${filesUnder(incoming).join(', ')}):\n${(host.out + host.err).split('\n').filter((l) => /upload|bulk/.test(l)).slice(-30).join('\n')}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    console.log(`${page || 'wt'}: ${drops.length} drops (200 MiB among them) stored in ${Date.now() - started} ms`);
    for (const d of drops) {
      const path = join(incoming, d.stored);
      writeFileSync(join(work, 'want'), fill(d.size));
      assert.equal(b3sum(path), b3sum(join(work, 'want')), `${d.name} stored as ${d.stored}`);
    }
    assert.equal(b3sum(join(incoming, 'report.pdf')), spawnSync('b3sum', ['--no-names'], { input: 'old report' }).stdout.toString().trim());
    const everything = filesUnder(home);
    const uploads = everything.filter((f) => f.startsWith(join('Downloads', 'tavric-desktop')));
    assert.equal(uploads.length, drops.length + 2, uploads.join(', '));
    for (const f of everything) {
      assert.ok(!f.endsWith('.part'), `no temporary file is left: ${f}`);
      assert.ok(uploads.includes(f) || !/(passwd|tavric-upload|\.bin$|report)/.test(f), `nothing lands elsewhere: ${f}`);
    }

    // The other way: a file the Mac shares becomes a download of the same bytes.
    const shared = join(work, `shared-${page || 'wt'}.bin`);
    writeFileSync(shared, fill(3 * MiB + 17));
    writeFileSync(tray, `share ${shared}\n`);
    // It waits in the page's list until the person saves it.
    const save = tab.locator(`#transfers li[data-kind="share"][data-state="ready"] a[download="shared-${page || 'wt'}.bin"]`);
    await save.waitFor(HUNG);
    const download = tab.waitForEvent('download', HUNG);
    await save.click();
    const got = await download;
    assert.equal(got.suggestedFilename(), `shared-${page || 'wt'}.bin`);
    assert.equal(b3sum(await got.path()), b3sum(shared));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

// The reference host: each session decided in process, its uploads stored
// under the reference authority's right to act.
async function referenceDrops(page) {
  const home = join(work, `reference-home-${page || 'wt'}`);
  const incoming = join(home, 'Downloads', 'tavric-desktop');
  const host = await startHost(appPath, {
    work,
    home,
    settings: { page_port: 0 },
    env: { TAVRIC_HOST_CONTROL_MODE: 'reference', TAVRIC_ICE_STUN: '' },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true, viewport: { width: 1280, height: 800 } });
  try {
    assert.doesNotMatch(host.out + host.err, /host actor|Actor listener bound/, 'no host-control actor runs');
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await signIn(tab, host, HUNG, page);
    await tab.waitForSelector('body[data-state="picture"]', HUNG);
    await tab.evaluate((f) => (window.__fill = f), fill.toString());
    const drops = [
      { name: 'empty.bin', size: 0 },
      { name: 'one.bin', size: 1 },
      { name: 'small.bin', size: 65_530 },
      { name: 'eight.bin', size: 8 * MiB + 3 },
    ];
    await tab.evaluate(dropFiles, drops);
    const last = join(incoming, 'eight.bin');
    const end = Date.now() + HUNG.timeout - 15_000;
    while (!existsSync(last) || statSync(last).size !== 8 * MiB + 3) {
      assert.ok(Date.now() < end, `the uploads did not all arrive (${existsSync(incoming) ? filesUnder(incoming).join(', ') : 'no folder'}):\n${(host.out + host.err).split('\n').filter((l) => /upload|bulk/.test(l)).slice(-30).join('\n')}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    for (const d of drops) {
      writeFileSync(join(work, 'want'), fill(d.size));
      assert.equal(b3sum(join(incoming, d.name)), b3sum(join(work, 'want')), `${d.name} over ${page || 'wt'}`);
    }
    assert.deepEqual(filesUnder(incoming), drops.map((d) => d.name).sort(), 'nothing else, no temporary file');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

// TAVRIC_FILES_CASES=reference: only the reference host's cases.
const onlyReference = process.env.TAVRIC_FILES_CASES === 'reference';

test('over WebTransport files go both ways between the page and the host', { ...HUNG, skip: onlyReference }, () => filesBothWays(''));

test('over data channels files go both ways between the page and the host', { ...HUNG, skip: onlyReference }, () => filesBothWays('webrtc'));

test('in reference mode files dropped over WebTransport reach the host whole', HUNG, () => referenceDrops(''));

test('in reference mode files dropped over data channels reach the host whole', HUNG, () => referenceDrops('webrtc'));
