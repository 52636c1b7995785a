// Chunk repair between the composed host and the viewer's own "webrtc" page,
// through the seeded lossy UDP relay: tavric-app serves a private X desktop
// whose picture never rests (x_scene.mjs: its units span several chunks, where
// the scripted display's fit in one), headless Chromium signs in on "/webrtc", and the page's offer and the host's
// answer are rewritten on their way (the page's candidates become the relay's
// B end, the host's the relay's A end), so every datagram of the association
// crosses the relay, which loses, duplicates and delays them. The host binds
// chunk repair on "video-0" and announces it ("dc_repair_lane"); the page asks
// again for the missing chunks of units the loss left incomplete ("dc_repair"
// on "control"); the host resends them ("dc_repair_result" "sent", its "DC
// repair decision" lines admitted) and the picture keeps painting. Then the
// tab closes and the host drains cleanly.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine. The host's candidates are its
// interfaces' addresses, not loopback, so the relay's two ends sit on this
// machine's first IPv4 address (the test is skipped without one).
//
//   node tests/browser/composed_webrtc_repair_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--relay-args "ARGS"]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { endRelay, relayCandidate, startRelay } from './webrtc_peer.mjs';
import { startXScene } from './x_scene.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node composed_webrtc_repair_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--relay-args "ARGS"]');
  process.exit(2);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 3));
// Loss enough that some chunks of the units go missing past the association's
// own retransmissions, not so much that its congestion control starves the lane.
const RELAY_ARGS = opt('--relay-args', '--loss 0.02 --delay 2 --jitter 4').split(' ').filter((x) => x);
// The page watches under loss, once it paints, until the host has resent asked
// chunks and the picture has painted on, for at most this long. Most asks are
// declined (the scene outruns the relay's link, so many units are a second old
// or given up by the host before they are asked for): it takes a while.
const WATCH_MS = 90_000;
const PAINTS_AFTER = 20;
const ROOT_ENDED = 'Actor root ending before carrier close';
const WIDTH = 640;
const HEIGHT = 360;

const work = mkdtempSync(join(tmpdir(), 'tavric-composed-repair-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Page instrumentation: every repair message the page writes on "control" and
 * every repair notice and answer the host writes there, as parsed JSON.
 */
function instrumentRepair() {
  // `again`: chunks of "video-0" that came after the page had asked for them.
  const seen = { announced: [], asked: [], results: [], again: 0 };
  const wanted = new Set();
  window.__repair = seen;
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
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'control' && data instanceof Uint8Array) {
      frames(data, (m) => {
        if (m.t !== 'dc_repair') return;
        seen.asked.push(m);
        for (const i of m.missing ?? []) wanted.add(`${m.seq}/${i}`);
      });
    }
    return send.call(this, data);
  };
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => {
        if (e.channel.label !== 'video-0') return;
        e.channel.addEventListener('message', (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < 8) return;
          const v = new DataView(m.data);
          const key = `${v.getUint32(0)}/${v.getUint16(4)}`;
          if (wanted.delete(key)) seen.again++;
        });
      });
    }
    createDataChannel(label, init) {
      const ch = super.createDataChannel(label, init);
      if (label === 'control') {
        let pending = new Uint8Array(0);
        ch.addEventListener('message', (m) => {
          if (!(m.data instanceof ArrayBuffer)) return;
          const joined = new Uint8Array(pending.length + m.data.byteLength);
          joined.set(pending);
          joined.set(new Uint8Array(m.data), pending.length);
          pending = frames(joined, (msg) => {
            if (msg.t === 'dc_repair_lane') seen.announced.push(msg);
            if (msg.t === 'dc_repair_result') seen.results.push(msg);
          }).slice();
        });
      }
      return ch;
    }
  };
}

/** The SDP with every section's candidate lines replaced by the one given. */
function withCandidate(sdp, candidate) {
  const out = [];
  for (const l of sdp.split(/\r?\n/)) {
    if (!l || l.startsWith('a=candidate:') || l === 'a=end-of-candidates') continue;
    if (l.startsWith('m=') && out.some((o) => o.startsWith('m='))) out.push(`a=${candidate}`, 'a=end-of-candidates');
    out.push(l);
  }
  assert.ok(out.some((l) => l.startsWith('m=application')), `the SDP has a data-channel section: ${sdp}`);
  out.push(`a=${candidate}`, 'a=end-of-candidates');
  return out.join('\r\n') + '\r\n';
}

