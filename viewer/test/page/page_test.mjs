// The viewer pages in headless Chromium (Debian's, driven by playwright-core)
// against a fake host that serves the built output and fakes the sign-in
// routes. Checks that a page load raises no CSP or integrity error, the
// sign-in errors a person reads, the session start (ticket with the resume
// token, then the WebTransport attempt), reload, sign-out, an asset changed
// after the build being refused, and the pages this build does not offer.
//
//   node test/page/page_test.mjs <dist>
//
// The picture over a real WebTransport session needs the host's carrier and
// is not tested here.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { PASSWORD, startFakeHost, VERSION } from './fake_host.mjs';

const dist = process.argv[2] ?? process.env.TAVRIC_VIEWER_DIST;
if (!dist) {
  console.error('usage: node page_test.mjs <built viewer folder>');
  process.exit(2);
}

// Generous: only a failing test waits this long.
const WAIT = { timeout: 60_000 };

let host;
let browser;
let context;

before(async () => {
  host = await startFakeHost(dist);
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await host?.close();
});

// Each test gets a fresh profile: no cookies, and no cached assets (they are cached as immutable).
beforeEach(async () => {
  host.reset();
  await context?.close();
  context = await browser.newContext();
});

/**
 * The root page held to WebTransport. Nothing answers QUIC here, so on the natural order the page moves to the
 * WebRTC transports after its picture deadline, which a loaded machine reaches within one test; the moves have
 * their own test (choice_test.mjs).
 */
const WT_ONLY = '/?transport=wt';

/** The browser's own report of the WebTransport attempt that cannot succeed here. */
const expectedWtFailure = (p) => /^console: Failed to establish a connection to https:\/\/localhost:\d+\/wt\?ticket=/.test(p);

