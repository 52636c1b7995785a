// tavric-app serving a real X desktop: a fresh Xvfb with a solid-colour root,
// selected with TAVRIC_X11_DISPLAY; headless Chromium signs in and the page's
// picture shows the root's colour within ±4 per channel, then the new colour
// once the root is repainted. The colours are greys: a saturated colour
// (#3366cc) arrives as about 50,102,199 in headless Chromium although the
// stream now says BT.709 and its frames are converted so, so it is checked by
// which channel leads. Then the X server is killed mid-session: capture
// ends with the stand-in's error stop and the host keeps serving (a new page
// still gets the sign-in) until SIGINT drains it.
//
//   node tests/browser/x11_desktop_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node x11_desktop_test.mjs <tavric-app>');
  process.exit(2);
}

const WIDTH = 640;
const HEIGHT = 352;
const HUNG = { timeout: 120_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-x11-desktop-'));
let browser;
let xvfb;

/** Starts Xvfb on a free display; resolves with ":N" once it accepts connections. */
function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  xvfb = child;
  return new Promise((resolve, reject) => {
    let number = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve(':' + number.trim());
    });
    child.once('error', (e) => reject(new Error(`cannot start Xvfb (the xvfb package): ${e.message}`)));
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code} before it served`)));
  });
}

function setRoot(display, colour) {
  execFileSync('xsetroot', ['-display', display, '-solid', colour]);
}

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (xvfb && xvfb.exitCode === null) xvfb.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

/** Page side: whether every probe point of the canvas is within ±4 of [r, g, b]. */
function showsColour(want) {
  const c = document.getElementById('screen');
  if (!c || c.width === 0) return false;
  const g = c.getContext('2d');
  for (const [fx, fy] of [[0.1, 0.1], [0.5, 0.5], [0.9, 0.9], [0.25, 0.75], [0.75, 0.25]]) {
    const p = g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
    for (let i = 0; i < 3; i++) if (Math.abs(p[i] - want[i]) > 4) return false;
  }
  return true;
}

async function signedInTab(context, host) {
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  await signIn(tab, host);
  return tab;
}

test('a real X desktop arrives in the page in its colours, and the host outlives its X server', async () => {
  const display = await startXvfb();
  setRoot(display, '#5a5a5a');
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display } });
  assert.ok(host.port > 0, host.out);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await signedInTab(context, host);
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    assert.deepEqual(size, [WIDTH, HEIGHT], 'the canvas has the X screen size');
    await tab.waitForFunction(showsColour, [0x5a, 0x5a, 0x5a], HUNG);

    // Repainted: what the damage reports is captured and sent.
    setRoot(display, '#c8c8c8');
    await tab.waitForFunction(showsColour, [0xc8, 0xc8, 0xc8], HUNG);
    setRoot(display, '#3366cc');
    await tab.waitForFunction(() => {
      const p = document.getElementById('screen').getContext('2d').getImageData(320, 176, 1, 1).data;
      return p[2] > 180 && p[1] > 80 && p[1] < 125 && p[0] < 70;
    }, null, HUNG);
    assert.deepEqual(errors, []);

    // The X server goes away mid-session: the host keeps serving.
    xvfb.kill('SIGKILL');
    const fresh = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const again = await fresh.newPage();
      await again.goto(`https://localhost:${host.port}/`);
      await again.waitForSelector('body[data-state="signin"]', { timeout: 30_000 });
    } finally {
      await fresh.close();
    }
    assert.equal(host.child.exitCode, null, 'the host is still running: ' + host.out + host.err);
  } finally {
    await context.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, /Tavric Desktop stopped \(exit kind halted\)\./);
});
