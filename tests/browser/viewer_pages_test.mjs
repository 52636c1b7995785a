// Headless Chromium loads the viewer page "/" from the viewer test server
// and checks that every script ran under the page's content-security policy
// and Subresource Integrity, and that the configuration block carries the
// certificate hash the test expects.
//
//   node viewer_pages_test.mjs <port> <expected certificate sha256 hex>
import { chromium } from 'playwright-core';

const [port, expected] = process.argv.slice(2);
if (!port || !expected) {
  console.error('usage: node viewer_pages_test.mjs <port> <sha256 hex>');
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
let failed = false;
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
  });
  for (const path of ['/', '/webrtc', '/xr']) {
    const response = await page.goto(`https://127.0.0.1:${port}${path}`, { waitUntil: 'load' });
    const headers = response.headers();
    await page.waitForFunction(() => document.body && document.body.dataset.ready === '1', null, { timeout: 20000 });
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
    const checks = [
      [seen.certHash === expected, `certHash ${seen.certHash} is not ${expected}`],
      [seen.viewer === want && seen.page === want, `viewer ${seen.viewer} / page ${seen.page} is not ${want}`],
      [seen.ui, 'the UI script did not run'],
      [seen.violations.length === 0, `CSP violations: ${seen.violations.join('; ')}`],
      [seen.version === 'v0.2.4732', `version ${seen.version}`],
      [(headers['content-security-policy'] || '').startsWith("default-src 'self'"), 'no CSP header'],
    ];
    for (const [ok, why] of checks) {
      if (!ok) {
        console.error(`FAIL ${path}: ${why}`);
        failed = true;
      }
    }
  }
  if (problems.length) {
    console.error(`FAIL: console reported ${problems.join(' | ')}`);
    failed = true;
  }
} finally {
  await browser.close();
}
if (failed) process.exit(1);
console.log('ok: "/", "/webrtc", "/xr" load with no CSP or SRI error and carry the certificate hash');
