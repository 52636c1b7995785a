// The Mac's pointer shape and clipboard text reach the viewer page of a real
// tavric-app: the host's AppKit stand-in is driven through a scripted desktop
// folder (TAVRIC_SCRIPTED_DESKTOP: "cursor" names the current cursor, "copy"
// is text another application copies), and the page shows the I-beam then
// the arrow on its picture and writes the copied text to its own clipboard
// once, however often the same text is copied.
//
//   node tests/browser/desktop_watches_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node desktop_watches_test.mjs <tavric-app>');
  process.exit(2);
}

const HUNG = { timeout: 120_000 };
const work = mkdtempSync(join(tmpdir(), 'tavric-desktop-watches-'));
const desktop = join(work, 'desktop');
let browser;

before(async () => {
  mkdirSync(desktop, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Records what the page writes to its clipboard (headless Chromium has no
// system clipboard to read back).
function recordClipboard() {
  window.__clipboardWrites = [];
  if (!navigator.clipboard) return;
  navigator.clipboard.writeText = async (text) => {
    window.__clipboardWrites.push(text);
  };
}

// Another application copies `text` on the Mac; resolves once the host took it.
async function macCopies(text) {
  const file = join(desktop, 'copy');
  writeFileSync(file, text);
  const until = Date.now() + 10_000;
  while (existsSync(file)) {
    assert.ok(Date.now() < until, 'the host looked at its pasteboard');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("the Mac's pointer shape and clipboard text reach the viewer page", async () => {
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DESKTOP: desktop } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await tab.addInitScript(recordClipboard);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);

    // The I-beam, then the arrow: the picture's own pointer follows.
    writeFileSync(join(desktop, 'cursor'), 'IBeamCursor');
    await tab.waitForFunction(() => document.getElementById('screen').style.cursor === 'text', null, HUNG);
    writeFileSync(join(desktop, 'cursor'), 'arrowCursor');
    await tab.waitForFunction(() => document.getElementById('screen').style.cursor === 'default', null, HUNG);

    await macCopies('copied on the Mac');
    await tab.waitForFunction(() => window.__clipboardWrites.length > 0, null, HUNG);
    await macCopies('copied on the Mac');
    // A later copy arrives after anything the repeated one could have sent.
    await macCopies('and then this');
    await tab.waitForFunction(() => window.__clipboardWrites.length > 1, null, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__clipboardWrites), ['copied on the Mac', 'and then this']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
});