/** A fresh tab that records console errors, CSP violations and failed loads. */
async function openTab() {
  const tab = await context.newPage();
  const problems = [];
  tab.on('console', (m) => {
    const p = `console: ${m.text()}`;
    if (m.type() === 'error' && !expectedWtFailure(p)) problems.push(p);
  });
  tab.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  tab.on('requestfailed', (r) => {
    // The WebTransport attempt fails by design: nothing listens for QUIC here.
    if (!r.url().includes('/wt?ticket=')) problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  await tab.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  return { tab, problems };
}

async function violations(tab) {
  return tab.evaluate(() => window.__violations);
}

/**
 * Waits for the sign-in form; when it does not come, says what the page shows instead and what the host was
 * asked, so a run that failed on a loaded machine tells where the page stopped.
 */
async function untilSignInForm(tab) {
  try {
    await tab.waitForSelector('body[data-state="signin"]', WAIT);
  } catch (e) {
    const state = await tab.evaluate(() => document.body?.dataset.state ?? '(no body)').catch((x) => `(unreadable: ${x.message})`);
    const asked = host.requests.map((r) => `${r.method} ${r.path}`).join(', ');
    e.message += `\nthe page's state: ${state}; the host was asked: ${asked || 'nothing'}`;
    throw e;
  }
}

async function signIn(tab, password) {
  await tab.fill('#password', password);
  await tab.click('#signin-submit');
}

describe('viewer pages against a fake host', () => {
  test('the page loads with no CSP or integrity error, every script runs and the configuration is read', async () => {
    const { tab, problems } = await openTab();
    await tab.goto(`${host.url}/`);
    await untilSignInForm(tab);
    assert.deepEqual(await violations(tab), []);
    assert.deepEqual(problems, []);
    assert.equal(await tab.evaluate(() => document.documentElement.dataset.page), 'wt');
    assert.equal(await tab.textContent('.build-version'), VERSION, 'the version label, HTML-escaped by the host, reads as it was');
    assert.equal(await tab.evaluate(() => typeof window.TavricUI?.toast), 'function', 'the UI script ran');
    // Text assets came as their brotli forms, which the integrity check passed once decoded.
    const encodings = [...host.encodings.entries()].filter(([name]) => /\.(js|css)$/.test(name));
    assert.ok(encodings.length >= 5 && encodings.every(([, e]) => e === 'br'), JSON.stringify(encodings));
    await tab.close();
  });

  test('wrong passwords say how many attempts are left, then how long sign-in is paused', async () => {
    const { tab, problems } = await openTab();
    await tab.goto(`${host.url}/`);
    await untilSignInForm(tab);
    await tab.click('#signin-submit');
    assert.match(await tab.textContent('#signin-error'), /Enter the password/);
    for (const left of [4, 3, 2, 1]) {
      await signIn(tab, 'wrong');
      await tab.waitForFunction((n) => document.getElementById('signin-error').textContent.includes(`${n} attempt`), left, WAIT);
      const text = await tab.textContent('#signin-error');
      assert.match(text, new RegExp(`^Wrong password\\. ${left} attempts? left before sign-in is paused\\.$`));
    }
    await signIn(tab, 'wrong');
    await tab.waitForSelector('#signin-error[data-reason="blocked"]', WAIT);
    assert.match(await tab.textContent('#signin-error'), /^Too many wrong passwords\. Try again in 14 min 5\d s\.$/);
    assert.equal(await tab.isDisabled('#signin-submit'), true, 'the button stays off while blocked');
    // Console errors for the refused requests are the browser's own; nothing else went wrong.
    assert.deepEqual(problems.filter((p) => !/status of (401|429)/.test(p)), []);
    assert.deepEqual(await violations(tab), []);
    await tab.close();
  });

  test('signing in asks for a ticket with the resume token and opens the session; a reload resumes without the form', async () => {
    const { tab, problems } = await openTab();
    await tab.goto(`${host.url}${WT_ONLY}`);
    await untilSignInForm(tab);
    await signIn(tab, PASSWORD);
    await tab.waitForSelector('#stage:not([hidden])', WAIT);
    assert.equal(await tab.textContent('#who'), 'Ana Example · studio');
    // No QUIC server is listening: the attempt fails and the page says it will try again. The page
    // keeps retrying on its own, so the countdown, its text and the retry button are read together.
    await tab.waitForFunction(() => document.body.dataset.state === 'reconnecting'
      && /Reconnecting in \d+ s…$/.test(document.getElementById('status-text').textContent)
      && !document.getElementById('retry').hidden, null, WAIT);
    const [token] = host.resumeTokens;
    assert.match(token, /^[A-Za-z0-9_-]{32}$/);

    await tab.reload();
    await tab.waitForSelector('body[data-state="connecting"], body[data-state="reconnecting"]', WAIT);
    await tab.waitForFunction(() => document.body.dataset.state !== 'checking', null, WAIT);
    assert.equal(await tab.isVisible('#signin'), false);
    await waitFor(() => host.resumeTokens.length >= 2);
    assert.equal(host.resumeTokens.at(-1), token, 'the same token, so the host resumes the session');
    assert.deepEqual(await violations(tab), [], 'the WebTransport address is the page\'s own origin');
    // The page retries on its own, so the reload can cut a ticket request short; the browser says so.
    assert.deepEqual(problems.filter((p) => !/^failed: \S+\/wt-ticket\?\S* net::ERR_ABORTED$/.test(p)), []);
    await tab.close();
  });

  test('the session controls: statistics overlay, full screen through the stream shell, the about panel', async () => {
    const { tab, problems } = await openTab();
    await tab.goto(`${host.url}${WT_ONLY}`);
    await untilSignInForm(tab);
    await signIn(tab, PASSWORD);
    await tab.waitForSelector('#stage:not([hidden])', WAIT);
    // The stream shell comes through the asset configuration, with its integrity hash.
    await tab.waitForFunction(() => typeof window.TavricStreamShell?.toggle === 'function', null, WAIT);
    await tab.click('#btn-stats');
    await tab.waitForSelector('#stats:not([hidden])', WAIT);
    assert.match(await tab.textContent('#stats'), /fps · .*kbit\/s\ndecode .* ms\narrival→paint p50 .* ms · p99 .* ms/);
    assert.equal(await tab.getAttribute('#btn-stats', 'aria-pressed'), 'true');
    await tab.click('#btn-stats');
    await tab.waitForSelector('#stats[hidden]', { ...WAIT, state: 'attached' });
    await tab.click('#btn-fullscreen');
    await tab.waitForFunction(() => document.fullscreenElement?.id === 'stage', null, WAIT);
    // The label follows the fullscreenchange event, which the browser fires a frame after the element changes.
    await tab.waitForFunction(() => document.getElementById('btn-fullscreen').textContent === 'Exit full screen', null, WAIT);
    await tab.click('#btn-fullscreen');
    await tab.waitForFunction(() => document.fullscreenElement === null, null, WAIT);
    await tab.waitForFunction(() => document.getElementById('btn-fullscreen').textContent === 'Full screen', null, WAIT);
    await tab.click('#btn-panel');
    assert.equal(await tab.isVisible('#panel'), true);
    assert.equal(await tab.textContent('#panel-host'), 'studio');
    assert.equal(await tab.textContent('.build-version'), VERSION);
    assert.deepEqual(await violations(tab), []);
    assert.deepEqual(problems, []);
    await tab.close();
  });

  test('signing out revokes the cookie and shows the form again', async () => {
    const { tab } = await openTab();
    await tab.goto(`${host.url}/`);
    await untilSignInForm(tab);
    await signIn(tab, PASSWORD);
    await tab.waitForSelector('#stage:not([hidden])', WAIT);
    await tab.click('#btn-signout');
    await untilSignInForm(tab);
    assert.equal(await tab.textContent('#signin-error'), 'You have signed out.');
    assert.ok(host.requests.some((r) => r.method === 'POST' && r.path === '/logout'));
    assert.equal(host.sessions.size, 0);
    assert.deepEqual(await context.cookies(host.url), [], 'the expiry cookie removed it');
    await tab.close();
  });

  test('an asset changed after the build is refused by its integrity attribute, and the page says it could not load', async () => {
    host.tamper = 'viewer-wt';
    const { tab, problems } = await openTab();
    await tab.goto(`${host.url}/`);
    await tab.waitForSelector('body[data-state="broken"]', WAIT);
    assert.match(await tab.textContent('#boot-error'), /could not load/);
    assert.ok(problems.some((p) => /integrity/i.test(p)), problems.join('\n'));
    await tab.close();
  });

  test('the XR page signs in on both routes, with no CSP or integrity problem', async () => {
    for (const route of ['/xr', '/xr.html']) {
      const { tab, problems } = await openTab();
      await tab.goto(`${host.url}${route}`);
      await untilSignInForm(tab);
      assert.match(await tab.title(), /XR viewer/);
      assert.equal(await tab.evaluate(() => document.documentElement.dataset.page), 'xr');
      assert.equal(await tab.textContent('.build-version'), VERSION);
      assert.deepEqual(await violations(tab), []);
      assert.deepEqual(problems, []);
      await tab.close();
    }
  });

  test('the WebRTC page signs in on both routes, and says clearly why the host refused its offer', async () => {
    for (const route of ['/webrtc', '/webrtc.html']) {
      const { tab, problems } = await openTab();
      await tab.goto(`${host.url}${route}`);
      await untilSignInForm(tab);
      assert.match(await tab.title(), /WebRTC/);
      assert.equal(await tab.textContent('.build-version'), VERSION);
      assert.deepEqual(await violations(tab), []);
      assert.deepEqual(problems, []);
      await tab.close();
    }
    const { tab, problems } = await openTab();
    host.offer = () => ({ status: 500, body: 'server is stopped' });
    await tab.goto(`${host.url}/webrtc`);
    await signIn(tab, PASSWORD);
    // The page tries again by itself after a short wait, saying "Reconnecting…" meanwhile: on a loaded machine
    // that can come before the test reads the line, so it waits for the refusal's own sentence.
    await tab.waitForFunction(
      () => /The host could not start a session \(server is stopped\)\. Reconnecting in \d+ s/.test(
        document.getElementById('status-text').textContent),
      null, WAIT);
    await waitFor(() => host.offers.length >= 1);
    assert.equal(host.offers[0].type, 'application/sdp');
    // The sign-in ended on the host: the next offer is answered 401, and the page asks to sign in again.
    host.sessions.clear();
    await tab.click('#retry');
    await untilSignInForm(tab);
    assert.match(await tab.textContent('#signin-error'), /Your sign-in has ended/);
    assert.deepEqual(await violations(tab), []);
    assert.deepEqual(problems.filter((p) => !/status of (500|401)/.test(p)), []);
    await tab.close();
  });
});

/** Waits for a condition on the test's side, polling the event loop (no fixed sleep decides the outcome). */
async function waitFor(condition, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
