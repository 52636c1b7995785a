// What the tests of the composed host's own "webrtc" page through the seeded
// lossy UDP relay share: one session of host, relay and page (the page's
// offer and the host's answer rewritten on their way, so every datagram of
// the association crosses the relay), a page-side reader of the
// length-prefixed JSON frames on "control", and a watch of the page.
//
//   await relaySession({ browser, appPath, relayPath, work, address, seed, relayArgs, pageScripts }, async ({ tab, check }) => {
//     ...
//   });
import assert from 'node:assert/strict';
import { HUNG, startHost } from './host.mjs';
import { endRelay, relayCandidate, startRelay, withCandidate } from './webrtc_peer.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const ROOT_ENDED = 'Actor root ending before carrier close';

/**
 * Page init script: `window.__frames(bytes, each)` calls `each` with every whole length-prefixed JSON frame of
 * `bytes` (a 4-byte big-endian length, then the JSON) and answers the bytes after the last whole one;
 * `window.__controlFrames(channel, each)` calls `each` with every frame the host writes on that "control" channel,
 * however its messages split the frames.
 */
export function installFrameReader() {
  const text = new TextDecoder();
  const frames = (bytes, each) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    for (; at + 4 <= bytes.length; ) {
      const len = view.getUint32(at);
      if (at + 4 + len > bytes.length) break;
      try {
        each(JSON.parse(text.decode(bytes.subarray(at + 4, at + 4 + len))));
      } catch {
        // not this probe's business
      }
      at += 4 + len;
    }
    return bytes.subarray(at);
  };
  window.__frames = frames;
  window.__controlFrames = (channel, each) => {
    let pending = new Uint8Array(0);
    channel.addEventListener('message', (m) => {
      if (!(m.data instanceof ArrayBuffer)) return;
      const joined = new Uint8Array(pending.length + m.data.byteLength);
      joined.set(pending);
      joined.set(new Uint8Array(m.data), pending.length);
      pending = frames(joined, each).slice();
    });
  };
}

/**
 * One session of the composed host (`appPath`, its home in `work`) and its "webrtc" page in `browser` through the
 * relay (`relayPath`), whose two ends sit on `address`, seeded with `seed` and given `relayArgs`. The host gathers
 * no server-reflexive candidates; `env` is added to its switches and `onLine` sees each of its lines. The page
 * runs the picture probe, the frame reader and `pageScripts`; once it paints, `watch({ tab, check })` runs, where
 * `check(ok, what)` fails with the end of the host's log. Then the tab closes, the session root ends and the host
 * exits cleanly on SIGINT. Answers the relay's counts.
 *
 * Only the page's first `relayedOffers` offers go through the relay (all unless told): each of its sockets answers
 * the last address that wrote to it, so it carries one association at a time, and a connection the page opens
 * while its last one still talks would have its datagrams crossed with that one's. Later offers connect directly.
 */
export async function relaySession(
  { browser, appPath, relayPath, work, address, seed, relayArgs, env = {}, onLine, pageScripts = [], relayedOffers = Infinity },
  watch,
) {
  const relay = startRelay(relayPath, ['--a', `${address}:0`, '--b', `${address}:0`, '--seed', String(seed), ...relayArgs]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)} ${relayArgs.join(' ')} --seed ${seed}`);
  let ended = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', ...env },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
      onLine?.(line);
    },
  });
  let counts;
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    for (const script of [instrument, installFrameReader, ...pageScripts]) await tab.addInitScript(script);
    // The association goes through the relay: the host hears the page at B, the page the host at A.
    let offers = 0;
    await tab.route('**/webrtc/offer', async (route) => {
      if (++offers > relayedOffers) return route.continue();
      const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
      const response = await route.fetch({ postData: offer });
      const body = await response.text();
      const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
      await route.fulfill({ response, body: answer });
    });
    await tab.goto(`https://localhost:${host.port}/webrtc?transport=dc`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    try {
      await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    } catch (e) {
      const tail = (host.out + host.err).split('\n').slice(-80).join('\n');
      throw new Error(`no picture through the relay (${e.message})\n${tail}`);
    }
    // A failure says what the host was doing.
    const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n');
    const check = (ok, what) => assert.ok(ok, `${what}\n${tail()}`);
    await watch({ tab, check });
    assert.deepEqual(errors, [], 'no page error');
    await context.close();
    await new Promise((resolve, reject) => {
      const end = Date.now() + HUNG.timeout;
      const poll = () => (ended >= 1 ? resolve() : Date.now() > end ? reject(new Error('the session root did not end')) : setTimeout(poll, 100));
      poll();
    });
  } finally {
    host.child.kill('SIGINT');
    counts = await endRelay(relay, { ends });
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  return counts;
}

/** Looks at the page every `every` ms until `done(seen)` holds or `ms` pass; answers the last look. */
export async function watchUntil(tab, look, ms, done, every = 250) {
  const end = Date.now() + ms;
  let seen = await look();
  while (Date.now() < end && !done(seen)) {
    await tab.waitForTimeout(every);
    seen = await look();
  }
  return seen;
}
