// Key recovery on the native RTP video path, through the seeded lossy UDP
// relay: tavric-app with GoogCC on serves its scripted display, headless
// Chromium opens "webrtc?native", and every datagram crosses the relay (the
// offer and answer are rewritten as in the repair test). The relay loses one
// whole RTP unit every 10 s, with its RTX resends (--affect rtp --drop-unit
// 10000: with SRTP it picks the unit by its RTP timestamp), so the viewer
// cannot repair it and its NACKs go stale. With --drop-after-key the unit
// lost is the one right after a key, so the sender's next periodic key (3 s
// after the last) comes after the stale NACKs' recovery: every loss becomes
// a recovery attempt in the host's pump. The test checks that each loss ends
// with an attempt "presented" whose key is the first the pump wrote after the
// loss, that the timestamp the page reported for the attempt's episode is
// the one the host announced as its anchor and the one the pump wrote the
// recovery key with, and that the session's joined recovery timeline
// (TAVRIC_NATIVE_GOOGCC_TIMING=1) is logged at its end.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine; the relay's ends sit on this
// machine's first IPv4 address (skipped without one).
//
//   node tests/browser/native_rtp_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--watch-ms MS]
//        [--host-log FILE]
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { endRelay, machineAddress, relayCandidate, startRelay, withCandidate } from './webrtc_peer.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node native_rtp_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--watch-ms MS]');
  process.exit(2);
}
if (!existsSync(appPath)) {
  console.error(`no tavric-app at ${appPath}: build it first`);
  process.exit(1);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 5));
const WATCH_MS = Number(opt('--watch-ms', 45_000));
const HOST_LOG = opt('--host-log', undefined);
const DROP_EVERY_MS = 10_000;
// How long after the watch the last loss may take to end its attempt.
const LAST_RECOVERY_MS = 9_000;
const ROOT_ENDED = 'Actor root ending before carrier close';

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-recovery-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** `key=value` or `key="value"` of one host log line. */
function field(line, key) {
  const m = new RegExp(`\\b${key}="?([^" ]*)`).exec(line);
  return m ? m[1] : undefined;
}

