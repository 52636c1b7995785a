// "Sharp text" on a still screen: the scripted display drawn once and never
// changed (TAVRIC_SCRIPTED_DISPLAY_STILL=1), so no capture ever comes to carry
// a chroma key. Whenever the person turns Sharp text on, the host must key the
// chroma lane from the newest image it captured, and the page must say "4:4:4"
// within a few seconds, on both of its carriers:
//
//   at sign-in    Sharp text remembered on in this browser before the page opened
//   off, then on  switched off once the page shows 4:4:4, then on again
//   opened off    the page opened with Sharp text off (on the multistream wire,
//                 which carries no chroma), then turned on: the page moves to a
//                 connection on the single-stream wire at once, resumed without a
//                 sign-in and on the same transport, and shows 4:4:4
//
// The host offers the multistream wire on both carriers (TAVRIC_MULTISTREAM=1),
// so a page opened with Sharp text off gets it.
// Each switch-on is timed from the click (or from the first picture); the bound
// is generous for a loaded machine and far below what a still screen took
// before: the first full pass of the link estimator at sign-in, and for ever
// after a switch off and on.
//
//   node tests/browser/sharp_text_still_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node sharp_text_still_test.mjs <tavric-app>');
  process.exit(2);
}

// From the switch (or the first picture) to "4:4:4" in the statistics.
const SHARP_WITHIN_MS = 10_000;
const work = mkdtempSync(join(tmpdir(), 'tavric-sharp-still-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-webgl'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The statistics' chroma line ("4:4:4", or "4:2:0 (why not)"). */
async function chromaLine(tab) {
  const stats = (await tab.textContent('#stats')) ?? '';
  return stats.split('\n').find((l) => /^4:[24]:[04]/.test(l.trim()))?.trim() ?? null;
}

/**
 * Waits for "4:4:4" until `ms` after `start` (Date.now() of the switch); fails with the page's last
 * chroma line and the host's chroma lines.
 */
async function sharpWithin(tab, log, what, start, ms = SHARP_WITHIN_MS) {
  let last = null;
  for (;;) {
    last = await chromaLine(tab);
    if (last === '4:4:4') return Date.now() - start;
    if (Date.now() - start >= ms) {
      const hostLines = log.lines.filter((l) => /chroma/i.test(l)).slice(-30).join('\n');
      assert.fail(`${what}: no 4:4:4 within ${ms} ms on a still screen (the page says "${last}"); the host's chroma lines:\n${hostLines}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Clicks the Sharp text switch and waits until the host heard it; returns when it was clicked. */
async function flip(tab, log, on) {
  const from = log.lines.length;
  await tab.click('#btn-sharp');
  const at = Date.now();
  assert.equal(await tab.getAttribute('#btn-sharp', 'aria-pressed'), String(on));
  await log.waitFor(on ? /control: chroma stream.*on=true/ : /control: chroma stream.*on=false/, from);
  return at;
}

/** Waits until the statistics' chroma line matches `re` (they are redrawn every 500 ms). */
async function chromaSays(tab, re) {
  const end = Date.now() + HUNG.timeout;
  for (;;) {
    const line = (await chromaLine(tab)) ?? '';
    if (re.test(line)) return;
    if (Date.now() >= end) assert.fail(`the statistics never said ${re} (they say "${line}")`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The transport the page runs on, and what it passed over (the statistics' first line names both). */
async function transportNow(tab) {
  return tab.evaluate(() => document.body.dataset.transport ?? '');
}

// How each case turns Sharp text on; each returns once the page says 4:4:4, with the time it took.
// `remembered` is what this browser kept of the switch before the page opened.
const CASES = [
  {
    name: 'remembered on at sign-in',
    remembered: 'on',
    run: (tab, log, pictured) => sharpWithin(tab, log, 'remembered on', pictured),
  },
  {
    name: 'switched off, then on again',
    remembered: 'on',
    run: async (tab, log, pictured) => {
      await sharpWithin(tab, log, 'remembered on', pictured);
      await flip(tab, log, false);
      await chromaSays(tab, /Sharp text is off/);
      // Long enough for any chroma already on its way to have come and gone.
      await new Promise((r) => setTimeout(r, 1500));
      const at = await flip(tab, log, true);
      return sharpWithin(tab, log, 'switched on again', at);
    },
  },
  {
    name: 'opened off, turned on',
    remembered: 'off',
    run: async (tab, log) => {
      await chromaSays(tab, /Sharp text is off/);
      // The multistream wire: the Screens panel is offered.
      await tab.waitForSelector('#btn-streams', { state: 'visible', timeout: HUNG.timeout });
      const transport = await transportNow(tab);
      // The overlay's first line names the transport and any passed over, with why.
      const chosen = ((await tab.textContent('#stats')) ?? '').split('\n')[0];
      const signIns = await tab.evaluate(() => performance.getEntriesByType('resource').filter((e) => /\/auth\b/.test(e.name)).length);
      const at = await flip(tab, log, true);
      const took = await sharpWithin(tab, log, 'opened off, turned on', at);
      // The move is the page's own: the same transport, nothing passed over, no second sign-in.
      assert.equal(await transportNow(tab), transport);
      assert.equal(((await tab.textContent('#stats')) ?? '').split('\n')[0], chosen);
      assert.equal(await tab.evaluate(() => performance.getEntriesByType('resource').filter((e) => /\/auth\b/.test(e.name)).length), signIns);
      assert.equal(await tab.evaluate(() => document.body.dataset.state), 'picture');
      // Turned off again: the page goes back to the multistream wire, so other screens can be opened.
      assert.equal(await tab.isHidden('#btn-streams'), true, 'no Screens on the single-stream wire');
      await flip(tab, log, false);
      await chromaSays(tab, /Sharp text is off/);
      await tab.waitForSelector('#btn-streams', { state: 'visible', timeout: HUNG.timeout });
      assert.equal(await transportNow(tab), transport);
      return took;
    },
  },
];

for (const [carrier, page] of [['WebTransport', ''], ['data channels', 'webrtc']]) {
  test(`Sharp text on a still screen shows 4:4:4 within a few seconds, over ${carrier}`, async (t) => {
    const log = lineLog();
    const host = await startHost(appPath, {
      work,
      env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY_STILL: '1', TAVRIC_MULTISTREAM: '1' },
      release: true,
      onLine: (l) => log.push(l),
    });
    try {
      for (const c of CASES) {
        await t.test(c.name, async (tc) => {
          const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
          try {
            const tab = await context.newPage();
            await tab.addInitScript((v) => localStorage.setItem('tavric.sharpText', v), c.remembered);
            await signIn(tab, host, HUNG, page);
            await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
            const pictured = Date.now();
            await tab.click('#btn-stats');
            await tab.waitForFunction(() => !document.getElementById('btn-sharp')?.hidden, null, HUNG);
            tc.diagnostic(`4:4:4 after ${await c.run(tab, log, pictured)} ms`);
          } finally {
            await context.close();
          }
        });
      }
    } finally {
      host.child.kill('SIGINT');
      await host.exited;
    }
  });
}
