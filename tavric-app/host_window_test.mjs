// The host window's pages in headless Chromium (Debian's, driven by the
// viewer's playwright-core) against a fake shell bridge that answers the page
// commands from a snapshot the test controls and records every call. What is
// checked is what a person reads and what each click sends.
//
//   TAVRIC_HOST_UI_BUNDLE=<dir with host-ui.js> [TAVRIC_HOST_UI_SHOTS=<dir>] node --test tavric-app/host_window_test.mjs
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, '../viewer/package.json'))('playwright-core');
const bundle = process.env.TAVRIC_HOST_UI_BUNDLE;
if (!bundle) throw new Error('TAVRIC_HOST_UI_BUNDLE names the folder of the bundled host-ui.js');
const shots = process.env.TAVRIC_HOST_UI_SHOTS;

const ORIGIN = 'http://host-window.test';
const FILES = {
  '/host.html': [join(here, 'ui/host.html'), 'text/html'],
  '/host-ui.css': [join(here, 'ui/host-ui.css'), 'text/css'],
  '/app-icon.png': [join(here, 'ui/app-icon.png'), 'image/png'],
  '/host-ui.js': [join(bundle, 'host-ui.js'), 'text/javascript'],
};
const WAIT = { timeout: 20_000 };

/** A host that has reported: serving on both routes, nobody connected. */
function servingSnapshot() {
  return {
    access: {
      name: 'Studio Mac',
      routes: {
        edge: { enabled: true, ready: true, can_change: true, url: 'https://studio.edge.example/c/abc' },
        lan: { enabled: true, ready: true, can_change: true, url: 'https://192.0.2.10:7443/' },
        passkey_minutes: 15,
        loopback_url: 'https://127.0.0.1:7443/',
        organisation: 'standalone',
      },
    },
    status: {
      text: 'Remote access is on',
      running: true,
      error: false,
      sessions: 0,
      streams: [],
      host_public_key: 'ed25519:AAAAC3NzaC1lZDI1NTE5AAAA',
      linked_owner_email: null,
    },
    activity: [{ id: 1, title: 'Host started', detail: 'Listening on 7443', unix_seconds: 1_767_225_600 }],
    version: '1.4.0',
    prevent_sleep: false,
    can_update: true,
  };
}

// The fake bridge, run in the page before its script. `window.__fake` is the test's handle on it:
// `snapshot`, `permissions`, `answers` (command -> value, or {error} to fail), `calls` (in order).
function installFakeBridge() {
  const handlers = {};
  const fake = {
    calls: [],
    snapshot: null,
    permissions: { screen: true, accessibility: true },
    answers: {},
    // As the shell's bridge does: each handler gets the event's record.
    emit(event, payload) {
      for (const h of handlers[event] ?? []) h({ event, payload });
    },
  };
  window.__fake = fake;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__TAVRIC__ = {
    invoke(command, args) {
      fake.calls.push([command, JSON.parse(JSON.stringify(args ?? {}))]);
      let answer;
      if (command === 'host_ui_snapshot') answer = fake.snapshot;
      else if (command === 'permissions') answer = fake.permissions;
      else answer = typeof fake.answers[command] === 'function' ? fake.answers[command](args) : fake.answers[command];
      if (answer && typeof answer === 'object' && 'error' in answer && Object.keys(answer).length === 1) {
        return Promise.reject(answer.error);
      }
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
    },
  };
}

let browser;
let context;
let tab;
let problems;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 885, height: 630 }, locale: 'en-US' });
  await context.route(`${ORIGIN}/**`, (route) => {
    const file = FILES[new URL(route.request().url()).pathname];
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: file[1], body: readFileSync(file[0]) });
  });
  tab = await context.newPage();
  problems = [];
  tab.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  tab.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  await tab.addInitScript(installFakeBridge);
});

/** Opens the window with the host's answers set before the page script runs. */
async function open({ snapshot = servingSnapshot(), permissions, answers = {}, page = 'overview', storage } = {}) {
  await tab.addInitScript(
    ([s, p, a, pg, st]) => {
      window.__fake.snapshot = s;
      if (p) window.__fake.permissions = p;
      Object.assign(window.__fake.answers, { host_ui_page: pg, list_paired: [], ...a });
      if (st !== undefined) localStorage.setItem('tavric-host-appearance', st);
    },
    [snapshot, permissions, answers, page, storage],
  );
  await tab.goto(`${ORIGIN}/host.html`);
  if (snapshot) await tab.locator('#content h1').first().waitFor(WAIT);
}

