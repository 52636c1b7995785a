// The composed host end to end, as a person uses it: tavric-app started with
// no option serves its scripted display through the real session path
// (capture chain, encoder, the actor's egress); headless Chromium opens the address
// it prints, signs in, opens "wt" and paints the moving picture within 3 s of
// the session opening; the picture keeps changing. Then SIGINT drains the
// host ("halted") and the process ends cleanly, its log showing the capture
// run's build, start and first frame state.
//
// With the source recorder on (TAVRIC_SOURCE_RECORDER=1), the capture run
// arms it in a run folder of its own under TAVRIC_SOURCE_RECORDER_DIR, whose
// readiness file says what it records, and the viewer is served all the same.
//
// The sign-in uses the container deployment's session password, so the test
// needs no account password of the machine.
//
//   node tests/browser/composed_host_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { launchChromium, lineLog, signIn, startHost } from './host.mjs';

import { instrument, readPicture } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node composed_host_test.mjs <tavric-app>');
  process.exit(2);
}

// The composed host's scripted display (tavric-app/host_start.cpp) showing the
// bar picture (platform/mac/screencapturekit/bar_picture.h), captured, encoded
// and sent through the actor's egress.
const WIDTH = 640;
const HEIGHT = 352;
const BAR_STEP = 8;
const BAR_WIDTH = Math.max(16, WIDTH / 16);
const FIRST_PICTURE_MS = 3000;
const HUNG = { timeout: 120_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-composed-host-'));
// The hosts a test started and that are still running: a test that fails before its SIGINT leaves its host behind,
// whose open output would keep this process alive until ctest's time-out, and hold the next test's profile.
const running = new Set();
async function startTracked(options) {
  const host = await startHost(appPath, options);
  running.add(host);
  host.exited.then(() => running.delete(host));
  return host;
}
afterEach(async () => {
  for (const host of running) {
    host.child.kill('SIGKILL');
    await host.exited;
  }
});
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

test('the composed host serves its scripted display to the viewer page and drains on SIGINT', async () => {
  const lines = lineLog();
  const host = await startTracked({ work, settings: { page_port: 0 }, onLine: (l) => lines.push(l) });
  assert.ok(host.port > 0, host.out);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await signIn(tab, host);

    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    const first = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
    const firstMs = first.painted - first.opened;
    console.log(`first picture ${firstMs.toFixed(0)} ms after the session opened`);
    const a = await tab.evaluate(readPicture);
    assert.deepEqual([a.width, a.height], [WIDTH, HEIGHT], 'the canvas has the picture size');
    assert.ok(a.left[0] > 150 && a.left[1] < 90 && a.left[2] < 90, `left half red: ${a.left}`);
    assert.ok(a.right[2] > 150 && a.right[0] < 90 && a.right[1] < 90, `right half blue: ${a.right}`);
    assert.ok(Math.abs(a.barRun - BAR_WIDTH) <= 4, `one white bar (${JSON.stringify(a)})`);
    assert.ok(firstMs < FIRST_PICTURE_MS, `the first picture was painted ${firstMs.toFixed(0)} ms after the session opened`);

    const seen = await tab.evaluate(() => window.__marks.paints.length);
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
    const b = await tab.evaluate(readPicture);
    assert.notEqual(b.barFrom, a.barFrom, 'the bar moved');
    const off = ((b.barFrom % BAR_STEP) + BAR_STEP) % BAR_STEP;
    assert.ok(off <= 2 || off >= BAR_STEP - 2, `the bar stands on a step (${b.barFrom})`);
    assert.deepEqual(await tab.evaluate(() => window.__marks.violations), [], 'no CSP or integrity violation');
    assert.deepEqual(errors, []);
    // The session's QUIC path is reported while it runs, then its close.
    await lines.waitFor(/web WebTransport connection telemetry armed peer=/);
    await lines.waitFor(/WT path_stats .*path_stats_available=true .*counter_scope="connection"/);
    // The viewer's capabilities registered it in the host's HEVC registry.
    await lines.waitFor(/hevc: viewer registered id=\d+ supports_hevc=(?:true|false) viewers=1/);
    // The key the viewer confirmed carries the reason it was forced for: the capture run's stream build
    // ("sck-stream-rebuild", 4), not none (255). Only the encoder's very first picture, a key no one forced, is
    // handed without one, when the viewer was subscribed from the run's start.
    const delivered = lines.lines[await lines.waitFor(/ledger: handed key delivery completed key_fid=\d+ .*key_reason=\d+\b/)];
    const [, keyFid, keyReason] = delivered.match(/key_fid=(\d+) .*key_reason=(\d+)\b/);
    assert.ok(keyReason === '4' || (keyFid === '1' && keyReason === '255'), delivered);
  } finally {
    await context.close();
  }
  await lines.waitFor(/WT connection closed peer=/);
  await lines.waitFor(/hevc: viewer deregistered id=\d+ viewers=0/);
  // With the viewer gone or not, SIGINT drains the host in order.
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /host actor exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
  // The primary chain's capture environment was reported once its display
  // was resolved; its zero-copy capture run built its encoder and stream,
  // started the stream and reported its first frame's state.
  const log = host.out + host.err;
  for (const line of [
    'Tavric capture environment',
    'BASE encoder built',
    'SCK(zc) stream built',
    'SCK in-process ZERO-COPY capture started (IOSurface→VideoToolbox)',
    'Tavric capture output state',
  ]) {
    assert.ok(log.includes(line), `the host never logged "${line}"`);
  }
});

test('SIGINT while a viewer is still watching drains the host just as cleanly', async () => {
  const host = await startTracked({ work, settings: { page_port: 0 } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);

    // The session is live (its root, lanes and control task running) when the host is told to stop.
    host.child.kill('SIGINT');
    const exit = await host.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
    assert.match(host.out, /host actor exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/);
    assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
  } finally {
    await context.close();
  }
});

test('with the source recorder on, the capture run arms it in its own run folder and serves as ever', async () => {
  const root = join(work, 'recorder');
  const host = await startTracked({
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_SOURCE_RECORDER: '1', TAVRIC_SOURCE_RECORDER_DIR: root },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
  const log = host.out + host.err;
  assert.ok(log.includes('source recorder armed (metadata only)'), log);
  // One run folder, named by the recorder's epoch and this process's id.
  const runs = readdirSync(root).filter((n) => n !== '.quota-lock');
  assert.equal(runs.length, 1, `run folders: ${runs}`);
  assert.match(runs[0], new RegExp(`^\\d+-${host.child.pid}$`));
  assert.ok(existsSync(join(root, '.quota-lock')), 'the quota lock beside the runs');
  const armedText = readFileSync(join(root, runs[0], 'armed.json'), 'utf8');
  const armed = JSON.parse(armedText);
  assert.equal(armedText, JSON.stringify(armed), 'compact, as written');
  assert.deepEqual(Object.keys(armed), Object.keys(armed).slice().sort(), 'keys in byte order');
  assert.equal(armed.schema, 1);
  assert.equal(armed.pid, host.child.pid);
  assert.equal(armed.disk_limit_bytes, 134217728);
  assert.equal(armed.max_reports, 8);
  assert.equal(armed.trigger_gap_us, 500000);
  assert.match(armed.capture_source_sha256, /^[0-9a-f]{64}$/);
  assert.equal(String(runs[0].split('-')[0]), String(armed.epoch_anchor_us));
});
