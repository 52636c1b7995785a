// The page's sound path in headless Chromium: Opus from the browser's own
// encoder, framed as the host's sound lane, read and played by the page's
// reader and player; an analyser on the player's output hears the tone.
//
//   node test/page/sound_test.mjs <unit-tests folder holding sound_harness.js>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const harnessDir = process.argv[2];
if (!harnessDir) {
  console.error('usage: node sound_test.mjs <folder with sound_harness.js>');
  process.exit(2);
}

let server;
let browser;

before(async () => {
  server = createServer((req, res) => {
    if (req.url === '/sound_harness.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, 'sound_harness.js')));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><body><script src="/sound_harness.js"></script></body>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

test('a 1 kHz tone from the sound lane plays as a 1 kHz tone', async () => {
  const tab = await browser.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  await tab.goto(`http://localhost:${server.address().port}/`);
  const r = await tab.evaluate(() => window.runSound());
  assert.deepEqual(errors, []);
  // One analyser bin is 48000 / 4096 ≈ 11.7 Hz wide.
  assert.ok(Math.abs(r.peakHz - 1000) < 24, JSON.stringify(r));
  // A second's burst is not queued whole: at most a fifth of a second (ten 20 ms frames, two
  // more for a frame in decode) waits to play, beyond what played while the burst was fed.
  assert.equal(r.played + r.dropped, r.packets, JSON.stringify(r));
  const room = 12 + Math.ceil(r.spanMs / 20);
  assert.ok(r.played >= 5 && r.played <= room, JSON.stringify(r));
  assert.ok(r.spanMs > 500 || r.dropped > 0, JSON.stringify(r));
});