const calls = (name) => tab.evaluate((n) => window.__fake.calls.filter(([c]) => !n || c === n), name);
const setSnapshot = (s) => tab.evaluate((v) => (window.__fake.snapshot = v), s);
const setAnswer = (command, value) => tab.evaluate(([c, v]) => (window.__fake.answers[c] = v), [command, value]);
/** The periodic check, as the window becoming visible again starts it. */
const tick = async () => {
  const before = (await calls('host_ui_snapshot')).length;
  await tab.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await tab.waitForFunction((n) => window.__fake.calls.filter(([c]) => c === 'host_ui_snapshot').length > n, before, WAIT);
  await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
};
const content = () => tab.locator('#content');
const button = (name) => tab.getByRole('button', { name, exact: true });
const dialogBox = () => tab.locator('#dialog dialog');
const toastText = () => tab.locator('#toast');
const nav = (label) => tab.locator(`#navigation button[data-page="${label}"]`);

async function expectClean() {
  assert.deepEqual(problems, []);
  assert.deepEqual(await tab.evaluate(() => window.__violations), []);
}

describe('Overview', () => {
  test('before the first status the host reads as starting, and the access button waits', async () => {
    const snapshot = { ...servingSnapshot(), status: null };
    await open({ snapshot });
    const pill = content().getByRole('status').first();
    assert.equal(await pill.textContent(), 'Starting Tavric');
    assert.equal(await pill.getAttribute('data-tone'), 'quiet');
    assert.ok(await button('Resume access').isDisabled());
    await content().getByText('Session status unavailable').waitFor(WAIT);
    assert.equal(await content().getAttribute('aria-busy'), 'false');
    await expectClean();
  });

  test('screen recording missing reads "Setup required" and offers its two actions', async () => {
    await open({ permissions: { screen: false, accessibility: false } });
    assert.equal(await content().locator('.status-pill').textContent(), 'Setup required');
    assert.equal(await content().locator('.status-pill').getAttribute('data-tone'), 'warning');
    await button('Open System Settings').click();
    await button('Allow keyboard and mouse').click();
    await tab.waitForFunction(() => window.__fake.calls.some(([c]) => c === 'request_accessibility'), null, WAIT);
    assert.deepEqual(await calls('open_privacy'), [['open_privacy', { which: 'screen' }]]);
  });

  test('one viewer reads as sharing, with a file to send and the access link to copy', async () => {
    const snapshot = servingSnapshot();
    snapshot.status.sessions = 1;
    await open({ snapshot });
    assert.equal(await content().locator('.status-pill').textContent(), 'Sharing now');
    await content().getByText('1 viewer connected').waitFor(WAIT);
    await button('Send a file').click();
    await button('Copy access link').click();
    await toastText().getByText('Access link copied').waitFor(WAIT);
    assert.deepEqual(await calls('copy_text'), [['copy_text', { text: 'https://studio.edge.example/c/abc' }]]);
    assert.equal((await calls('host_ui_send_file')).length, 1);
  });

  test('pausing sends the opposite of the host state; a failed host shows its text and no link', async () => {
    await open();
    await button('Pause access').click();
    await tab.waitForFunction(() => window.__fake.calls.some(([c]) => c === 'host_ui_set_access'), null, WAIT);
    assert.deepEqual(await calls('host_ui_set_access'), [['host_ui_set_access', { on: false }]]);
    const failed = servingSnapshot();
    failed.status = { ...failed.status, error: true, running: false, text: 'The port is in use' };
    await setSnapshot(failed);
    await tick();
    assert.equal(await content().locator('.status-pill').textContent(), 'Host unavailable');
    await content().getByText('The port is in use').waitFor(WAIT);
    assert.equal(await button('Copy access link').count(), 0);
  });

  test('a first refresh that fails shows its text alone until one succeeds', async () => {
    await tab.addInitScript(() => {
      window.__fake.answers.host_ui_page = 'overview';
      const invoke = window.__TAVRIC__.invoke;
      window.__TAVRIC__.invoke = (c, a) => (c === 'permissions' && !window.__fake.ready ? Promise.reject('not yet') : invoke(c, a));
    });
    await open({ snapshot: null });
    await content().getByRole('alert').getByText('not yet', { exact: true }).waitFor(WAIT);
    assert.equal(await content().locator('h1').count(), 0);
    await tab.evaluate((s) => {
      window.__fake.snapshot = s;
      window.__fake.ready = true;
    }, servingSnapshot());
    await tick();
    await content().getByRole('heading', { name: 'This computer' }).waitFor(WAIT);
    assert.equal(await content().getByRole('alert').count(), 0);
  });

  test('a later failed refresh keeps the snapshot under a banner', async () => {
    await open();
    await tab.evaluate(() => (window.__fake.answers.permissions = null));
    await tab.evaluate(() => {
      const invoke = window.__TAVRIC__.invoke;
      window.__TAVRIC__.invoke = (c, a) => (c === 'host_ui_snapshot' ? Promise.reject('host went away') : invoke(c, a));
    });
    await tab.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await content().getByRole('alert').getByText('Host status could not be refreshed. host went away').waitFor(WAIT);
    await content().getByRole('heading', { name: 'Studio Mac' }).waitFor(WAIT);
  });
});

