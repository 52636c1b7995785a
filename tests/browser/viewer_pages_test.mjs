// Headless Chromium loads the viewer pages "/", "/webrtc" and "/xr" from the
// viewer test server and checks that every script ran under the page's
// content-security policy and Subresource Integrity, and that the page read
// the certificate hash the test expects from its configuration block.
//
//   node viewer_pages_test.mjs <port> <expected certificate sha256 hex> [fixture|viewer]
//
// "fixture" (the default): the fixture's boot script reports what it read on
// the page. "viewer": the real viewer's pages; "/" signs in with
// $TAVRIC_TEST_PASSWORD and the WebTransport session it opens must pin the
// certificate by that hash (nothing answers WebTransport here, so the attempt
// fails after being made; only its arguments are checked).
import { chromium } from './playwright.mjs';

const [port, expected, kind = 'fixture'] = process.argv.slice(2);
if (!port || !expected || !['fixture', 'viewer'].includes(kind)) {
  console.error('usage: node viewer_pages_test.mjs <port> <sha256 hex> [fixture|viewer]');
  process.exit(2);
}
const VERSION = 'v0.2.4732';
const WAIT = { timeout: 60_000 };

let failed = false;
function check(path, checks) {
  for (const [ok, why] of checks) {
    if (!ok) {
      console.error(`FAIL ${path}: ${why}`);
      failed = true;
    }
  }
}

// The fixture's boot script sets data-ready, data-cert-hash and data-viewer on the body.
async function fixturePage(page, path, headers) {
  await page.waitForFunction(() => document.body && document.body.dataset.ready === '1', null, WAIT);
  const seen = await page.evaluate(() => ({
    certHash: document.body.dataset.certHash,
    viewer: document.body.dataset.viewer,
    page: document.documentElement.dataset.page,
    ui: Boolean(window.tavricUi && window.tavricUi.loaded),
    violations: window.__violations || [],
    version: document.querySelector('.build-version').textContent,
  }));
  console.log(`${path}: ${JSON.stringify(seen)}`);
  const want = { '/': 'wt', '/webrtc': 'webrtc', '/xr': 'xr' }[path];
  check(path, [
    [seen.certHash === expected, `certHash ${seen.certHash} is not ${expected}`],
    [seen.viewer === want && seen.page === want, `viewer ${seen.viewer} / page ${seen.page} is not ${want}`],
    [seen.ui, 'the UI script did not run'],
    [seen.violations.length === 0, `CSP violations: ${seen.violations.join('; ')}`],
    [seen.version === VERSION, `version ${seen.version}`],
    [(headers['content-security-policy'] || '').startsWith("default-src 'self'"), 'no CSP header'],
  ]);
}

// The real viewer: "/", "/webrtc" and "/xr" reach their sign-in form (the host
// says nobody is signed in); the boot script starts the page
// only after the viewer and UI scripts passed their integrity checks.
async function viewerPage(page, path, headers) {
  const want = { '/': 'wt', '/webrtc': 'webrtc', '/xr': 'xr' }[path];
  const state = 'signin';
  await page.waitForSelector(`body[data-state="${state}"], body[data-state="broken"]`, { ...WAIT, state: 'attached' });
  const seen = await page.evaluate(() => ({
    state: document.body.dataset.state,
    page: document.documentElement.dataset.page,
    ui: typeof window.TavricUI?.toast === 'function',
    violations: window.__violations || [],
    version: document.querySelector('.build-version').textContent,
    config: JSON.parse(document.getElementById('tavric-config').textContent),
  }));
  console.log(`${path}: ${JSON.stringify({ ...seen, config: undefined })}`);
  check(path, [
    [seen.state === state, `state ${seen.state} is not ${state}`],
    [seen.page === want, `page ${seen.page} is not ${want}`],
    [seen.ui, 'the UI script did not run'],
    [seen.violations.length === 0, `CSP violations: ${seen.violations.join('; ')}`],
    [seen.version === VERSION, `version ${seen.version}`],
    [seen.config.certHash === expected, `configuration certHash ${seen.config.certHash} is not ${expected}`],
    [typeof seen.config.assets?.integrity?.streamShell === 'string' && seen.config.assets.integrity.streamShell.startsWith('sha384-'),
      'the asset configuration reached the page'],
    [(headers['content-security-policy'] || '').startsWith("default-src 'self'"), 'no CSP header'],
  ]);
}

// Signs in on "/" and reads the arguments of the WebTransport session the page opens.
async function viewerSession(page) {
  const password = process.env.TAVRIC_TEST_PASSWORD;
  if (!password) {
    check('/', [[false, 'TAVRIC_TEST_PASSWORD is not set']]);
    return;
  }
  await page.fill('#password', password);
  await page.click('#signin-submit');
  await page.waitForFunction(() => (window.__wt || []).length > 0, null, WAIT);
  const [opened] = await page.evaluate(() => window.__wt);
  console.log(`/ session: ${JSON.stringify(opened)}`);
  const url = new URL(opened.url);
  check('/ session', [
    [url.host === `127.0.0.1:${port}` && url.pathname === '/wt' && url.searchParams.has('ticket'), `address ${opened.url}`],
    [opened.algorithms.join() === 'sha-256', `hash algorithms ${opened.algorithms}`],
    [opened.hashes.join() === expected, `pinned ${opened.hashes} instead of ${expected}`],
  ]);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    const text = msg.text();
    if (msg.type() === 'error' && /Content Security Policy|integrity|Refused|digest/i.test(text)) problems.push(text);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations = (window.__violations || []).concat(`${e.violatedDirective} ${e.blockedURI}`);
    });
    // Records what each WebTransport session is opened with, then opens it as the page asked.
    const Real = window.WebTransport;
    if (Real) {
      window.WebTransport = class extends Real {
        constructor(url, options) {
          const hashes = options?.serverCertificateHashes ?? [];
          const hex = (v) => Array.from(new Uint8Array(ArrayBuffer.isView(v) ? v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength) : v), (b) => b.toString(16).padStart(2, '0')).join('');
          window.__wt = (window.__wt || []).concat({ url: String(url), algorithms: hashes.map((h) => h.algorithm), hashes: hashes.map((h) => hex(h.value)) });
          super(url, options);
        }
      };
    }
  });
  for (const path of ['/', '/webrtc', '/xr']) {
    const response = await page.goto(`https://127.0.0.1:${port}${path}`, { waitUntil: 'load' });
    if (kind === 'fixture') await fixturePage(page, path, response.headers());
    else await viewerPage(page, path, response.headers());
  }
  if (kind === 'viewer') {
    await page.goto(`https://127.0.0.1:${port}/`, { waitUntil: 'load' });
    await page.waitForSelector('body[data-state="signin"]', WAIT);
    await viewerSession(page);
  }
  if (problems.length) {
    console.error(`FAIL: console reported ${problems.join(' | ')}`);
    failed = true;
  }
} finally {
  await browser.close();
}
if (failed) process.exit(1);
console.log(`ok (${kind}): "/", "/webrtc", "/xr" load with no CSP or SRI error and carry the certificate hash`);
