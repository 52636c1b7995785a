// The tray's "Stop extra screens" end to end, on the headless shell driven
// from outside (TAVRIC_SHELL_CONTROL) with workspaces on (TAVRIC_MULTISTREAM=1:
// a second scripted display, id 2, and a scripted window, id 1000): a
// signed-in page opens both from its "Screens" panel, each in a tile of its
// own; once the tray lists them, "Stop extra screens" closes both tiles, the
// host's list keeps only the main screen, the main picture keeps painting,
// and the activity log records "Extra screens stopped" with "2 stopped".
//
//   node tests/browser/tray_stop_extra_test.mjs <tavric-app>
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
  console.error('usage: node tray_stop_extra_test.mjs <tavric-app>');
  process.exit(2);
}

const SCREENS = [
  { kind: 'display', id: 2, width: 320, height: 192 },
  { kind: 'window', id: 1000, width: 288, height: 160 },
];
const RATE_LIMITED = 'Too many changes at once. Try again in a moment.';

const work = mkdtempSync(join(tmpdir(), 'tavric-tray-stop-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** Opens `source` in a new tile from the Screens panel, asking again while the host says to wait. */
async function openInTile(tab, source) {
  for (let asked = 1; ; asked++) {
    await tab.selectOption('#add-kind', source.kind);
    await tab.fill('#add-id', String(source.id));
    await tab.selectOption('#add-into', 'new');
    await tab.click('#streams-add button[type="submit"]');
    const answer = await tab.waitForFunction(
      ([w, h, limited]) => {
        const tile = [...document.querySelectorAll('figure.stage-tile canvas')].some((c) => c.width === w && c.height === h);
        if (tile) return 'open';
        const note = document.getElementById('streams-message');
        return note.dataset.kind === 'error' && note.textContent === limited ? 'limited' : false;
      },
      [source.width, source.height, RATE_LIMITED],
      HUNG,
    );
    if ((await answer.jsonValue()) === 'open') return;
    assert.ok(asked < 10, `the host kept refusing ${JSON.stringify(source)}`);
    // Told to try again in a moment, as a person would.
    await new Promise((r) => setTimeout(r, 1000));
  }
}

test('"Stop extra screens" closes the two tiles opened from Screens and records "2 stopped"', async () => {
  const control = join(work, 'tray');
  execFileSync('mkfifo', [control]);
  const log = lineLog();
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { DISPLAY: '', WAYLAND_DISPLAY: '', TAVRIC_SHELL_CONTROL: control, TAVRIC_MULTISTREAM: '1' },
    onLine: (line) => log.push(line),
  });
  const tell = (text) => appendFileSync(control, text);
  // A page command as the host window calls it; the answer's line.
  const invoke = async (command, args = '{}') => {
    const from = log.lines.length;
    tell(`invoke host ${command} ${args}\n`);
    const at = await log.waitFor(new RegExp(`shell control answer command="${command}"`), from);
    return log.lines[at];
  };
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    await signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    await tab.click('#btn-streams');
    await tab.waitForFunction(() => document.querySelector('#streams-list li[data-sid="0"]') !== null, null, HUNG);
    for (const source of SCREENS) await openInTile(tab, source);
    assert.equal(await tab.evaluate(() => document.querySelectorAll('figure.stage-tile').length), 2);

    // The tray offers the stop once a tick lists both; resuming access (it is
    // on) answers after the next tick, so each round reads a fresh one.
    let snapshot = '';
    for (let round = 0; round < 10; round++) {
      await invoke('host_ui_set_access', '{"on":true}');
      snapshot = await invoke('host_ui_snapshot');
      if (/\\"streams\\":\[\\"[^\]]*\\",\\"[^\]]*\]/.test(snapshot)) break;
    }
    assert.match(snapshot, /\\"streams\\":\[\\"[^\]]*\\",\\"[^\]]*\]/, 'the tray never listed both screens');

    const from = log.lines.length;
    const painted = await tab.evaluate(() => window.__marks.paints.length);
    tell('click stop-extra\n');
    const stopped = await log.waitFor(/tavric_host::host_stop: host Stop/, from);
    assert.match(log.lines[stopped], /ok=true stopped=2 remaining=""/);
    await tab.waitForFunction(() => document.querySelector('figure.stage-tile') === null, null, HUNG);
    await tab.waitForFunction(
      () => [...document.querySelectorAll('#streams-list li')].every((li) => li.dataset.sid === '0'),
      null,
      HUNG,
    );
    await tab.waitForFunction((n) => window.__marks.paints.length >= n + 5, painted, HUNG);
    // The stop's job answers after the next tick, so the activity is in by then.
    await invoke('host_ui_set_access', '{"on":true}');
    const after = await invoke('host_ui_snapshot');
    assert.match(after, /\\"title\\":\\"Extra screens stopped\\",\\"detail\\":\\"2 stopped\\"/);
    assert.match(after, /\\"streams\\":\[\]/);
    assert.deepEqual(log.since(/tavric_app: information dialog/, from), [], 'the stop showed a dialog');

    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, log.lines.slice(-40).join('\n'));
  } finally {
    await context.close();
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
});