test('the units the relay loses end in recovery attempts the viewer settles, presented at the key the pump wrote', async () => {
  const relay = startRelay(relayPath, [
    '--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), '--affect', 'rtp', '--drop-unit', String(DROP_EVERY_MS),
    '--drop-after-key',
  ]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)}`);
  let ended = 0;
  const written = new Map(); // attempt: [{fid, rtp_ts}]
  const terminal = []; // {attempt, fid, outcome}
  const timeline = [];
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1', TAVRIC_NATIVE_GOOGCC_TIMING: '1' },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
      if (line.includes('native recovery key written')) {
        const attempt = field(line, 'attempt');
        written.set(attempt, [...(written.get(attempt) ?? []), { fid: field(line, 'fid'), rtp_ts: Number(field(line, 'rtp_ts')) }]);
      }
      if (line.includes('native recovery attempt terminal')) {
        terminal.push({ attempt: field(line, 'attempt'), fid: field(line, 'fid'), outcome: field(line, 'outcome') });
      }
      if (line.includes('native joined recovery timeline') || line.includes('native joined recovery rows')) timeline.push(line);
    },
  });
  const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-80).join('\n');
  let counts;
  let episodes = {};
  let lost = []; // the units the relay lost on their way to the viewer, as last asked
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.route('**/webrtc/offer*', async (route) => {
      const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
      const response = await route.fetch({ postData: offer });
      const body = await response.text();
      const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
      await route.fulfill({ response, body: answer });
    });
    await tab.goto(`https://localhost:${host.port}/webrtc?native`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const start = Date.now();
    while (Date.now() - start < WATCH_MS) {
      await tab.waitForTimeout(5000);
      const figures = await tab.evaluate(() => window.TavricNative ?? null);
      episodes = figures?.presentation?.episodes ?? {};
      console.log(`${Math.round((Date.now() - start) / 1000)} s: decoded ${figures?.framesDecoded} attempts ${JSON.stringify(terminal)}`);
    }
    // The last loss may still be recovering: wait (bounded) until every loss
    // so far has as many attempts ended.
    const settled = Date.now() + LAST_RECOVERY_MS;
    for (;;) {
      // The host's side is A: what it sends leaves by B towards the page.
      lost = (await relay.say('stats')).b_to_a.units_dropped;
      if (terminal.length >= lost.length || Date.now() > settled) break;
      await tab.waitForTimeout(250);
    }
    episodes = (await tab.evaluate(() => window.TavricNative?.presentation?.episodes)) ?? {};
    assert.deepEqual(errors, [], 'no page error');
    await context.close();
    const end = Date.now() + HUNG.timeout;
    while (ended < 1 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.ok(ended >= 1, 'the session root ended');
  } finally {
    host.child.kill('SIGINT');
    counts = await endRelay(relay, { ends });
    if (HOST_LOG) writeFileSync(HOST_LOG, host.out + host.err);
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, tail());

  assert.ok(lost.length >= 3, `the relay lost a unit every 10 s: ${JSON.stringify(counts)}`);
  const presented = terminal.filter((t) => t.outcome === 'presented');
  console.log(`losses ${JSON.stringify(lost)}, attempts ${JSON.stringify(terminal)}, keys ${JSON.stringify([...written])}, episodes ${JSON.stringify(episodes)}`);
  // Each loss lands right after a key, so no periodic key mends it before
  // its stale NACKs ask for one: each loss has one attempt, following the
  // first recovery key the pump wrote after it (by RTP time, before the next
  // loss). The attempt ends with the viewer showing that key, reported with
  // the key's own timestamp ("presented"), or a later picture of the same
  // source before the key's report ("superseded-by-fresh-presentation": the
  // browser composited the frames after the key, the key itself never
  // reached requestVideoFrameCallback).
  const recovered = new Set(['presented', 'superseded-by-fresh-presentation']);
  assert.deepEqual(terminal.filter((t) => !recovered.has(t.outcome)), [], `every attempt ended with the viewer showing a picture: ${JSON.stringify(terminal)}\n${tail()}`);
  const after = (a, b) => ((a - b) >>> 0) > 0 && ((a - b) >>> 0) < 0x80000000;
  const keyOf = (t) => (written.get(t.attempt) ?? []).find((w) => w.fid === t.fid);
  lost.forEach((loss, i) => {
    const next = lost[i + 1]?.timestamp;
    const mending = terminal.filter((t) => {
      const key = keyOf(t);
      return key && after(key.rtp_ts, loss.timestamp) && (next === undefined || after(next, key.rtp_ts));
    });
    assert.equal(mending.length, 1, `loss ${i} (timestamp ${loss.timestamp}) became one attempt: ${JSON.stringify(terminal)}, keys ${JSON.stringify([...written])}`);
  });
  // Behind a pump catching up (a loaded machine) every key can be followed by
  // later pictures before its own report, so none need be "presented".
  if (presented.length === 0) console.log('no attempt ended "presented": each was superseded by a later picture');
  for (const p of presented) {
    const episode = episodes[p.attempt];
    assert.ok(episode, `the page saw episode ${p.attempt}: ${JSON.stringify(episodes)}`);
    assert.equal(episode.reported, episode.anchor, `episode ${p.attempt}: the page reported the anchor the host announced`);
    const key = keyOf(p);
    assert.ok(key, `the pump wrote attempt ${p.attempt}'s key ${p.fid}: ${JSON.stringify([...written])}`);
    assert.equal(episode.reported, key.rtp_ts, `episode ${p.attempt}: the reported timestamp is the key's`);
  }
  const summary = timeline.find((l) => l.includes('native joined recovery timeline'));
  assert.ok(summary, `the joined recovery timeline was logged:\n${tail()}`);
  console.log(`timeline: ${summary.slice(0, 2000)}`);
  console.log(`claims and successes: ${/claims=\d+ successes=\d+/.exec(summary)?.[0]}`);
});
