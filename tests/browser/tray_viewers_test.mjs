// The menu-bar item while viewers come and go, on the headless shell driven
// from outside (TAVRIC_SHELL_CONTROL): a viewer signing in turns the icon to
// state 1 with the title "Remote access is on · 1 viewer connected" and a
// "Viewer connected" notification; the tray's "Send a file…" hands the chosen
// file to the page as a download of the same bytes (saved from the page's list), and a cancelled choice
// sends nothing; the viewer leaving gives "No viewers connected" and state 0.
// With two viewers, pausing asks "2 viewers are connected. Pausing will
// disconnect them. Pause anyway?": no changes nothing, yes pauses (state 2),
// ends both sessions and revokes their sign-ins (their pages leave the
// picture, the tray says "No viewers connected", a sign-in is refused, the
// WebTransport page says "Remote access to this Mac is paused."), and
// resuming asks nothing and lets a viewer sign in again. With "notify_connections" off, a viewer coming
// and going is told by no notification. Turning the LAN route off with two
// viewers on it (WebTransport and WebRTC) answers {"status":"confirm_required","sessions":2} and ends
// nobody; confirmed, {"status":"applied","disconnected":2}, and both leave.
// Under Xvfb with the standalone
// StatusNotifierItem tray (run under with_display.sh), the GTK tray's title
// and icon name, read over D-Bus as the panel reads them, and the notifications a recorder
// (a notification server that writes a line for each) sees follow a viewer
// coming and going; pausing with a viewer on asks in the desktop's own
// dialog, which Escape (xdotool) declines with nothing changed and whose
// "Pause" pauses (the menu then offers "Resume access"). The dialog's
// screenshot is kept where TAVRIC_TEST_SCREENSHOTS names a folder.
//
//   node tests/browser/tray_viewers_test.mjs <tavric-app> [<notification_recorder>]
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { dataChannelPage, HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
const recorderPath = process.argv[3];
if (!appPath) {
  console.error('usage: node tray_viewers_test.mjs <tavric-app> [<notification_recorder>]');
  process.exit(2);
}
if (spawnSync('b3sum', ['--version']).error) {
  console.error('b3sum is needed');
  process.exit(77);
}

const gtkPanel =
  Boolean(process.env.TAVRIC_SHELL_DISPLAY && process.env.DISPLAY && recorderPath) &&
  ['gtk-sni-tray-standalone', 'gdbus', 'xdotool'].every((tool) => !spawnSync('which', [tool]).status);

const work = mkdtempSync(join(tmpdir(), 'tavric-tray-viewers-'));
let browser;

before(async () => {
  // Plain host candidates instead of mDNS names the host cannot resolve (the "webrtc" page).
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

function b3sum(path) {
  const r = spawnSync('b3sum', ['--no-names', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

const NOTIFICATION = /tavric_app: notification title=/;

/** The address the host gives its LAN route (the one routed towards the internet), if any. */
function lanAddress() {
  const r = spawnSync('ip', ['-4', 'route', 'get', '1.1.1.1'], { encoding: 'utf8' });
  return /\bsrc (\d+\.\d+\.\d+\.\d+)/.exec(r.stdout ?? '')?.[1];
}

/** A signed-in viewer on `page` whose picture paints; with `address`, one that comes over the LAN. */
async function viewer(host, address, page = '') {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 960, height: 600 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  if (address) {
    await tab.goto(`https://${address}:${host.port}/${dataChannelPage(page)}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
  } else {
    await signIn(tab, host, HUNG, page);
  }
  await tab.waitForFunction(() => window.__marks.paints.length >= 2, null, HUNG);
  return { context, tab };
}

test('viewers coming and going change the icon, the title and the notifications; the tray sends files and pauses', async () => {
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
  // Answers a page command as the host window's page calls it; the answer's line.
  const invoke = async (command, args = '{}') => {
    const from = log.lines.length;
    tell(`invoke host ${command} ${args}\n`);
    const at = await log.waitFor(new RegExp(`shell control answer command="${command}"`), from);
    return log.lines[at];
  };
  const contexts = [];
  try {
    await log.waitFor(/tavric_app: tray icon state=0/);

    // One viewer: icon, title and notification.
    let from = log.lines.length;
    const one = await viewer(host);
    contexts.push(one.context);
    await log.waitFor(/tavric_app: tray icon state=1/, from);
    await log.waitFor(/tavric_app: tray title title="Remote access is on \u00b7 1 viewer connected"/, from);
    await log.waitFor(/tavric_app: notification title="Viewer connected" body="1 viewer connected"/, from);

    // Send a file: a cancelled choice sends nothing, the chosen file arrives whole.
    const file = join(work, 'report.bin');
    writeFileSync(file, Buffer.from(Array.from({ length: 700_001 }, (_, i) => (i * 7919) & 0xff)));
    tell('choose cancel\nclick send-file\n');
    tell(`choose ${file}\nclick send-file\n`);
    // It waits in the page's list until the person saves it.
    const save = one.tab.locator('#transfers li[data-kind="share"][data-state="ready"] a[download="report.bin"]');
    await save.waitFor(HUNG);
    const download = one.tab.waitForEvent('download', HUNG);
    await save.click();
    const got = await download;
    assert.equal(got.suggestedFilename(), 'report.bin');
    assert.equal(b3sum(await got.path()), b3sum(file));
    assert.equal(await one.tab.locator('#transfers li[data-kind="share"]').count(), 1, 'the cancelled choice sent a file');

    // The viewer leaves.
    from = log.lines.length;
    await one.context.close();
    await log.waitFor(/tavric_app: tray icon state=0/, from);
    await log.waitFor(/tavric_app: notification title="Viewer disconnected" body="No viewers connected"/, from);
    // The host window's activity says it in the same words.
    assert.match(
      await invoke('host_ui_snapshot'),
      /\\"title\\":\\"Viewer disconnected\\",\\"detail\\":\\"No viewers connected\\"/,
    );

    // Two viewers: pausing asks; no changes nothing, yes pauses.
    from = log.lines.length;
    const paused = [];
    // One over WebTransport, one over WebRTC's data channels.
    for (const page of ['', 'webrtc']) paused.push(await viewer(host, undefined, page));
    for (const v of paused) contexts.push(v.context);
    await log.waitFor(/tavric_app: tray title title="Remote access is on \u00b7 2 viewers connected"/, from);
    from = log.lines.length;
    tell('answer no\nclick toggle-run\n');
    const asked = await log.waitFor(/tavric_app::host_ui: pause asks the owner/, from);
    assert.match(
      log.lines[asked],
      /question="2 viewers are connected\. Pausing will disconnect them\. Pause anyway\?"/,
    );
    await log.waitFor(/tavric_app::host_ui: pause declined sessions=2/, asked);
    assert.match(await invoke('host_ui_snapshot'), /\\"running\\":true/);
    assert.deepEqual(log.since(/tavric_app: tray icon state=2/, from), [], 'a declined pause paused');

    from = log.lines.length;
    tell('answer yes\nclick toggle-run\n');
    await log.waitFor(/tavric_app: tray icon state=2/, from);
    // A confirmed pause disconnects them: both sessions end, both pages leave
    // the picture, and their sign-ins are revoked.
    await log.waitFor(/tavric_app: notification title="Viewer disconnected" body="No viewers connected"/, from);
    await log.waitFor(/tavric_app: tray title title="Remote access is paused"/, from);
    assert.match(await invoke('host_ui_snapshot'), /\\"running\\":false/);
    for (const { tab } of paused) {
      await tab.waitForFunction(() => !['live', 'picture'].includes(document.body.dataset.state), null, HUNG);
      const info = await tab.evaluate(async () => (await fetch('session-info', { cache: 'no-store' })).json());
      assert.equal(info.authed, false, 'a paused viewer kept its sign-in');
    }
    // The WebTransport page, trying to come back, says why it cannot.
    await paused[0].tab.waitForFunction(
      (want) => document.getElementById('status-text')?.textContent.startsWith(want),
      'Remote access to this Mac is paused. Try again once its owner resumes it.',
      HUNG,
    );
    // While paused nobody signs in.
    const refused = await paused[0].tab.evaluate(async (password) => {
      const res = await fetch('auth', { method: 'POST', body: JSON.stringify({ password }) });
      return { status: res.status, body: await res.json() };
    }, host.password);
    assert.equal(refused.status, 503);
    assert.equal(refused.body.error, 'paused');
    for (const c of contexts.splice(0)) await c.close();
    // Resuming asks nothing, and a viewer signs in again.
    from = log.lines.length;
    tell('click toggle-run\n');
    await log.waitFor(/tavric_app: tray icon state=0/, from);
    assert.deepEqual(log.since(/pause asks the owner/, from), []);
    from = log.lines.length;
    const resumed = await viewer(host);
    await log.waitFor(/tavric_app: tray icon state=1/, from);
    await resumed.context.close();
    await log.waitFor(/tavric_app: tray icon state=0/, from);

    // "notify_connections" off: a viewer coming and going is told by no notification.
    assert.match(await invoke('host_ui_set_notify_connections', '{"on":false}'), /ok=true/);
    from = log.lines.length;
    const quiet = await viewer(host);
    await log.waitFor(/tavric_app: tray icon state=1/, from);
    await quiet.context.close();
    await log.waitFor(/tavric_app: tray icon state=0/, from);
    // This job answers once the tick after it is out, so the leaving's tick is done with.
    assert.match(await invoke('host_ui_stop_extra'), /ok=true/);
    assert.deepEqual(log.since(NOTIFICATION, from), [], 'a notification with "notify_connections" off');

    // The LAN route turned off with two viewers on it asks first, then ends both.
    const lan = lanAddress();
    if (!lan) {
      console.log('# skipped: the LAN route: this machine has no routed address');
    } else {
      const lanOn = async () =>
        assert.match(await invoke('host_ui_set_route', '{"route":"lan","on":true}'), /\\"status\\":\\"applied\\"/);
      await lanOn();
      // Viewers that came and went are not counted on the route afterwards.
      from = log.lines.length;
      const gone = [];
      for (const page of ['', 'webrtc']) gone.push((await viewer(host, lan, page)).context);
      await log.waitFor(/tavric_app: tray title title="Remote access is on \u00b7 2 viewers connected"/, from);
      for (const c of gone) await c.close();
      await log.waitFor(/tavric_app: tray icon state=0/, from);
      // A session leaves the route's table as its teardown ends, which can come
      // a little after the count: a refused change changes nothing, so it is
      // asked again after a tick (host_ui_stop_extra answers after the next one).
      let off;
      for (let i = 0; i < 5; i++) {
        off = await invoke('host_ui_set_route', '{"route":"lan","on":false}');
        if (!/confirm_required/.test(off)) break;
        await invoke('host_ui_stop_extra');
      }
      assert.match(off, /ok=true body="\{\\"status\\":\\"applied\\",\\"disconnected\\":0\}"/);
      await lanOn();
      from = log.lines.length;
      // One over WebTransport, one over WebRTC's data channels.
      for (const page of ['', 'webrtc']) contexts.push((await viewer(host, lan, page)).context);
      await log.waitFor(/tavric_app: tray title title="Remote access is on \u00b7 2 viewers connected"/, from);
      assert.match(
        await invoke('host_ui_set_route', '{"route":"lan","on":false}'),
        /ok=true body="\{\\"status\\":\\"confirm_required\\",\\"sessions\\":2\}"/,
      );
      assert.match(await invoke('host_ui_snapshot'), /\\"sessions\\":2/, 'asking ended a viewer');
      assert.match(
        await invoke('host_ui_set_route', '{"route":"lan","on":false,"confirmed":true}'),
        /ok=true body="\{\\"status\\":\\"applied\\",\\"disconnected\\":2\}"/,
      );
      // Both sessions end; the pages go on to say so rather than paint.
      await log.waitFor(/tavric_app: tray icon state=0/, from);
    }

    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, log.lines.slice(-40).join('\n'));
  } finally {
    for (const c of contexts) await c.close();
    if (host.child.exitCode === null) host.child.kill('SIGKILL');
  }
});

/** The output of a helper process as it comes, with a wait for text in it. */
function watchOutput(child) {
  let text = '';
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    text += chunk;
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  });
  return {
    text: () => text,
    waitFor(re, from = 0) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${re} in:\n${text}`)), HUNG.timeout);
        const w = () => {
          const m = re.exec(text.slice(from));
          if (!m) return false;
          clearTimeout(timer);
          resolve(from + m.index + m[0].length);
          return true;
        };
        if (!w()) waiters.push(w);
      });
    },
  };
}

/** The screen as <name>.png in TAVRIC_TEST_SCREENSHOTS, when it names a folder (and ffmpeg is here). */
function screenshot(name) {
  const folder = process.env.TAVRIC_TEST_SCREENSHOTS;
  if (!folder || spawnSync('which', ['ffmpeg']).status) return;
  mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0', '-i', process.env.DISPLAY,
    '-frames:v', '1', join(folder, `${name}.png`)]);
}

