// An idle controller keeps its session: a viewer signs in to tavric-app,
// takes control and then does nothing for five minutes. All that time the
// page answers the host's liveness challenges on its own; the lease never
// lapses, the connection is the one it opened, the page stays the
// controller, and a move it makes at the end reaches the Mac.
//
// A long run (over five minutes), so not part of every CI pass: it runs only
// with TAVRIC_LONG_TESTS=1 (TAVRIC_IDLE_MS shortens or lengthens the idle time).
//
//   TAVRIC_LONG_TESTS=1 node tests/browser/idle_lease_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: TAVRIC_LONG_TESTS=1 node idle_lease_test.mjs <tavric-app>');
  process.exit(2);
}

const LONG = process.env.TAVRIC_LONG_TESTS === '1';
const IDLE_MS = Number(process.env.TAVRIC_IDLE_MS ?? 5 * 60_000);
const LOOK_EVERY_MS = 10_000;
const MOVED = 5;

const work = mkdtempSync(join(tmpdir(), 'tavric-idle-lease-'));
const eventsFile = join(work, 'posted.jsonl');
let browser;

before(async () => {
  if (LONG) browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

function movesPosted() {
  if (!existsSync(eventsFile)) return 0;
  return readFileSync(eventsFile, 'utf8')
    .split('\n')
    .filter((l) => l.startsWith('{') && JSON.parse(l).type === MOVED).length;
}

// Runs in the page before its scripts: counts the page's lease answers as it writes them.
function countPongs() {
  window.__pongs = 0;
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof Uint8Array && text.decode(chunk.subarray(4)).startsWith('{"t":"control_pong"')) window.__pongs++;
    return write.call(this, chunk);
  };
}

const count = (out, line) => out.split('\n').filter((l) => l.includes(line)).length;

test('an idle controller keeps its lease, its connection and control', { skip: !LONG && 'a long run: set TAVRIC_LONG_TESTS=1' }, async () => {
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_POSTED_EVENTS_FILE: eventsFile } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(countPongs);
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await signIn(tab, host);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    const opened = count(host.out + host.err, 'web WebTransport connection telemetry armed');
    assert.equal(opened, 1, 'one connection opened');
    const startPongs = await tab.evaluate(() => window.__pongs);

    const start = Date.now();
    while (Date.now() - start < IDLE_MS) {
      await tab.waitForTimeout(Math.min(LOOK_EVERY_MS, IDLE_MS - (Date.now() - start)));
      const page = await tab.evaluate(() => ({ state: document.body.dataset.state, role: document.getElementById('panel-role')?.textContent }));
      const at = `${Math.round((Date.now() - start) / 1000)} s idle`;
      assert.equal(page.role, 'Controller', `still the controller at ${at}`);
      assert.equal(count(host.out + host.err, 'control liveness expired'), 0, `the lease held at ${at}`);
      assert.equal(count(host.out + host.err, 'web WebTransport connection telemetry armed'), opened, `the same connection at ${at}`);
    }
    const pongs = (await tab.evaluate(() => window.__pongs)) - startPongs;
    assert.ok(pongs > 0, 'the page answered the lease while idle');
    console.log(`idle ${Math.round(IDLE_MS / 1000)} s: ${pongs} lease answers, one connection, still the controller`);

    const before = movesPosted();
    const box = await tab.locator('#screen').boundingBox();
    await tab.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const deadline = Date.now() + HUNG.timeout;
    while (movesPosted() === before && Date.now() < deadline) await tab.waitForTimeout(20);
    assert.ok(movesPosted() > before, 'a move after the idle time reaches the Mac');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
});