/** This machine's first IPv4 address that is not loopback, or null. */
function machineAddress() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

test('units the relay left incomplete are asked for again, resent by the host, and the picture keeps painting', async () => {
  const scene = await startXScene({ width: WIDTH, height: HEIGHT });
  const relay = startRelay(relayPath, ['--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), ...RELAY_ARGS]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)} ${RELAY_ARGS.join(' ')} --seed ${SEED}`);
  let ended = 0;
  let admitted = 0;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
      if (line.includes('DC repair decision') && /stage="?admission/.test(line) && /admitted="?true/.test(line)) admitted++;
    },
  });
  let counts;
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await tab.addInitScript(instrumentRepair);
    // The association goes through the relay: the host hears the page at B, the page the host at A.
    await tab.route('**/webrtc/offer', async (route) => {
      const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
      const response = await route.fetch({ postData: offer });
      const body = await response.text();
      const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
      await route.fulfill({ response, body: answer });
    });
    await tab.goto(`https://localhost:${host.port}/webrtc`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    try {
      await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG);
    } catch (e) {
      const tail = (host.out + host.err).split('\n').slice(-80).join('\n');
      throw new Error(`no picture through the relay (${e.message})\n${tail}`);
    }
    const painted = await tab.evaluate(() => window.__marks.paints.length);
    const look = () =>
      tab.evaluate(() => ({
        ...window.__repair,
        paints: window.__marks.paints.length,
        last: window.__marks.paints.at(-1),
        now: performance.now(),
      }));
    const watchEnd = Date.now() + WATCH_MS;
    let seen = await look();
    while (
      Date.now() < watchEnd &&
      !(seen.results.some((r) => r.reason === 'sent') && seen.again > 0 && seen.paints >= painted + PAINTS_AFTER)
    ) {
      await tab.waitForTimeout(500);
      seen = await look();
    }
    const sent = seen.results.filter((r) => r.reason === 'sent');
    const reasons = {};
    for (const r of seen.results) reasons[r.reason] = (reasons[r.reason] ?? 0) + 1;
    console.log(
      `repair: ${seen.announced.length} lane(s) announced, ${seen.asked.length} asked, answers ${JSON.stringify(reasons)}, ` +
        `${admitted} admitted by the host, ${seen.again} asked chunk(s) came again; paints ${painted} -> ${seen.paints}`,
    );
    // A failure below says what the host was doing.
    const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n');
    const check = (ok, what) => assert.ok(ok, `${what}\n${tail()}`);
    const lane = seen.announced.at(-1);
    assert.ok(lane, 'the host announced the lane as repairable');
    assert.equal(lane.label, 'video-0');
    assert.equal(lane.chunk_version, 2, 'chunks carry the repair header');
    check(seen.asked.length > 0, 'the page asked for missing chunks');
    // A lane the relay's loss fails ends its session and the page signs in
    // again, so the asks of one run may name several sessions' lanes.
    const named = (l) => JSON.stringify([l.session, l.clock, l.lane_inc, l.source_gen, l.sid]);
    const lanes = new Set(seen.announced.map(named));
    for (const ask of seen.asked) assert.ok(lanes.has(named(ask)), `each ask names an announced lane (${named(ask)})`);
    check(sent.length > 0, `the host resent asked chunks (${JSON.stringify(reasons)})`);
    check(admitted > 0, 'the host logged admitted repair decisions');
    check(seen.again > 0, 'asked chunks came again on the lane');
    // The scene outruns the relay's link, so the picture paints a few frames a second, but it goes on.
    check(seen.paints >= painted + PAINTS_AFTER, `the picture kept painting (${painted} -> ${seen.paints})`);
    check(seen.now - seen.last < 5000, `a picture was painted in the last 5 s (${Math.round(seen.now - seen.last)} ms ago)`);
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
    scene.stop();
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.ok(counts.a_to_b.lost + counts.b_to_a.lost > 0, 'the relay lost datagrams');
});