function gdbus(...args) {
  return execFileSync('gdbus', args, { encoding: 'utf8' });
}

test('under GTK, the panel reads the title and a recorder the notifications as viewers come and go, and pausing asks in a dialog', {
  skip: !gtkPanel && 'needs Xvfb and a session bus (with_display.sh), the recorder, gtk-sni-tray-standalone, gdbus and xdotool',
}, async () => {
  const helpers = [];
  const run = (cmd, args) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    helpers.push(child);
    return child;
  };
  const home = join(work, 'gtk-home');
  const control = join(work, 'gtk-tray');
  execFileSync('mkfifo', [control]);
  const log = lineLog();
  let host;
  try {
    const registered = watchOutput(run('gdbus', ['monitor', '--session', '--dest', 'org.kde.StatusNotifierWatcher']));
    run('gtk-sni-tray-standalone', ['--watcher', '--top']);
    gdbus('wait', '--session', '--timeout', '60', 'org.kde.StatusNotifierWatcher');
    const notes = watchOutput(run(recorderPath, []));
    await notes.waitFor(/^ready$/m);
    host = await startHost(appPath, {
      work,
      home,
      settings: { page_port: 0 },
      env: { TAVRIC_SHELL_CONTROL: control },
      onLine: (line) => log.push(line),
    });
    await log.waitFor(/desktop shell backend="gtk"/);
    await registered.waitFor(/StatusNotifierItemRegistered \('([^'/]+)/);
    const bus = /StatusNotifierItemRegistered \('([^'/]+)/.exec(registered.text())[1];
    const tree = gdbus('introspect', '--session', '--dest', bus, '--object-path', '/', '--recurse');
    let path = '';
    for (const line of tree.split('\n')) {
      const node = /^\s*node (\/\S*)/.exec(line);
      if (node) path = node[1];
      if (line.includes('interface org.kde.StatusNotifierItem')) break;
    }
    assert.ok(path, `no StatusNotifierItem object on ${bus}:\n${tree}`);
    // An item property once the loop has run what the last tick posted: a page call answered after it.
    const property = async (name) => {
      const from = log.lines.length;
      appendFileSync(control, 'invoke host host_ui_page {}\n');
      await log.waitFor(/shell control answer command="host_ui_page"/, from);
      const got = gdbus('call', '--session', '--dest', bus, '--object-path', path, '--method',
        'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
      return /<'(.*)'>/.exec(got)?.[1];
    };
    const title = () => property('Title');
    const invoke = async (command) => {
      const from = log.lines.length;
      appendFileSync(control, `invoke host ${command} {}\n`);
      return log.lines[await log.waitFor(new RegExp(`shell control answer command="${command}"`), from)];
    };
    await log.waitFor(/tavric_app: tray icon state=0/);
    // The panel is told of a new icon only by a new name.
    const idle = await property('IconName');
    assert.ok(idle, 'the item has no icon name');

    let from = log.lines.length;
    const one = await viewer(host);
    await log.waitFor(/tavric_app: tray icon state=1/, from);
    assert.equal(await title(), 'Remote access is on \u00b7 1 viewer connected');
    assert.notEqual(await property('IconName'), idle, 'the viewer icon has the idle icon\'s name');
    const shown = await notes.waitFor(/notify summary="Viewer connected" body="1 viewer connected"/);

    // Pause asks in a dialog of the desktop's own; Escape there (xdotool, as a person's key) declines it,
    // and nothing changes.
    from = log.lines.length;
    appendFileSync(control, 'click toggle-run\n');
    const asked = await log.waitFor(/tavric_app::host_ui: pause asks the owner/, from);
    assert.match(log.lines[asked], /question="1 viewer is connected\. Pausing will disconnect it\. Pause anyway\?"/);
    const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tavric Desktop$'], {
      encoding: 'utf8',
      timeout: HUNG.timeout,
    });
    const dialog = found.stdout.trim().split('\n');
    assert.equal(dialog.length, 1, `the pause dialog: windows ${JSON.stringify(found.stdout)} ${found.stderr}`);
    screenshot('pause-dialog');
    execFileSync('xdotool', ['windowfocus', '--sync', dialog[0], 'key', 'Escape']);
    await log.waitFor(/tavric_app::host_ui: pause declined sessions=1/, asked);
    assert.match(await invoke('host_ui_snapshot'), /\\"running\\":true/, 'a declined pause paused');
    assert.deepEqual(log.since(/tavric_app: tray icon state=2/, from), [], 'a declined pause paused');

    from = log.lines.length;
    await one.context.close();
    await log.waitFor(/tavric_app: tray icon state=0/, from);
    assert.equal(await title(), 'Remote access is on');
    assert.equal(await property('IconName'), idle);
    const left = await notes.waitFor(/notify summary="Viewer disconnected" body="No viewers connected"/, shown);

    // Another viewer, and this time the dialog's "Pause" (clicked with xdotool where the dialog draws it,
    // the right of its two buttons along its foot) pauses: icon state 2, the item's title says so, the
    // menu offers "Resume access", and the viewer is let go. Resuming asks nothing.
    from = log.lines.length;
    const two = await viewer(host);
    await log.waitFor(/tavric_app: tray icon state=1/, from);
    from = log.lines.length;
    appendFileSync(control, 'click toggle-run\n');
    await log.waitFor(/tavric_app::host_ui: pause asks the owner/, from);
    const again = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tavric Desktop$'], {
      encoding: 'utf8',
      timeout: HUNG.timeout,
    }).stdout.trim();
    const box = Object.fromEntries(
      execFileSync('xdotool', ['getwindowgeometry', '--shell', again], { encoding: 'utf8' })
        .trim()
        .split('\n')
        .map((line) => line.split('='))
        .map(([k, v]) => [k, Number(v)]),
    );
    execFileSync('xdotool', ['mousemove', '--sync', String(box.X + Math.round((box.WIDTH * 3) / 4)),
      String(box.Y + box.HEIGHT - 16), 'click', '1']);
    await log.waitFor(/tavric_app: tray icon state=2/, from);
    assert.equal(await title(), 'Remote access is paused');
    const menu = /objectpath '([^']+)'/.exec(gdbus('call', '--session', '--dest', bus, '--object-path', path,
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'))[1];
    const layout = gdbus('call', '--session', '--dest', bus, '--object-path', menu, '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []');
    assert.match(layout, /'label': <'Resume access'>/, layout);
    assert.doesNotMatch(layout, /'label': <'Pause access'>/, layout);
    await notes.waitFor(/notify summary="Viewer disconnected" body="No viewers connected"/, left);
    await two.tab.waitForFunction(() => !['live', 'picture'].includes(document.body.dataset.state), null, HUNG);
    await two.context.close();
    from = log.lines.length;
    appendFileSync(control, 'click toggle-run\n');
    await log.waitFor(/tavric_app: tray icon state=0/, from);
    assert.deepEqual(log.since(/pause asks the owner/, from), []);
    assert.equal(await title(), 'Remote access is on');

    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, log.lines.slice(-40).join('\n'));
  } finally {
    if (host && host.child.exitCode === null) host.child.kill('SIGKILL');
    for (const h of helpers) h.kill();
  }
});
