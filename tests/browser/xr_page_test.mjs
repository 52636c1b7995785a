// The XR page against the real tavric-app, in headless Chromium (which
// offers no "immersive-vr": the scene is drawn inline; VR is tried by hand
// on a headset):
//   - "xr" and "xr.html" load with no CSP or integrity error on the console;
//   - signed in, the scripted display (still) is painted on the quad: the
//     centres of its red and blue halves, read back from the drawn scene,
//     within 4 codes of the same points of the flat page's picture (the
//     picture's very centre is the edge between the halves);
//   - each environment image ("nature", "ocean", "space") is fetched once
//     from "/v/…", however often the person switches between them;
//   - a click on the quad (the pointer is the inline view's ray) gives one
//     button press and one release at the input stand-in
//     (TAVRIC_POSTED_EVENTS_FILE), after a move to the point clicked, and
//     keys typed after it still reach the Mac;
//   - the page's "xrlog" events reach the host's log, a detail of 501
//     characters cut to 500.
//
//   node tests/browser/xr_page_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node xr_page_test.mjs <tavric-app>');
  process.exit(2);
}

const LEFT_DOWN = 1;
const LEFT_UP = 2;
const MOVED = 5;
const KEY_DOWN = 10;
// The scripted display's halves below its bar band are red and blue; the
// quad shows them within 4 codes of the flat page's own picture of them.
const CODES = 4;
const isRed = (c) => c[0] > 200 && c[1] < 40 && c[2] < 40;
const isBlue = (c) => c[2] > 200 && c[0] < 40 && c[1] < 40;
const work = mkdtempSync(join(tmpdir(), 'tavric-xr-page-'));
const eventsFile = join(work, 'posted.jsonl');
let browser;
let host;
const lines = [];

before(async () => {
  browser = await launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
  host = await startHost(appPath, {
    work,
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY_STILL: '1', TAVRIC_POSTED_EVENTS_FILE: eventsFile },
    onLine: (l) => lines.push(l),
  });
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  rmSync(work, { recursive: true, force: true });
});

function posted() {
  if (!existsSync(eventsFile)) return [];
  const all = readFileSync(eventsFile, 'utf8').split('\n');
  all.pop();
  return all.map((l) => JSON.parse(l));
}

async function until(cond, what) {
  const end = Date.now() + HUNG.timeout;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The scene's background where nothing is drawn (the sky not yet in).
const CLEARED = [15, 15, 20];
const near = (got, want) => got && want.every((c, i) => Math.abs(got[i] - c) <= CODES);

/** A fresh tab of its own context, with what its console and the page's CSP reports say. */
async function openTab() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const tab = await context.newPage();
  const problems = [];
  tab.on('console', (m) => {
    if (/Content Security Policy|integrity|Refused to/i.test(m.text())) problems.push(m.text());
  });
  tab.on('pageerror', (e) => problems.push(String(e)));
  const requests = [];
  tab.on('request', (r) => requests.push(new URL(r.url()).pathname));
  return { context, tab, problems, requests };
}

