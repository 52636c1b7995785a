// The host window in the real program with real viewers: the GTK shell and
// WebKitGTK under Xvfb and a session bus of its own (run under with_display.sh),
// driven through TAVRIC_SHELL_CONTROL's "click" and "eval" lines, with headless
// Chromium viewers signed in over the LAN. With one viewer the Overview reads
// "Sharing now" and "1 viewer connected" and offers "Send a file". With two
// viewers on the LAN route its switch asks "Turn off access · On this
// network?" with "2 viewers using this route will be disconnected."; Cancel
// keeps the route on and both viewers stay; "Turn
// off access" ends both viewers' sessions (their pages leave the picture) and
// the row reads "Off".
//
//   node tavric-app/host_window_viewers_gtk_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog, startHost } from '../tests/browser/host.mjs';

import { instrument } from '../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node host_window_viewers_gtk_test.mjs <tavric-app>');
  process.exit(2);
}
if (!process.env.TAVRIC_SHELL_DISPLAY || !process.env.DISPLAY) {
  console.error('skipped: needs Xvfb and a session bus (run under with_display.sh)');
  process.exit(77);
}

/** The address the host gives its LAN route (the one routed towards the internet), if any. */
function lanAddress() {
  const r = spawnSync('ip', ['-4', 'route', 'get', '1.1.1.1'], { encoding: 'utf8' });
  return /\bsrc (\d+\.\d+\.\d+\.\d+)/.exec(r.stdout ?? '')?.[1];
}

