// A still screen's idle refresh and the refinement of its next change, on a
// "webrtc?native" page in headless Chromium: tavric-app's scripted display
// moves for 3 s, holds still, and changes once at 11 s.
//
// What the host must show, and the page see:
// - the first idle refresh is staged no sooner than 2 s after the last unit
//   the pump sent (the watchdog looks every 500 ms, so by 2.6 s), and
//   further refreshes follow at least 2 s apart;
// - the change after a confirmed idle refresh waits one capture tick for a
//   final image ("native first wake settled before VT submit"), and is a wake followed by two
//   refinements, each staged about 500 ms after the output before it, the
//   second confirmed with none remaining;
// - the page decodes every unit the pump sent: its `framesDecoded` climbs by
//   the refreshes, the wake and both refinements while the screen is still.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine.
//
//   node tests/browser/native_idle_refresh_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { NATIVE_CHROMIUM, until } from './native_page.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node native_idle_refresh_test.mjs <tavric-app>');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-idle-refresh-'));
let browser;

before(async () => {
  browser = await launchChromium(NATIVE_CHROMIUM);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The instant (ms since the epoch) a host log line was written. */
const at = (line) => Date.parse(line.slice(0, line.indexOf(' ')));
const fields = (line) => Object.fromEntries([...line.matchAll(/(\w+)=(\d+)/g)].map((m) => [m[1], Number(m[2])]));

test('a still screen gets its idle refresh at 2 s, not sooner, and its next change two refinements 500 ms apart, all decoded by the page', async () => {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: '90',
      // One change, 8 s into the still screen (then the next 8 s later).
      TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES: '240',
      TAVRIC_NATIVE_RTP_TRACE_MS: '0',
    },
  });
  const lines = () => (host.out + host.err).split('\n');
  const tail = () => lines().filter((l) => !l.includes('link_tick')).slice(-120).join('\n');
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const decoded = async () => (await tab.evaluate(() => window.TavricNative))?.framesDecoded ?? 0;
    await until(async () => (await decoded()) >= 30, 'the moving picture decodes');
    // Past the change at 11 s and both its refinements.
    await until(async () => lines().some((l) => l.includes('native deferred refinement VT output confirmed') && l.includes('remaining=0')),
      'the change refined');
    await new Promise((r) => setTimeout(r, 2500)); // the page's figures refresh once a second
    const sent = lines().filter((l) => l.includes('native RTP AU send'));
    const finalDecoded = await decoded();

    // The last moving unit, then the first refresh: at 2 s or later, never at 1.9 s.
    const refreshes = lines().filter((l) => l.includes('native idle refresh staged'));
    assert.ok(refreshes.length > 0, `an idle refresh was staged\n${tail()}`);
    const firstRefresh = at(refreshes[0]);
    const lastBefore = sent.filter((l) => at(l) < firstRefresh).at(-1);
    const quiet = firstRefresh - at(lastBefore);
    console.log(`first idle refresh ${quiet} ms after the last unit sent; ${refreshes.length} refreshes staged`);
    assert.ok(quiet >= 2000, `the idle refresh came ${quiet} ms after the last unit: ${lastBefore}\n${refreshes[0]}`);
    assert.ok(quiet < 2600, `the idle refresh came ${quiet} ms after the last unit`);
    for (let i = 1; i < refreshes.length; i++) {
      assert.ok(at(refreshes[i]) - at(refreshes[i - 1]) >= 2000, `refreshes ${at(refreshes[i]) - at(refreshes[i - 1])} ms apart`);
    }

    // The change waited one capture tick for a final image before it went out as the wake.
    assert.ok(lines().some((l) => l.includes('native first wake settled before VT submit')), `the wake settled\n${tail()}`);
    // The change: the wake's output, then two refinements 500 ms after each output.
    const staged = lines().filter((l) => l.includes('native deferred refinement staged'));
    const confirmed = lines().filter((l) => l.includes('native deferred refinement VT output confirmed'));
    assert.ok(staged.length >= 2, `two refinements staged\n${tail()}`);
    assert.deepEqual(confirmed.slice(0, 2).map((l) => fields(l).remaining), [1, 0], confirmed.join('\n'));
    const gap = at(staged[1]) - at(staged[0]);
    console.log(`refinements staged ${gap} ms apart`);
    assert.ok(gap >= 480 && gap < 800, `refinements staged ${gap} ms apart\n${staged.join('\n')}`);
    assert.ok(at(confirmed[0]) < at(staged[1]), 'the second refinement follows the first one\'s output');

    // The page decoded every unit the pump sent.
    console.log(`page decoded ${finalDecoded} of ${sent.length} units sent`);
    assert.ok(finalDecoded >= sent.length - 1, `the page decoded ${finalDecoded} of ${sent.length}\n${tail()}`);
    assert.deepEqual(errors, [], 'no page error');
    await context.close();
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
});