describe('Toast', () => {
  test('one toast at a time, hidden after 1.8 s, held while hovered and hidden 2 s after the pointer leaves', async () => {
    await tab.clock.install();
    await open();
    const copy = button('Copy public key');
    await copy.click();
    await toastText().getByText('Host public key copied').waitFor(WAIT);
    await tab.clock.runFor(1700);
    await button('Copy access link').click();
    await toastText().getByText('Access link copied').waitFor(WAIT);
    await tab.clock.runFor(1700);
    assert.ok(await toastText().isVisible(), 'the second toast has its own 1.8 s');
    await tab.clock.runFor(200);
    assert.ok(await toastText().isHidden());

    await copy.click();
    await toastText().hover();
    await tab.clock.runFor(10_000);
    assert.ok(await toastText().isVisible(), 'held while hovered');
    await tab.mouse.move(5, 5);
    await tab.clock.runFor(1900);
    assert.ok(await toastText().isVisible());
    await tab.clock.runFor(200);
    assert.ok(await toastText().isHidden());
  });
});

describe('Navigation and appearance', () => {
  test('"host-ui-page" for help before a snapshot waits for one; unknown pages change nothing', async () => {
    const snapshot = servingSnapshot();
    snapshot.access.routes.organisation = 'root_configured';
    await open({ snapshot, page: 'activity' });
    await content().getByRole('heading', { name: 'Activity', level: 1 }).waitFor(WAIT);
    await tab.evaluate(() => window.__fake.emit('host-ui-page', 'nowhere'));
    await tab.evaluate(() => window.__fake.emit('host-ui-page', 'help'));
    await content().getByRole('heading', { name: 'Get help', level: 1 }).waitFor(WAIT);
    await tab.waitForFunction(() => document.activeElement?.tagName === 'H1', null, WAIT);
    assert.equal(await nav('help').getAttribute('aria-current'), 'page');
    // The organisation stops being root-configured: the page and its rail entry go.
    snapshot.access.routes.organisation = 'standalone';
    await setSnapshot(snapshot);
    await tick();
    await content().getByRole('heading', { name: 'This computer' }).waitFor(WAIT);
    assert.equal(await nav('help').count(), 0);
  });

  test('a narrow window turns the rail to icons named by their labels, and back', async () => {
    await open();
    assert.equal(await nav('access').getAttribute('aria-label'), null);
    await tab.setViewportSize({ width: 640, height: 630 });
    await tab.waitForFunction(() => document.querySelector('.window-rail').classList.contains('compact'), null, WAIT);
    assert.equal(await nav('access').getAttribute('aria-label'), 'Access');
    assert.ok(await nav('access').locator('.sidebar-label').isHidden());
    await tab.setViewportSize({ width: 885, height: 630 });
    await tab.waitForFunction(() => !document.querySelector('.window-rail').classList.contains('compact'), null, WAIT);
  });

  test('the context menu opens only over text a person can copy or edit', async () => {
    await open({ page: 'access' });
    const prevented = (selector) =>
      tab.evaluate((sel) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector(sel).dispatchEvent(e);
        return e.defaultPrevented;
      }, selector);
    assert.equal(await prevented('#content h1'), true);
    assert.equal(await prevented('.window-rail'), true);
    assert.equal(await prevented('[data-row="lan"] code'), false);
    await button('Pre-authorize').click();
    await dialogBox().getByLabel('Provider account ID').waitFor(WAIT);
    assert.equal(await prevented('#dialog input'), false);
  });

  test('an unknown start page leaves the Overview, and an unreadable appearance record is lamplight and dark', async () => {
    await open({ page: 'status', storage: '{not json' });
    await content().getByRole('heading', { name: 'This computer' }).waitFor(WAIT);
    assert.equal(await tab.evaluate(() => document.documentElement.dataset.identity), undefined);
    assert.equal(await tab.evaluate(() => document.documentElement.dataset.scheme), 'dark');
    await tab.locator('#theme button').click();
    await tab.locator('#lamp button').click();
    assert.equal(await tab.evaluate(() => document.documentElement.dataset.identity), 'harbour');
    assert.equal(await tab.evaluate(() => document.documentElement.dataset.scheme), 'light');
    assert.deepEqual(JSON.parse(await tab.evaluate(() => localStorage.getItem('tavric-host-appearance'))), {
      identity: 'harbour',
      scheme: 'light',
    });
    assert.equal(await tab.locator('#theme button').getAttribute('aria-label'), 'Switch to Lamplight');
    assert.equal(await tab.locator('#lamp button').getAttribute('aria-label'), 'Switch to Dim mode');
  });
});