const lan = lanAddress();
if (!lan) {
  console.error('skipped: this machine has no routed address for the LAN route');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-host-window-viewers-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** A viewer signed in over the LAN whose picture paints. */
async function viewer(host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 960, height: 600 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  await tab.goto(`https://${lan}:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  await tab.waitForFunction(() => window.__marks.paints.length >= 2, null, HUNG);
  return { context, tab };
}

/** The value of an eval or command answer line, read back from its JSON text. */
function evalValue(line) {
  const body = /ok=true body="(.*)"$/.exec(line);
  if (!body) return { ok: false, line };
  return { ok: true, value: JSON.parse(JSON.parse(`"${body[1]}"`)) };
}

/** The host window driven as a person's clicks would be, read back through its own page. */
function hostWindow(control, log) {
  const tell = (text) => appendFileSync(control, `${text}\n`);
  const answer = /shell control eval answer|shell control line refused/;
  let lastAnswer;
  // One evaluation in the host window; undefined when the window is not there yet.
  // The control takes one line per script.
  const evaluate = async (script) => {
    const from = log.lines.length;
    tell(`eval host ${script.replace(/\s*\n\s*/g, ' ')}`);
    const got = evalValue(log.lines[await log.waitFor(answer, from)]);
    if (!got.ok) lastAnswer = got.line;
    return got.ok ? got.value : undefined;
  };
  return {
    tell,
    evaluate,
    // Evaluates `script` until it gives `wanted` (compared as JSON), and returns the last value.
    async reads(script, wanted) {
      const deadline = Date.now() + HUNG.timeout;
      let last;
      while (Date.now() < deadline) {
        last = await evaluate(script);
        if (last === undefined) last = lastAnswer;
        if (JSON.stringify(last) === JSON.stringify(wanted)) return last;
      }
      assert.fail(`the host window answers ${JSON.stringify(last)} to ${script}, not ${JSON.stringify(wanted)}`);
    },
  };
}

const overview = (viewers) => `JSON.stringify({
  page: document.querySelector('#content .page')?.dataset.page,
  pill: document.getElementById('status-pill')?.textContent.trim(),
  viewers: [...document.querySelectorAll('#content .row-title')].some((t) => t.textContent === '${viewers}'),
  send: [...document.querySelectorAll('#content velid-button button')].some((b) => b.textContent.trim() === 'Send a file'),
})`;

const DIALOG = `JSON.stringify({
  open: Boolean(document.querySelector('#dialog dialog')?.open),
  title: document.querySelector('#dialog dialog h2')?.textContent,
  text: document.querySelector('#dialog dialog p')?.textContent,
})`;
const clickInDialog = (label) =>
  `[...document.querySelectorAll('#dialog velid-button button')].find((b) => b.textContent.trim() === '${label}').click(), 'clicked'`;
const LAN_STATE = 'document.getElementById("route-state-lan")?.textContent';

test('the Overview with one viewer, and the LAN switch with two viewers on it', async () => {
  const control = join(work, 'control');
  execFileSync('mkfifo', [control]);
  const log = lineLog();
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_SHELL_CONTROL: control },
    onLine: (line) => log.push(line),
  });
  const win = hostWindow(control, log);
  // A page command's answer line, called as the page calls it.
  const invoke = async (command) => {
    const from = log.lines.length;
    win.tell(`invoke host ${command} {}`);
    return log.lines[await log.waitFor(new RegExp(`shell control answer command="${command}"`), from)];
  };
  const contexts = [];
  try {
    await log.waitFor(/desktop shell backend="gtk"/);
    await log.waitFor(/tavric_app: tray built/);

    // One viewer over the LAN: the Overview says so and offers to send a file.
    win.tell('click overview');
    await win.reads(`document.querySelector('#content .page')?.dataset.page`, 'overview');
    const one = await viewer(host);
    contexts.push(one.context);
    const sharing = JSON.stringify({ page: 'overview', pill: 'Sharing now', viewers: true, send: true });
    await win.reads(overview('1 viewer connected'), sharing);

    // A second viewer; the LAN switch asks before cutting both off.
    const two = await viewer(host);
    contexts.push(two.context);
    const viewers = [one, two];
    await win.reads(overview('2 viewers connected'), sharing);
    await win.reads(`document.querySelector('#navigation [data-page=access]').click(), document.querySelector('#content .page').dataset.page`, 'access');
    await win.reads(LAN_STATE, 'Ready');
    const asking = JSON.stringify({
      open: true,
      title: 'Turn off access \u00b7 On this network?',
      text: '2 viewers using this route will be disconnected.',
    });
    await win.reads(`document.querySelector('button[data-route=lan]').click(), 'clicked'`, 'clicked');
    await win.reads(DIALOG, asking);

    // Cancel: one call, the route stays on and both viewers stay.
    await win.reads(clickInDialog('Cancel'), 'clicked');
    await win.reads(`String(document.querySelector('#dialog dialog').open) + ' ' + ${LAN_STATE}`, 'false Ready');
    // The host still counts both on a route that is on.
    const snapshot = evalValue(await invoke('host_ui_snapshot')).value;
    assert.equal(snapshot.status.sessions, 2, 'Cancel ended a viewer');
    assert.equal(snapshot.access.routes.lan.enabled, true, 'Cancel turned the route off');
    for (const { tab } of viewers) {
      assert.ok(await tab.evaluate(() => ['live', 'picture'].includes(document.body.dataset.state)), 'a viewer left on Cancel');
    }

    // Turn off access: the second call is confirmed, both sessions end, the row reads Off.
    await win.reads(`document.querySelector('button[data-route=lan]').click(), 'clicked'`, 'clicked');
    await win.reads(DIALOG, asking);
    await win.reads(clickInDialog('Turn off access'), 'clicked');
    await win.reads(`String(document.querySelector('#dialog dialog').open) + ' ' + ${LAN_STATE}`, 'false Off');
    for (const { tab } of viewers) {
      await tab.waitForFunction(() => !['live', 'picture'].includes(document.body.dataset.state), null, HUNG);
    }
    await log.waitFor(/tavric_app: tray icon state=0/);

    win.tell('click quit');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, log.lines.slice(-40).join('\n'));
  } finally {
    for (const c of contexts) await c.close();
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
});
