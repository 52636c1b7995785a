// The viewer page against the viewer test server's WebTransport endpoint, the
// host played with its own bytes (viewer_test_server --picture): headless
// Chromium signs in on "/", the page opens "wt", greets the host on the
// control stream, answers the liveness lease, subscribes to stream 0 and
// paints the H.264 picture the host's encoder makes of a scripted pattern
// (a white bar moving over a black band; red left half, blue right half).
// Run once with a plain video lane and once with a stream per unit.
//
// Every wait is on a page or process event; the time limits only bound a
// hung run.
//
//   node test/page/wt_picture_test.mjs <viewer_test_server>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { instrument, readPicture } from './picture_probe.mjs';

const serverPath = process.argv[2];
if (!serverPath) {
  console.error('usage: node wt_picture_test.mjs <viewer_test_server>');
  process.exit(2);
}

const WIDTH = 640;
const HEIGHT = 360;
// The pattern of scripted_host_session.h.
const BAR_STEP = 8;
const BAR_WIDTH = Math.max(16, WIDTH / 16);
// What the person waits for once the session opens.
const FIRST_PICTURE_MS = 2000;
const HUNG = { timeout: 120_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-wt-picture-'));
let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** Starts the server; resolves once it prints where it listens. */
function startServer(name, env) {
  const home = join(work, name, 'home');
  mkdirSync(join(home, 'Library', 'Logs'), { recursive: true });
  const password = 'pw-' + randomBytes(12).toString('hex');
  const child = spawn(serverPath, ['--wt', '--picture', `${WIDTH}x${HEIGHT}`, '--fps', '30'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, TAVRIC_TEST_PASSWORD: password, TAVRIC_LOG: 'info', NO_COLOR: '1', ...env },
  });
  const server = { child, password, log: '', waiters: [] };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    server.log += d;
    server.waiters = server.waiters.filter((w) => !w());
  });
  server.exited = new Promise((resolve) => child.once('exit', resolve));
  /** Resolves once the log holds a line that `match` accepts. */
  server.logLine = (match) =>
    new Promise((resolve) => {
      const look = () => {
        const line = server.log.split('\n').find(match);
        if (line !== undefined) resolve(line);
        return line !== undefined;
      };
      if (!look()) server.waiters.push(look);
    });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => {
      server.info = JSON.parse(line);
      resolve(server);
    });
    child.once('exit', (code) => reject(new Error(`viewer_test_server exited with ${code}: ${server.log}`)));
  });
}

/** The bar where the pattern puts it: a run of its width starting on a step. */
function assertBar(p, what) {
  assert.ok(Math.abs(p.barRun - BAR_WIDTH) <= 4 && p.barTo - p.barFrom + 1 === p.barRun, `${what}: one white bar of ${BAR_WIDTH} px (${JSON.stringify(p)})`);
  const off = ((p.barFrom % BAR_STEP) + BAR_STEP) % BAR_STEP;
  assert.ok(off <= 2 || off >= BAR_STEP - 2, `${what}: the bar starts on a step of ${BAR_STEP} px (${p.barFrom})`);
}

const lanes = [
  { name: 'one plain video lane', env: {} },
  { name: 'one stream per unit', env: { TAVRIC_WT_FRAMESTREAMS: '1' } },
];

describe('the viewer page over WebTransport against the host played with its own bytes', () => {
  for (const lane of lanes) {
    test(`${lane.name}: signs in, greets the host and paints the moving picture`, async () => {
      const server = await startServer(lane.name.replace(/\W+/g, '-'), lane.env);
      const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
      try {
        const tab = await context.newPage();
        const errors = [];
        tab.on('pageerror', (e) => errors.push(String(e)));
        await tab.addInitScript(instrument);
        await tab.goto(`https://127.0.0.1:${server.info.port}/`);
        await tab.waitForSelector('body[data-state="signin"]', HUNG);
        await tab.fill('#password', server.password);
        await tab.click('#signin-submit');

        await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
        const first = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
        const firstMs = first.painted - first.opened;
        console.log(`${lane.name}: first picture ${firstMs.toFixed(0)} ms after the session opened`);
        const a = await tab.evaluate(readPicture);
        assert.deepEqual([a.width, a.height], [WIDTH, HEIGHT], 'the canvas has the picture size');
        assert.ok(a.left[0] > 150 && a.left[1] < 90 && a.left[2] < 90, `left half red: ${a.left}`);
        assert.ok(a.right[2] > 150 && a.right[0] < 90 && a.right[1] < 90, `right half blue: ${a.right}`);
        assertBar(a, 'first picture');
        assert.ok(firstMs < FIRST_PICTURE_MS, `the first picture was painted ${firstMs.toFixed(0)} ms after the session opened`);

        // The picture keeps changing: some frames later the bar stands elsewhere.
        const seen = await tab.evaluate(() => window.__marks.paints.length);
        await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
        const b = await tab.evaluate(readPicture);
        assertBar(b, 'a later picture');
        assert.notEqual(b.barFrom, a.barFrom, 'the bar moved');
        assert.equal(await tab.getAttribute('body', 'data-state'), 'picture', 'the page shows the picture');

        // The host's own decoder read what the page sent: the greeting in order, the lease answered, nothing refused.
        await server.logLine((l) => l.includes('viewer message') && l.includes('ControlPong'));
        const kinds = server.log
          .split('\n')
          .filter((l) => l.includes('viewer message') && !l.includes('refused'))
          .map((l) => /kind="(\w+)"/.exec(l)?.[1]);
        assert.deepEqual(kinds.slice(0, 3), ['Hello', 'Caps', 'StreamSub'], server.log);
        assert.ok(kinds.includes('ControlReady'), 'the liveness offer was accepted');
        assert.deepEqual(server.log.split('\n').filter((l) => l.includes('refused')), []);
        assert.deepEqual(await tab.evaluate(() => window.__marks.violations), [], 'no CSP or integrity violation');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
        server.child.stdin.end();
        await server.exited;
      }
    });
  }
});