describe('Access', () => {
  test('turning off a route with two viewers asks first; Cancel sends nothing more', async () => {
    const snapshot = servingSnapshot();
    snapshot.status.sessions = 2;
    await open({ snapshot, page: 'access', answers: { host_ui_set_route: { status: 'confirm_required', sessions: 2 } } });
    await tab.locator('button[data-route="lan"]').click();
    await dialogBox().getByText('2 viewers using this route will be disconnected.').waitFor(WAIT);
    assert.equal(await dialogBox().locator('h2').textContent(), 'Turn off access \u00b7 On this network?');
    assert.equal(await tab.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
    await dialogBox().getByRole('button', { name: 'Cancel' }).click();
    await tab.waitForFunction(() => !document.querySelector('#dialog dialog').open, null, WAIT);
    assert.deepEqual(await calls('host_ui_set_route'), [['host_ui_set_route', { route: 'lan', on: false, confirmed: false }]]);
    assert.equal(await tab.locator('button[data-route="lan"]').getAttribute('aria-checked'), 'true');

    await tab.evaluate(() => {
      window.__fake.answers.host_ui_set_route = (args) =>
        args.confirmed ? { status: 'applied', disconnected: 2 } : { status: 'confirm_required', sessions: 2 };
    });
    await tab.locator('button[data-route="lan"]').click();
    await dialogBox().getByRole('button', { name: 'Turn off access' }).click();
    snapshot.access.routes.lan.enabled = false;
    snapshot.status.sessions = 0;
    await setSnapshot(snapshot);
    await tab.locator('#route-state-lan').getByText('Off', { exact: true }).waitFor(WAIT);
    assert.deepEqual((await calls('host_ui_set_route')).slice(1), [
      ['host_ui_set_route', { route: 'lan', on: false, confirmed: false }],
      ['host_ui_set_route', { route: 'lan', on: false, confirmed: true }],
    ]);
    assert.equal(await tab.locator('button[data-route="lan"]').getAttribute('aria-checked'), 'false');
  });

  test('an answer other than "applied" is toasted as the page\u2019s own error', async () => {
    await open({ page: 'access', answers: { host_ui_set_route: { status: 'refused' } } });
    await tab.locator('button[data-route="edge"]').click();
    await toastText().getByText('Error: The host could not apply the route change.').waitFor(WAIT);
  });

  test('a route the launch configuration turned off has a disabled switch and says so', async () => {
    const snapshot = servingSnapshot();
    snapshot.access.routes.edge = { enabled: false, ready: false, can_change: false, url: '' };
    await open({ snapshot, page: 'access' });
    const edge = tab.locator('[data-row="edge"]');
    await edge.getByText('This route was turned off in the host\u2019s launch configuration.', { exact: false }).waitFor(WAIT);
    assert.ok(await tab.locator('button[data-route="edge"]').isDisabled());
    assert.ok(!(await tab.locator('button[data-route="lan"]').isDisabled()));
  });

  test('routes null: both rows read "Host unavailable", no switch, no passkey, no viewer', async () => {
    const snapshot = servingSnapshot();
    snapshot.access.routes = null;
    await open({ snapshot, page: 'access' });
    assert.deepEqual(await tab.locator('.route-state').allTextContents(), ['Host unavailable', 'Host unavailable']);
    assert.equal(await tab.locator('button[role="switch"]').count(), 0);
    assert.equal(await content().getByText('Velid passkey').count(), 0);
    assert.ok(await button('Open viewer').isDisabled());
  });

  test('the QR dialog shows the link\u2019s code as an image and the link as text', async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>';
    await open({ page: 'access', answers: { qr_svg: svg } });
    await tab.locator('[data-row="lan"]').getByRole('button', { name: 'Show QR code' }).click();
    const img = dialogBox().getByRole('img', { name: 'QR code for the access link' });
    await img.waitFor(WAIT);
    assert.equal(await img.getAttribute('src'), 'data:image/svg+xml,' + encodeURIComponent(svg));
    assert.deepEqual(await calls('qr_svg'), [['qr_svg', { text: 'https://192.0.2.10:7443/' }]]);
    await dialogBox().getByText('https://192.0.2.10:7443/').waitFor(WAIT);
  });

  test('pre-authorizing checks only that an ID is there, sends it as typed and lists the account', async () => {
    await open({ page: 'access' });
    await button('Pre-authorize').click();
    const box = dialogBox();
    await box.getByRole('radio', { name: 'Google' }).click();
    await box.getByLabel('Provider account ID').fill('   ');
    await box.getByRole('button', { name: 'Pre-authorize identity' }).click();
    await box.getByText('Enter the provider account ID.').waitFor(WAIT);
    assert.deepEqual(await calls('preauthorize_identity'), []);
    await setAnswer('list_paired', [{ email: '', provider: 'google', subject: '42', status: 'Always allowed' }]);
    await box.getByLabel('Provider account ID').fill(' 42 ');
    await box.getByRole('button', { name: 'Pre-authorize identity' }).click();
    await toastText().getByText('User pre-authorized').waitFor(WAIT);
    assert.deepEqual(await calls('preauthorize_identity'), [
      ['preauthorize_identity', { provider: 'google', email: '', subject: ' 42 ' }],
    ]);
    await content().getByText('google \u00b7 Always allowed').waitFor(WAIT);
  });

  test('a failed revocation is toasted with the host\u2019s text and the list is not reloaded', async () => {
    const text = 'Approval removed, but active grants could not be revoked: revoked 2 grant(s) for google:42 before a store failure';
    await open({
      page: 'access',
      answers: {
        list_paired: [{ email: '', provider: 'google', subject: '42', status: 'Always allowed' }],
        revoke_paired: { error: text },
      },
    });
    await button('Revoke').click();
    await dialogBox().getByText('42 will need approval to reconnect.').waitFor(WAIT);
    const loads = (await calls('list_paired')).length;
    await dialogBox().getByRole('button', { name: 'Revoke access' }).click();
    await toastText().getByText(text).waitFor(WAIT);
    assert.deepEqual(await calls('revoke_paired'), [['revoke_paired', { provider: 'google', subject: '42' }]]);
    assert.equal((await calls('list_paired')).length, loads);
  });

  test('the passkey interval takes a whole number from 1 to 65535 and sends nothing else', async () => {
    await open({ page: 'access' });
    await button('Change interval').click();
    const field = dialogBox().getByLabel('Maximum age in minutes');
    for (const text of ['0', '65536', '2.5', '']) {
      await field.fill(text);
      await dialogBox().getByRole('button', { name: 'Save' }).click();
      await dialogBox().getByText('Enter a whole number between 1 and 65535.').waitFor(WAIT);
    }
    assert.deepEqual(await calls('host_ui_set_passkey_minutes'), []);
    await field.fill('30');
    await dialogBox().getByRole('button', { name: 'Save' }).click();
    await toastText().getByText('Passkey interval saved').waitFor(WAIT);
    assert.deepEqual(await calls('host_ui_set_passkey_minutes'), [['host_ui_set_passkey_minutes', { minutes: 30 }]]);
  });
});

