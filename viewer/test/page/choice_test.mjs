// The page's choice of transport against hostile hosts, in headless Chromium
// against the fake host: a WebTransport that never opens (an init script's
// stand-in whose "ready" never settles), offers answered 500 and offers
// answered with garbage SDP, and on the edge's page an "rwt" session closed at
// once. The page moves on within its bounds (WebTransport passed over at 4 s,
// a transport refused twice passed over, the edge's page trying again with a
// new capability each time), never faster than its backoff (the waits
// between tries at least the ones the page announced), says what happened,
// and the last transport keeps trying.
//
//   node test/page/choice_test.mjs <dist>
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { PASSWORD, startFakeHost } from './fake_host.mjs';

const dist = process.argv[2] ?? process.env.TAVRIC_VIEWER_DIST;
if (!dist) {
  console.error('usage: node choice_test.mjs <built viewer folder>');
  process.exit(2);
}

const WAIT = { timeout: 60_000 };
// Timers in a loaded browser fire late, never early; this much early is the clock's grain.
const SLACK_MS = 30;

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

beforeEach(async () => {
  host.reset();
  await context?.close();
  context = await browser.newContext();
});

// A WebTransport whose session opens and is closed at once, as a host that
// ends an "rwt" straight after its upgrade: `closing` "clean" resolves the
// close with no words, "lost" rejects it as a lost connection. Each one made
// is noted with its time, address, pinned hashes and the first bytes written
// on its control stream.
function closingWebTransport(closing) {
  window.__wt = [];
  window.WebTransport = class {
    constructor(url, options) {
      const made = { at: Date.now(), url, pinned: options?.serverCertificateHashes?.length ?? 0, first: null };
      window.__wt.push(made);
      this.ready = Promise.resolve();
      this.closed = new Promise((resolve, reject) =>
        setTimeout(() => (closing === 'lost' ? reject(new Error('Connection lost.')) : resolve({ closeCode: 0, reason: '' })), 0),
      );
      this.closed.catch(() => {});
      this.incomingUnidirectionalStreams = new ReadableStream();
      this.datagrams = { readable: new ReadableStream(), writable: new WritableStream() };
    }
    async createBidirectionalStream() {
      const made = window.__wt.at(-1);
      return {
        readable: new ReadableStream(),
        writable: new WritableStream({
          write(chunk) {
            made.first ??= Array.from(chunk);
          },
        }),
      };
    }
    close() {}
  };
}

// The edge's page comes back from a standing grant: no sign-in.
function standingGrant() {
  localStorage.setItem('tavric-remote-grant', 'ab'.repeat(16));
}

// A WebTransport that never opens, and a count of those closed again.
function stuckWebTransport() {
  window.__wt = { made: 0, closed: 0 };
  window.WebTransport = class {
    constructor() {
      window.__wt.made++;
      this.ready = new Promise(() => {});
      this.closed = new Promise(() => {});
    }
    close() {
      window.__wt.closed++;
    }
  };
}

// Every change of the page's transport, state and status line, with its time.
function watchPage() {
  window.__changes = [];
  window.__toasts = [];
  const note = () => {
    const b = document.body;
    if (!b) return;
    for (const t of document.querySelectorAll('.tv-toast')) {
      if (!window.__toasts.includes(t.textContent)) window.__toasts.push(t.textContent);
    }
    const status = document.getElementById('status-text')?.textContent ?? '';
    const now = { at: Date.now(), transport: b.dataset.transport ?? '', state: b.dataset.state ?? '', status };
    const last = window.__changes.at(-1);
    if (!last || last.transport !== now.transport || last.state !== now.state || last.status !== now.status) window.__changes.push(now);
  };
  new MutationObserver(note).observe(document, { subtree: true, attributes: true, characterData: true, childList: true });
}

/** Answers every offer with `answer(query)`, noting when each came. */
function answerOffers(answer) {
  const seen = [];
  host.offer = () => {
    const query = host.offers.at(-1)?.query ?? '';
    seen.push({ at: Date.now(), query });
    return answer(query);
  };
  return seen;
}

