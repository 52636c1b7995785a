// The tray's quit end to end, on the headless shell driven from outside
// (TAVRIC_SHELL_CONTROL): with a viewer watching, the quit asks the owner
// first; a dialog nobody answers and an answer of no both leave the host
// serving that viewer; an answer of yes stops the login agent (none on this
// system, which is said), ends the shell, and the host drains as the tray's
// ("host actor drained after its tray exited") before the program exits with 0.
//
//   node tests/browser/tray_quit_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node tray_quit_test.mjs <tavric-app>');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-tray-quit-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

test('the tray quit asks while a viewer watches, keeps serving on no, and drains before exiting on yes', async () => {
  const control = join(work, 'tray');
  execFileSync('mkfifo', [control]);
  const log = lineLog();
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { DISPLAY: '', WAYLAND_DISPLAY: '', TAVRIC_SHELL_CONTROL: control },
    onLine: (line) => log.push(line),
  });
  const tell = (text) => appendFileSync(control, text);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);

    // Nobody answers the dialog: that is no.
    const asked = log.lines.length;
    tell('click quit\n');
    const question = await log.waitFor(/tavric_app: quit asks the owner/, asked);
    assert.match(
      log.lines[question],
      /question="1 viewer is connected\. Quitting Tavric Desktop will disconnect it\. Quit anyway\?"/,
    );
    await log.waitFor(/tavric_app: quit declined sessions=1/, question);

    // The owner says no: the viewer keeps its picture.
    const no = log.lines.length;
    tell('answer no\nclick quit\n');
    await log.waitFor(/tavric_app: quit declined sessions=1/, no);
    const painted = await tab.evaluate(() => window.__marks.paints.length);
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 5, painted, HUNG);
    assert.equal(host.child.exitCode, null, 'the host still runs after a declined quit');

    const yes = log.lines.length;
    tell('answer yes\nclick quit\n');
    const exit = await host.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, log.lines.join('\n'));
    // What stops, in order: the login agent, the shell, then the host's drain.
    const order = [
      /tavric_app: quit asks the owner/,
      /tavric_app: no login agent to stop|tavric_app: login agent stopped/,
      /tavric_app: quitting sessions=1/,
      /tavric_app: the shell has ended: waiting for the host to drain/,
      /host actor drained after its tray exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/,
      /^Tavric Desktop stopped \(exit kind halted\)\.$/,
    ];
    let at = yes;
    for (const re of order) {
      const i = log.lines.findIndex((l, n) => n >= at && re.test(l));
      assert.ok(i >= 0, `${re} after line ${at}:\n${log.lines.slice(yes).join('\n')}`);
      at = i;
    }
  } finally {
    await context.close();
  }
});