describe('Settings', () => {
  const stored = {
    enable_input: true,
    notify_connections: false,
    encoder: 'hevc',
    page_port: 7443,
    video_width: 1920,
    base_mbps: 20,
    chroma_mbps: 8,
    edge_region: 'eu-west',
    recent: [1, 2],
  };
  const answers = {
    get_settings: stored,
    list_encoders: [['h264', 'H.264'], ['hevc', 'HEVC']],
    host_ui_start_at_login: 'disabled',
  };

  test('the editor refuses an odd width and a low port, and sends every other field back unchanged', async () => {
    await open({ page: 'settings', answers });
    await button('Edit settings').click();
    const box = dialogBox();
    const width = box.getByLabel('Video width (px)');
    await width.fill('641');
    await width.blur();
    await box.getByRole('button', { name: 'Save', exact: true }).click();
    await box.getByText('Check the highlighted fields before saving.').waitFor(WAIT);
    assert.equal(await width.getAttribute('aria-invalid'), 'true');
    await width.fill('642');
    await width.blur();
    const port = box.getByLabel('Viewer port');
    await port.fill('1023');
    await port.blur();
    await box.getByRole('button', { name: 'Save', exact: true }).click();
    assert.deepEqual(await calls('save_settings'), []);
    await port.fill('1024');
    await port.blur();
    await box.getByRole('radio', { name: 'H.264' }).click();
    await box.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText().getByText('Settings saved').waitFor(WAIT);
    const [[, sent]] = await calls('save_settings');
    assert.deepEqual(sent, { new: { ...stored, video_width: 642, page_port: 1024, encoder: 'h264' } });
  });

  test('a start-at-login waiting for approval says so, and a pick follows the host\u2019s answer', async () => {
    await open({ page: 'settings', answers: { ...answers, host_ui_start_at_login: 'approval_required' } });
    await content().getByText('Approval needed in macOS Login Items.').waitFor(WAIT);
    await button('Open Login Items').click();
    await tab.waitForFunction(() => window.__fake.calls.some(([c]) => c === 'host_ui_open_login_items'), null, WAIT);
    await setAnswer('host_ui_set_start_at_login', { error: 'Allow Tavric Desktop in macOS Login Items first.' });
    await button('Turn off').click();
    await toastText().getByText('Allow Tavric Desktop in macOS Login Items first.').waitFor(WAIT);
    assert.deepEqual(await calls('host_ui_set_start_at_login'), [['host_ui_set_start_at_login', { on: false }]]);
  });

  test('rows follow what the host reports: login status, prevent sleep and the update check', async () => {
    const cases = [
      ['no login status', { host_ui_start_at_login: null }, {}, [], ['Start at login']],
      ['login unverifiable', { host_ui_start_at_login: { error: 'no agent' } }, {}, ['Couldn\u2019t verify login status.', 'Try again', 'Turn off'], []],
      ['unavailable', { host_ui_start_at_login: 'unavailable' }, {}, ['Couldn\u2019t verify login status.', 'Try again'], ['Open Login Items']],
      ['no sleep value, no updates', {}, { prevent_sleep: null, can_update: false }, ['Tavric Desktop 1.4.0'], ['Prevent sleep', 'Check for updates']],
      ['settings unreadable', { get_settings: { error: 'settings.json is not JSON' } }, {}, ['settings.json is not JSON'], []],
    ];
    for (const [what, extra, snap, shown, absent] of cases) {
      await context.close();
      context = await browser.newContext({ viewport: { width: 885, height: 630 } });
      await context.route(`${ORIGIN}/**`, (route) => {
        const file = FILES[new URL(route.request().url()).pathname];
        return route.fulfill({ status: 200, contentType: file[1], body: readFileSync(file[0]) });
      });
      tab = await context.newPage();
      await tab.addInitScript(installFakeBridge);
      await open({ page: 'settings', answers: { ...answers, ...extra }, snapshot: { ...servingSnapshot(), ...snap } });
      await content().getByText('Viewer and streaming settings').waitFor(WAIT);
      for (const text of shown) await content().getByText(text, { exact: true }).first().waitFor(WAIT);
      for (const text of absent) assert.equal(await content().getByText(text, { exact: true }).count(), 0, `${what}: ${text}`);
      if (extra.get_settings) assert.ok(await button('Edit settings').isDisabled(), what);
    }
  });

  test('picking Off on an enabled start at login shows On until the host says otherwise', async () => {
    await open({ page: 'settings', answers: { ...answers, host_ui_start_at_login: 'enabled' } });
    const choice = tab.locator('[data-row="start-at-login"] velid-choice');
    await choice.getByRole('radio', { name: 'On' }).waitFor(WAIT);
    await tab.evaluate(() => {
      window.__fake.answers.host_ui_set_start_at_login = () => {
        window.__fake.answers.host_ui_start_at_login = 'disabled';
        return null;
      };
    });
    await choice.getByRole('radio', { name: 'Off' }).click();
    await tab.waitForFunction(
      () => document.querySelector('[data-row="start-at-login"] [aria-checked="true"]')?.textContent.trim() === 'Off',
      null,
      WAIT,
    );
    assert.deepEqual(await calls('host_ui_set_start_at_login'), [['host_ui_set_start_at_login', { on: false }]]);
  });

  test('a save that fails keeps the dialog and its edits; a restart that fails still says the settings were saved', async () => {
    await open({ page: 'settings', answers: { ...answers, save_settings: { error: 'disk full' } } });
    await button('Edit settings').click();
    const box = dialogBox();
    await box.getByLabel('Viewer port').fill('8443');
    await box.getByLabel('Viewer port').blur();
    await box.getByRole('button', { name: 'Save and restart' }).click();
    await toastText().getByText('disk full').waitFor(WAIT);
    assert.ok(await box.isVisible());
    assert.equal(await box.getByLabel('Viewer port').inputValue(), '8443');
    await setAnswer('save_settings', null);
    await setAnswer('restart', { error: 'the launcher is gone' });
    await box.getByRole('button', { name: 'Save and restart' }).click();
    await toastText().getByText('Settings saved. the launcher is gone').waitFor(WAIT);
    assert.equal((await calls('save_settings')).at(-1)[1].new.page_port, 8443);
  });

  test('prevent sleep shows only what the host reports, and a failure is toasted', async () => {
    await open({ page: 'settings', answers: { ...answers, host_ui_set_prevent_sleep: { error: 'The app could not change the sleep setting.' } } });
    const choice = tab.locator('[data-row="prevent-sleep"] velid-choice');
    await choice.getByRole('radio', { name: 'On' }).click();
    await toastText().getByText('The app could not change the sleep setting.').waitFor(WAIT);
    assert.equal(await choice.getByRole('radio', { name: 'Off' }).getAttribute('aria-checked'), 'true');
    assert.deepEqual(await calls('host_ui_set_prevent_sleep'), [['host_ui_set_prevent_sleep', { on: true }]]);
  });
});

