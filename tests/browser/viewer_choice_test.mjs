// The one viewer page chooses its transport against a real tavric-app: a
// table of browsers and addresses, each row signed in on a fresh page, the
// transport it settles on and the ones it passed over (with the host's own
// words where the host refused), the picture within 3 s of that transport's
// start, and a typed line posted by the host's input stand-in
// (TAVRIC_POSTED_EVENTS_FILE).
//
//   - "/" in Chromium: WebTransport;
//   - "/" with WebTransport deleted by an init script: native RTP, the
//     statistics saying "native RTP (WebTransport unavailable)";
//   - the same with the browser's video transceiver taken away (so its offer
//     has no video section): the host refuses "native RTP video path not
//     negotiated", the page says it and goes on over data channels;
//   - "/?transport=dc": data channels, nothing passed over.
//
// The host runs with TAVRIC_NATIVE_GOOGCC=1 and gathers no server-reflexive
// candidates (TAVRIC_ICE_STUN is empty), so nothing leaves this machine.
//
//   node tests/browser/viewer_choice_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node viewer_choice_test.mjs <tavric-app>');
  process.exit(2);
}

const KEY_DOWN = 10;
const PAINT_MS = 3000;
const work = mkdtempSync(join(tmpdir(), 'tavric-viewer-choice-'));
const eventsFile = join(work, 'posted.jsonl');
let browser;
let host;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
  host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_POSTED_EVENTS_FILE: eventsFile },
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

function keyDowns() {
  if (!existsSync(eventsFile)) return 0;
  const lines = readFileSync(eventsFile, 'utf8').split('\n');
  lines.pop();
  return lines.map((l) => JSON.parse(l)).filter((e) => e.type === KEY_DOWN).length;
}

// Every change of the page's transport and state, with its time, as the page made it.
function watchPage() {
  window.__changes = [];
  const note = () => {
    const b = document.body;
    if (!b) return;
    const last = window.__changes.at(-1);
    const status = document.getElementById('status-text')?.textContent ?? '';
    const now = { at: performance.now(), transport: b.dataset.transport ?? '', state: b.dataset.state ?? '', status };
    if (!last || last.transport !== now.transport || last.state !== now.state) window.__changes.push(now);
  };
  new MutationObserver(note).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state', 'data-transport'] });
}

const noWebTransport = () => {
  delete window.WebTransport;
};
const noVideoTransceiver = () => {
  delete window.WebTransport;
  const add = RTCPeerConnection.prototype.addTransceiver;
  RTCPeerConnection.prototype.addTransceiver = function (kind, init) {
    // A browser that cannot receive the host's video track: its offer has no video section.
    if (kind === 'video') return undefined;
    return add.call(this, kind, init);
  };
};

const ROWS = [
  { name: 'by default', path: '/', want: 'wt', overlay: /^WebTransport$/m, passed: [] },
  {
    name: 'WebTransport deleted',
    path: '/',
    init: noWebTransport,
    want: 'native',
    overlay: /^native RTP \(WebTransport unavailable\)$/m,
    passed: [['wt', /^WebTransport unavailable$/]],
  },
  {
    name: 'native RTP refused by the host',
    path: '/',
    init: noVideoTransceiver,
    want: 'dc',
    overlay: /^WebRTC data channels \(WebTransport unavailable; native RTP: native RTP video path not negotiated\)$/m,
    passed: [
      ['wt', /^WebTransport unavailable$/],
      ['native', /native RTP video path not negotiated/],
    ],
    said: /native RTP passed over \(native RTP video path not negotiated\); trying WebRTC data channels/,
  },
  { name: '?transport=dc', path: '/?transport=dc', want: 'dc', overlay: /^WebRTC data channels$/m, passed: [] },
];

for (const row of ROWS) {
  test(`${row.name}: ${row.want}, painted within 3 s of its start, a typed line posted`, HUNG, async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      await context.addInitScript(watchPage);
      if (row.init) await context.addInitScript(row.init);
      const tab = await context.newPage();
      const errors = [];
      tab.on('pageerror', (e) => errors.push(String(e)));
      await tab.goto(`https://localhost:${host.port}${row.path}`);
      await tab.waitForSelector('body[data-state="signin"]', HUNG);
      await tab.fill('#password', host.password);
      await tab.click('#signin-submit');
      await tab.waitForSelector('body[data-state="picture"]', HUNG);
      const changes = await tab.evaluate(() => window.__changes);
      const choice = await tab.evaluate(() => window.TavricChoice);
      assert.equal(choice.transport, row.want, JSON.stringify(choice));
      assert.equal(choice.passed.length, row.passed.length, JSON.stringify(choice.passed));
      row.passed.forEach(([id, reason], i) => {
        assert.equal(choice.passed[i].id, id);
        assert.match(choice.passed[i].reason, reason);
      });
      // From the moment the page settled on this transport to its first picture.
      const started = changes.find((c) => c.transport === row.want && c.state === 'connecting') ?? changes.find((c) => c.transport === row.want);
      const painted = changes.find((c) => c.transport === row.want && c.state === 'picture');
      assert.ok(started && painted, JSON.stringify(changes));
      const ms = painted.at - started.at;
      console.log(`${row.name}: ${choice.text}; painted ${ms.toFixed(0)} ms after its start`);
      assert.ok(ms <= PAINT_MS, `painted ${ms.toFixed(0)} ms after its start: ${JSON.stringify(changes)}`);
      if (row.said) {
        // The page said why it moved on.
        assert.ok(changes.some((c) => c.state === 'reconnecting' && row.said.test(c.status)), JSON.stringify(changes));
      }

      // Keys from the moment the picture shows, with no click on it first.
      await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
      const before = keyDowns();
      await tab.keyboard.type('hello');
      const deadline = Date.now() + HUNG.timeout;
      while (keyDowns() - before < 5) {
        if (Date.now() > deadline) throw new Error(`${keyDowns() - before} of 5 keys posted`);
        await new Promise((r) => setTimeout(r, 20));
      }

      await tab.click('#btn-stats');
      const overlay = await tab.locator('#stats').textContent();
      assert.match(overlay, row.overlay);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