test('"xr" and "xr.html" load with no CSP or integrity error', async () => {
  for (const route of ['xr', 'xr.html']) {
    const { context, tab, problems } = await openTab();
    await tab.goto(`https://localhost:${host.port}/${route}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    assert.match(await tab.title(), /XR viewer/);
    assert.deepEqual(await tab.evaluate(() => window.__violations), [], route);
    assert.deepEqual(problems, [], route);
    await context.close();
  }
});

test('signed in, the picture is on the quad in its environment; a click is one press; xrlog reaches the host cut to 500', async () => {
  const { context, tab, problems, requests } = await openTab();
  await tab.goto(`https://localhost:${host.port}/xr`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  await tab.waitForSelector('body[data-state="picture"]', HUNG);
  await until(() => tab.evaluate(() => window.TavricXr?.environment === 'ocean' && window.TavricXr.uploads > 0), 'the ocean sky and a picture drawn');

  // The quad shows the picture: each half's centre in the display's colour (the picture's
  // very centre is the edge between the halves).
  let seen;
  await until(async () => {
    seen = await tab.evaluate(() => {
      const flat = (u, v) => {
        const c = document.getElementById('screen');
        const g = c.getContext('2d');
        return g ? Array.from(g.getImageData(Math.floor(u * c.width), Math.floor(v * c.height), 1, 1).data) : null;
      };
      return [window.TavricXr.probe(0.25, 0.625), window.TavricXr.probe(0.75, 0.625), flat(0.25, 0.625), flat(0.75, 0.625)];
    });
    return seen[2] && seen[3] && near(seen[0], seen[2]) && near(seen[1], seen[3]) && isRed(seen[0]) && isBlue(seen[1]);
  }, 'the halves on the quad').catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  console.log(`quad: red half ${seen[0]}, blue half ${seen[1]} (flat page ${seen[2]}, ${seen[3]}); transport ${await tab.evaluate(() => document.body.dataset.transport)}`);
  // Around the quad is the sky, not the picture.
  // (The scene draws the sky at the animation frame after its image is in.)
  let sky;
  await until(async () => {
    sky = await tab.evaluate(() => window.TavricXr.probe(-0.1, 0.5));
    return sky && !isRed(sky) && !isBlue(sky) && !near(sky, CLEARED);
  }, 'the sky beside the quad').catch((e) => {
    throw new Error(`${e.message}: ${sky}`);
  });

  // Each environment once from /v/, however often it is shown.
  for (const name of ['nature', 'space', 'ocean', 'nature', 'space', 'ocean']) {
    await tab.selectOption('#xr-environment', name);
    await until(() => tab.evaluate((n) => window.TavricXr.environment === n, name), `the ${name} sky`);
  }
  const env = await tab.evaluate(() => JSON.parse(document.getElementById('tavric-config').textContent).assets.environments);
  for (const [name, url] of Object.entries(env)) {
    assert.match(url, /^\/v\/[a-z]+-v1\.[0-9a-f]{16}\.avif$/);
    assert.equal(requests.filter((p) => p === url).length, 1, `${name} fetched once: ${requests.filter((p) => p.endsWith('.avif'))}`);
  }

  // A click on the quad: a move to that point, then one press and one release.
  const before = posted().length;
  const at = await tab.evaluate(() => window.TavricXr.at(0.25, 0.625));
  await tab.mouse.move(at.x, at.y);
  await tab.mouse.down();
  await tab.mouse.up();
  await until(() => posted().slice(before).some((e) => e.type === LEFT_UP), 'the release posted');
  await new Promise((r) => setTimeout(r, 300));
  const events = posted().slice(before);
  const downs = events.filter((e) => e.type === LEFT_DOWN);
  const ups = events.filter((e) => e.type === LEFT_UP);
  assert.equal(downs.length, 1, JSON.stringify(events));
  assert.equal(ups.length, 1, JSON.stringify(events));
  const move = events.findLast((e, i) => e.type === MOVED && i < events.indexOf(downs[0]));
  assert.ok(move, `a move before the press: ${JSON.stringify(events)}`);
  console.log(`posted: ${JSON.stringify(events)}`);
  // Keys typed after the click still reach the Mac.
  const typed = posted().length;
  await tab.keyboard.type('hi');
  await until(() => posted().slice(typed).filter((e) => e.type === KEY_DOWN).length >= 2, 'two key-downs posted after the click');

  // xrlog: the page's own events, and a detail of 501 characters cut to 500.
  await tab.evaluate(() => window.TavricXr.log('probe', 'x'.repeat(501)));
  const xrlogs = () => lines.filter((l) => /\bxrlog\b/.test(l));
  const kind = (k) => xrlogs().find((l) => new RegExp(`\\bk="?${k}\\b`).test(l));
  await until(() => kind('probe'), 'the probe in the host log').catch((e) => {
    throw new Error(`${e.message}: ${xrlogs().join('\n')}`);
  });
  const d = /\bd="?(x+)/.exec(kind('probe'))?.[1] ?? '';
  assert.equal(d.length, 500, kind('probe'));
  assert.ok(kind('start'), `the page said it started: ${xrlogs().join('\n')}`);
  assert.ok(kind('env'), `the page said which sky it loaded: ${xrlogs().join('\n')}`);
  assert.deepEqual(await tab.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
  await context.close();
});