describe('Activity, help and hostile text', () => {
  test('the grid queries again only when the newest activity id changes', async () => {
    const snapshot = servingSnapshot();
    snapshot.activity = Array.from({ length: 100 }, (_, i) => ({ id: i + 1, title: `Event ${i + 1}`, detail: '', unix_seconds: 1_767_225_600 + i }));
    await open({ snapshot, page: 'activity' });
    await content().getByText('Event 100').waitFor(WAIT);
    const queries = () => tab.evaluate(() => document.querySelector('velid-grid').queryCount);
    const first = await queries();
    await tick();
    await tick();
    assert.equal(await queries(), first);
    snapshot.activity.push({ id: 101, title: 'Viewer connected', detail: '</script><b>x</b>', unix_seconds: 1_767_225_800 });
    await setSnapshot(snapshot);
    await tick();
    await content().getByText('</script><b>x</b>').waitFor(WAIT);
    assert.equal(await queries(), first + 1);
    assert.equal(await content().locator('td b').count(), 0);
  });

  test('entries that arrive while the Activity page is away are there on coming back', async () => {
    const snapshot = servingSnapshot();
    await open({ snapshot, page: 'activity' });
    await content().getByText('Host started').waitFor(WAIT);
    await nav('overview').click();
    snapshot.activity.push({ id: 2, title: 'Viewer connected', detail: 'ana@example.com', unix_seconds: 1_767_225_700 });
    await setSnapshot(snapshot);
    await tick();
    await nav('activity').click();
    await content().getByText('Viewer connected').waitFor(WAIT);
    assert.deepEqual(await content().locator('td[data-field="title"]').allTextContents(), ['Viewer connected', 'Host started']);
  });

  test('markup in an e-mail is shown as text and runs nothing', async () => {
    const email = '<img src=x onerror="window.__ran=1">';
    await open({ page: 'access', answers: { list_paired: [{ email, provider: 'velid', subject: 's', status: 'Expires in 59s' }] } });
    await content().getByText(email).waitFor(WAIT);
    assert.equal(await tab.evaluate(() => window.__ran), undefined);
    assert.equal(await content().locator('img[src="x"]').count(), 0);
  });

  test('a sent report keeps its reference across reopening the Diagnostics dialog', async () => {
    const snapshot = servingSnapshot();
    snapshot.access.routes.organisation = 'root_configured';
    const reference = 'QX-0123456789ABCDEF0123';
    await open({ snapshot, page: 'help', answers: { host_ui_send_logs: reference, host_ui_diagnostics: 'version 1.4.0' } });
    await button('Diagnostics').click();
    await dialogBox().getByLabel('Reply email (optional)').fill(' me@example.com ');
    await dialogBox().getByRole('button', { name: 'Send logs' }).click();
    await toastText().getByText(`Logs sent. Reference ${reference}`).waitFor(WAIT);
    assert.deepEqual(await calls('host_ui_send_logs'), [['host_ui_send_logs', { replyEmail: ' me@example.com ' }]]);
    await dialogBox().getByRole('button', { name: 'Close' }).click();
    await button('Diagnostics').click();
    await dialogBox().getByText(`Log reference ${reference}`).waitFor(WAIT);
    await dialogBox().getByRole('button', { name: 'Copy reference' }).waitFor(WAIT);
    assert.equal(await dialogBox().getByLabel('Reply email (optional)').inputValue(), '');
    await dialogBox().getByRole('button', { name: 'Copy diagnostics' }).click();
    await toastText().getByText('Diagnostics copied').waitFor(WAIT);
    assert.deepEqual((await calls('copy_text')).at(-1), ['copy_text', { text: 'version 1.4.0' }]);
  });
});

