// The page's file list in headless Chromium, fed hostile host bytes: the
// page's own FilesUi (test/page/files_harness.ts) gets garbage, messages for
// transfers never offered, a share-out longer than offered and a length the
// lane cannot carry, each between good share-outs. The list says what
// happened in words, a good file around the garbage still gets its Save with
// its bytes, and the page throws nothing.
//
//   node test/page/files_test.mjs <unit-tests folder holding files_harness.js>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const harnessDir = process.argv[2];
if (!harnessDir) {
  console.error('usage: node files_test.mjs <folder with files_harness.js>');
  process.exit(2);
}

let server;
let browser;
let origin;

before(async () => {
  server = createServer((req, res) => {
    if (req.url === '/files_harness.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, 'files_harness.js')));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><body><script src="/files_harness.js"></script></body>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://localhost:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

const u32 = (v) => [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
const frame = (m) => [...u32(m.length), ...m];
const offer = (id, name, size) => {
  const n = [...Buffer.from(name)];
  return [0xf1, 1, ...u32(id), ...u32(n.length), ...n, 0, 0, 0, 0, ...u32(size)];
};
const chunk = (id, bytes) => [0xf1, 2, ...u32(id), ...bytes];
const done = (id) => [0xf1, 3, ...u32(id)];
const good = (id, name, text) => [offer(id, name, text.length), chunk(id, [...Buffer.from(text)]), done(id)];

async function page() {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 800, height: 700 } });
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  await tab.goto(`${origin}/`);
  await tab.waitForFunction(() => window.files !== undefined);
  const push = (messages) => tab.evaluate((bytes) => window.files.bulkIn(Uint8Array.from(bytes)), messages.flatMap(frame));
  const rows = () =>
    tab.evaluate(() => [...document.querySelectorAll('#transfers li')].map((li) => `${li.querySelector('.transfer-name').textContent}: ${li.querySelector('.transfer-state').textContent}`));
  const note = () => tab.evaluate(() => document.querySelector('#transfers .transfers-note').textContent);
  // The list is drawn on the next animation frame: past two of them it shows what came.
  const settle = () => tab.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 50)));
  return { context, tab, errors, push, rows, note, settle };
}

async function saved(tab, name) {
  const download = tab.waitForEvent('download');
  await tab.locator(`#transfers a[download="${name}"]`).click();
  return readFileSync(await (await download).path(), 'utf8');
}

test('hostile host messages are said in words and the good files around them are still saved', async () => {
  const cases = [
    { name: 'garbage', messages: [[0x13, 0x37, 0, 1, 2, 3, 4, 5]], note: /does not know \(0x13, 8 bytes\)/ },
    { name: 'a chunk for an unknown transfer', messages: [chunk(4242, [1, 2, 3])], note: /part of a file it never offered \(transfer 4242\)/ },
    { name: 'an end for an unknown transfer', messages: [done(77)], note: /the end of a file it never offered \(transfer 77\)/ },
    { name: 'an unreadable offer', messages: [[0xf1, 1, 0, 0, 0, 9, 0xff, 0xff, 0xff, 0xff]], note: /could not be read \(transfer 9\)/ },
  ];
  for (const c of cases) {
    const p = await page();
    try {
      await p.push([...good(1, 'before.txt', 'first'), ...c.messages, ...c.messages, ...good(2, 'after.txt', 'second')]);
      await p.settle();
      assert.deepEqual(await p.rows(), ['before.txt: 100 %, from the Mac', 'after.txt: 100 %, from the Mac'], c.name);
      assert.match(await p.note(), c.note, c.name);
      assert.match(await p.note(), /\(2 such messages on this connection\)$/, `${c.name}: counted, not repeated`);
      assert.equal((await p.tab.evaluate(() => window.toasts.filter((t) => /ignored/.test(t)))).length, 1, `${c.name}: one toast`);
      assert.equal(await saved(p.tab, 'before.txt'), 'first', c.name);
      assert.equal(await saved(p.tab, 'after.txt'), 'second', c.name);
      assert.deepEqual(p.errors, [], c.name);
    } finally {
      await p.context.close();
    }
  }
});

test('a share-out that breaks says which, and a length the lane cannot carry stops only the lane', async () => {
  const p = await page();
  try {
    await p.push([offer(1, 'long.txt', 2), chunk(1, [1, 2, 3]), done(1), ...good(2, 'ok.txt', 'fine')]);
    await p.push([offer(3, 'cut.txt', 10), chunk(3, [1, 2])]);
    await p.tab.evaluate(() => window.files.bulkIn(Uint8Array.from([0xff, 0xff, 0xff, 0xff, 1, 2, 3])));
    await p.push(good(4, 'never.txt', 'no'));
    await p.settle();
    assert.deepEqual(await p.rows(), [
      'long.txt: Not saved: it was longer than the 2 bytes offered, so it was not saved',
      'ok.txt: 100 %, from the Mac',
      'cut.txt: Not saved: the host sent a message the page cannot read past',
    ]);
    assert.match(await p.note(), /file message of 4294967295 bytes \(at most 65536 are allowed\); files from the Mac stop until the page connects again/);
    // The next connection reads again.
    await p.tab.evaluate(() => window.files.reset());
    await p.push(good(5, 'next.txt', 'again'));
    await p.settle();
    assert.equal((await p.rows()).at(-1), 'next.txt: 100 %, from the Mac');
    assert.equal(await p.note(), '', 'a new connection starts with no notice');
    assert.equal(await saved(p.tab, 'next.txt'), 'again');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.context.close();
  }
});

test('several files dropped at once: each row has its Cancel, and a file cancelled before its turn never goes', async () => {
  const p = await page();
  try {
    await p.tab.evaluate(() => {
      window.hold = true;
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(300_000)], 'a.bin'));
      dt.items.add(new File([new Uint8Array(10)], 'b.bin'));
      dt.items.add(new File([new Uint8Array(20)], 'c.bin'));
      document.getElementById('screen').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, clientX: 320, clientY: 180, bubbles: true, cancelable: true }));
    });
    await p.tab.locator('#transfers li', { hasText: 'b.bin' }).getByRole('button', { name: 'Cancel' }).click();
    await p.settle();
    assert.deepEqual(await p.rows(), ['a.bin: 0 %', 'b.bin: Cancelled', 'c.bin: Waiting']);
    await p.tab.evaluate(() => (window.hold = false));
    await p.tab.waitForFunction(() => document.querySelectorAll('#transfers li[data-state="sent"]').length === 2);
    assert.deepEqual(await p.rows(), ['a.bin: 100 %, sent to the Mac', 'b.bin: Cancelled', 'c.bin: 100 %, sent to the Mac']);
    const offers = await p.tab.evaluate(() =>
      window.sentBulk.filter((m) => m[0] === 0xf1 && m[1] === 1).map((m) => String.fromCharCode(...m.slice(10, 10 + m[9]))),
    );
    assert.deepEqual(offers, ['a.bin', 'c.bin']);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.context.close();
  }
});