async function open(path, init) {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  await tab.addInitScript(watchPage);
  if (init) await tab.addInitScript(init);
  await tab.goto(`${host.url}${path}`);
  await tab.waitForSelector('body[data-state="signin"]', WAIT);
  await tab.fill('#password', PASSWORD);
  const signedAt = Date.now();
  await tab.click('#signin-submit');
  return { tab, errors, signedAt };
}

async function until(cond, what, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The waits the page announced between the tries, in order ("Reconnecting in N s"). */
function gapsAtLeast(times, minimums, what) {
  for (let i = 1; i < times.length && i <= minimums.length; i++) {
    const gap = times[i] - times[i - 1];
    assert.ok(gap >= minimums[i - 1] - SLACK_MS, `${what}: try ${i + 1} came ${gap} ms after try ${i}, under its wait of ${minimums[i - 1]} ms`);
  }
}

describe('the choice against hostile hosts', () => {
  test('a WebTransport that never opens is passed over at 4 s, then offers refused with 500 move down at the backoff', async () => {
    const offers = answerOffers(() => ({ status: 500, body: 'no video here' }));
    const { tab, errors } = await open('/', stuckWebTransport);
    const wtStart = await until(() => tab.evaluate(() => window.__changes.find((c) => c.transport === 'wt')?.at), 'WebTransport started');
    const firstNative = await until(() => offers.find((o) => o.query === '?native'), 'the native offer', 20_000);
    const afterMs = firstNative.at - wtStart;
    assert.ok(afterMs >= 4000 - SLACK_MS && afterMs < 6000, `native RTP began ${afterMs} ms after WebTransport`);
    const wt = await tab.evaluate(() => window.__wt);
    assert.equal(wt.closed, wt.made, 'every WebTransport the page opened is closed again');

    // Native refused twice, then data channels, which keep trying ever more slowly.
    await until(() => offers.filter((o) => o.query === '').length >= 3, 'three data-channel offers', 30_000);
    const native = offers.filter((o) => o.query === '?native').map((o) => o.at);
    const dc = offers.filter((o) => o.query === '').map((o) => o.at);
    assert.equal(native.length, 2, 'native RTP is tried twice');
    assert.ok(offers.findIndex((o) => o.query === '') > offers.findLastIndex((o) => o.query === '?native'), 'no native offer after the move');
    // The page's own backoff: 0.5 s after the first failure, 1 s after the second (also before the next transport).
    gapsAtLeast([...native, dc[0]], [500, 1000], 'native RTP');
    gapsAtLeast(dc, [500, 1000], 'data channels');

    const choice = await tab.evaluate(() => window.TavricChoice);
    assert.equal(choice.transport, 'dc');
    assert.deepEqual(
      choice.passed.map((p) => p.id),
      ['wt', 'native'],
    );
    assert.match(choice.passed[0].reason, /^no picture within 4 s/);
    assert.equal(choice.passed[1].reason, 'no video here');
    const changes = await tab.evaluate(() => window.__changes);
    const toasts = await tab.evaluate(() => window.__toasts);
    assert.ok(
      toasts.includes('WebTransport passed over (no picture within 4 s); trying native RTP.'),
      JSON.stringify(toasts),
    );
    assert.ok(toasts.includes('native RTP passed over (no video here); trying WebRTC data channels.'), JSON.stringify(toasts));
    assert.ok(changes.some((c) => /native RTP passed over \(no video here\); trying WebRTC data channels/.test(c.status)));
    // Data channels are the last: still trying, saying the host's words.
    assert.ok(changes.some((c) => c.transport === 'dc' && /no video here/.test(c.status)));
    await tab.click('#btn-stats');
    assert.match(
      await tab.locator('#stats').textContent(),
      /^WebRTC data channels \(WebTransport: no picture within 4 s; native RTP: no video here\)$/m,
    );
    assert.deepEqual(errors, []);
  });

  test('garbage SDP for an answer is said and passed over, never faster than the backoff', async () => {
    const offers = answerOffers(() => ({ status: 200, body: 'v=garbage\r\nthis is no answer\r\n' }));
    const { tab, errors } = await open('/webrtc');
    await until(() => offers.filter((o) => o.query === '').length >= 2, 'two data-channel offers', 30_000);
    const native = offers.filter((o) => o.query === '?native').map((o) => o.at);
    const dc = offers.filter((o) => o.query === '').map((o) => o.at);
    assert.equal(native.length, 2);
    gapsAtLeast([...native, dc[0], dc[1]], [500, 1000, 500], 'garbage answers');
    const choice = await tab.evaluate(() => window.TavricChoice);
    assert.equal(choice.transport, 'dc');
    assert.deepEqual(
      choice.passed.map((p) => p.id),
      ['native'],
    );
    assert.notEqual(choice.passed[0].reason, '', 'the failure is named');
    const changes = await tab.evaluate(() => window.__changes);
    assert.ok(changes.some((c) => c.status.startsWith('native RTP passed over (')), JSON.stringify(changes.map((c) => c.status)));
    assert.deepEqual(errors, []);
  });

  test('an "rwt" closed at once: each try a new capability and its proof, never faster than the backoff, and the page says what happened', async () => {
    const rows = [
      { closing: 'clean', said: /^The host closed the session\. Reconnecting in (\d+) s…$/ },
      { closing: 'lost', said: /^The connection was lost \(.+\)\. Reconnecting in (\d+) s…$/ },
    ];
    for (const row of rows) {
      host.reset();
      host.edge = { candidate: '127.0.0.1:4433' };
      const edgeContext = await browser.newContext();
      const tab = await edgeContext.newPage();
      const errors = [];
      tab.on('pageerror', (e) => errors.push(e.message));
      await tab.addInitScript(watchPage);
      await tab.addInitScript(standingGrant);
      await tab.addInitScript(closingWebTransport, row.closing);
      await tab.goto(`${host.url}/`);
      const tries = await until(async () => {
        const made = await tab.evaluate(() => window.__wt ?? []);
        return made.length >= 4 ? made : null;
      }, `${row.closing}: four tries`);
      // 0.5 s after the first, 1 s after the second, 2 s after the third: a session closed before the host
      // said anything never was live, so the waits grow as failures' do.
      gapsAtLeast(tries.map((t) => t.at), [500, 1000, 2000], row.closing);
      const keys = new Set();
      for (const [i, t] of tries.entries()) {
        assert.equal(t.url, `https://127.0.0.1:4433/rwt?cap=${host.capabilities[i]}`, `${row.closing}: try ${i + 1} has its own capability`);
        assert.equal(t.pinned, 1, 'pinned to the capability\'s certificate');
        assert.ok(t.first, `${row.closing}: try ${i + 1} wrote its proof`);
        const length = new DataView(Uint8Array.from(t.first).buffer).getUint32(0);
        const proof = JSON.parse(Buffer.from(t.first.slice(4, 4 + length)).toString('utf8'));
        assert.match(proof.sig, /^[A-Za-z0-9_-]{86}$/);
        keys.add(`${proof.jwk.x}.${proof.jwk.y}`);
      }
      assert.equal(keys.size, 1, 'one key proves every try');
      assert.equal(new Set(host.capabilities).size, host.capabilities.length, 'no capability is used twice');
      const statuses = (await tab.evaluate(() => window.__changes)).map((c) => c.status).filter((t) => /Reconnecting in/.test(t));
      assert.ok(statuses.length >= 3, JSON.stringify(statuses));
      for (const t of statuses) assert.match(t, row.said);
      assert.deepEqual(
        statuses.slice(0, 3).map((t) => Number(row.said.exec(t)[1])),
        [1, 1, 2],
        `${row.closing}: the waits announced`,
      );
      assert.notEqual(await tab.getAttribute('body', 'data-state'), 'signin', 'the person stays signed in');
      assert.deepEqual(errors, []);
      await edgeContext.close();
    }
  });

  test('a forced transport is never passed over', async () => {
    const offers = answerOffers(() => ({ status: 500, body: 'refused' }));
    const { tab } = await open('/?transport=native');
    await until(() => offers.length >= 3, 'three offers', 30_000);
    assert.ok(offers.every((o) => o.query === '?native'));
    gapsAtLeast(
      offers.map((o) => o.at),
      [500, 1000],
      'forced native RTP',
    );
    const choice = await tab.evaluate(() => window.TavricChoice);
    assert.equal(choice.transport, 'native');
    assert.deepEqual(choice.passed, []);
  });
});