describe('Screenshots', { skip: !shots }, () => {
  test('every page in both identities and both schemes', async () => {
    mkdirSync(shots, { recursive: true });
    const snapshot = servingSnapshot();
    snapshot.access.routes.organisation = 'root_configured';
    snapshot.status.sessions = 1;
    await open({
      snapshot,
      answers: {
        list_paired: [{ email: 'ana@example.com', provider: 'google', subject: '42', status: 'Always allowed' }],
        get_settings: { enable_input: true, notify_connections: true, encoder: 'h264', page_port: 7443, video_width: 1920, base_mbps: 20, chroma_mbps: 8 },
        list_encoders: [['h264', 'H.264']],
        host_ui_start_at_login: 'enabled',
      },
    });
    for (const identity of ['lamplight', 'harbour']) {
      for (const scheme of ['dark', 'light']) {
        await tab.evaluate(([i, s]) => {
          if (i === 'harbour') document.documentElement.dataset.identity = i;
          else delete document.documentElement.dataset.identity;
          document.documentElement.dataset.scheme = s;
        }, [identity, scheme]);
        for (const page of ['overview', 'access', 'help', 'activity', 'settings']) {
          await nav(page).click();
          await content().locator(`.page[data-page="${page}"] h1`).waitFor(WAIT);
          await tab.screenshot({ path: join(shots, `${page}-${identity}-${scheme}.png`) });
        }
      }
    }
    await expectClean();
  });
});
