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
// repair decision" lines admitted) and the picture keeps painting. A second
// session watches a unit the page gives up (its repair failed) reported as an
// outage hole in the key-frame request that follows ("request_keyframe" with
// "hole" on "feedback"): the host takes it (its "outage hole check", then a
// "ClientRequest" recovery decision for the unit's frame, not refused for want
// of receiver damage) and the picture goes on from the key. Each session ends
// with the tab closed and the host drained cleanly.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine. The host's candidates are its
// interfaces' addresses, not loopback, so the relay's two ends sit on this
// machine's first IPv4 address (the test is skipped without one).
//
//   node tests/browser/composed_webrtc_repair_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--relay-args "ARGS"]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './host.mjs';
import { relaySession, watchUntil } from './relay_session.mjs';
import { machineAddress } from './webrtc_peer.mjs';
import { startXScene } from './x_scene.mjs';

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
  // `keys`: the page's key-frame requests (on "feedback"), each with its outage hole when it names one.
  const seen = { announced: [], asked: [], results: [], again: 0, keys: [] };
  const wanted = new Set();
  window.__repair = seen;
  const text = new TextDecoder();
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'feedback' && data instanceof Uint8Array) {
      try {
        const m = JSON.parse(text.decode(data));
        if (m.t === 'request_keyframe') seen.keys.push(m);
      } catch {
        // not this probe's business
      }
    }
    if (this.label === 'control' && data instanceof Uint8Array) {
      window.__frames(data, (m) => {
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
        window.__controlFrames(ch, (msg) => {
          if (msg.t === 'dc_repair_lane') seen.announced.push(msg);
          if (msg.t === 'dc_repair_result') seen.results.push(msg);
        });
      }
      return ch;
    }
  };
}

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

/** The host's log lines the cases read: repair decisions, outage hole checks and recovery decisions. */
const WATCHED = /DC repair decision|outage hole check|recovery decision/;

/**
 * One session of the composed host and the page through the relay: once the page paints, `watch` runs
 * with the tab, a look at the page's probes and the host's watched log lines; then the tab closes, the
 * session root ends, the host exits cleanly on SIGINT and the relay has lost datagrams.
 */
async function throughRelay(watch) {
  const scene = await startXScene({ width: WIDTH, height: HEIGHT });
  const lines = [];
  let counts;
  try {
    counts = await relaySession(
      {
        browser,
        appPath,
        relayPath,
        work,
        address: ADDRESS,
        seed: SEED,
        relayArgs: RELAY_ARGS,
        env: { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
        onLine: (line) => {
          if (WATCHED.test(line)) lines.push(line);
        },
        pageScripts: [instrumentRepair],
      },
      async ({ tab, check }) => {
        const look = () =>
          tab.evaluate(() => ({
            ...window.__repair,
            paints: window.__marks.paints.length,
            last: window.__marks.paints.at(-1),
            now: performance.now(),
          }));
        await watch({ tab, look, lines, check });
      },
    );
  } finally {
    scene.stop();
  }
  assert.ok(counts.a_to_b.lost + counts.b_to_a.lost > 0, 'the relay lost datagrams');
}

/** Watches the page every 500 ms until `done(seen)` holds or WATCH_MS pass; answers the last look. */
const watchPage = (tab, look, done) => watchUntil(tab, look, WATCH_MS, done, 500);

test('units the relay left incomplete are asked for again, resent by the host, and the picture keeps painting', async () => {
  await throughRelay(async ({ tab, look, lines, check }) => {
    const painted = (await look()).paints;
    const admitted = () => lines.filter((l) => l.includes('DC repair decision') && /stage="?admission/.test(l) && /admitted="?true/.test(l)).length;
    const seen = await watchPage(
      tab,
      look,
      (v) => v.results.some((r) => r.reason === 'sent') && v.again > 0 && v.paints >= painted + PAINTS_AFTER,
    );
    const sent = seen.results.filter((r) => r.reason === 'sent');
    const reasons = {};
    for (const r of seen.results) reasons[r.reason] = (reasons[r.reason] ?? 0) + 1;
    console.log(
      `repair: ${seen.announced.length} lane(s) announced, ${seen.asked.length} asked, answers ${JSON.stringify(reasons)}, ` +
        `${admitted()} admitted by the host, ${seen.again} asked chunk(s) came again; paints ${painted} -> ${seen.paints}`,
    );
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
    check(admitted() > 0, 'the host logged admitted repair decisions');
    check(seen.again > 0, 'asked chunks came again on the lane');
    // The scene outruns the relay's link, so the picture paints a few frames a second, but it goes on.
    check(seen.paints >= painted + PAINTS_AFTER, `the picture kept painting (${painted} -> ${seen.paints})`);
    check(seen.now - seen.last < 5000, `a picture was painted in the last 5 s (${Math.round(seen.now - seen.last)} ms ago)`);
  });
});

/**
 * The host's answers to the page's outage holes, from its log: each "outage hole check" with the recovery
 * decision of the key request that follows it (the next "ClientRequest" decision).
 */
function holeAnswers(lines) {
  const out = [];
  let open = null;
  for (const l of lines) {
    if (l.includes('outage hole check')) {
      open = { seq: Number(/ seq=(\d+)/.exec(l)?.[1]), result: /result="?(\w+)/.exec(l)?.[1], why: /why="?([\w-]+)/.exec(l)?.[1] };
      out.push(open);
    } else if (open && l.includes('recovery decision') && /reason="?ClientRequest/.test(l)) {
      open.decision = /decision="?(\w+)/.exec(l)?.[1];
      open.holeFid = Number(/hole_fid=(-?\d+)/.exec(l)?.[1]);
      open = null;
    }
  }
  return out;
}

test('a unit the relay lost past repair is reported as an outage hole the host takes; a key comes and the picture goes on', async () => {
  await throughRelay(async ({ tab, look, lines, check }) => {
    // Taken: the host's outage repair knew the hole (its check accepted or covered it), or the host found
    // the unit the hole names (its frame id) and decided on a key for it.
    const taken = () =>
      holeAnswers(lines).filter((a) => a.result === 'accepted' || a.result === 'covered' || (a.decision && a.decision !== 'Refused' && a.holeFid >= 0));
    let first = await watchPage(tab, look, () => taken().length > 0);
    const answers = holeAnswers(lines);
    const tally = {};
    for (const a of answers) {
      const k = `${a.result}/${a.why}/${a.decision ?? 'none'}`;
      tally[k] = (tally[k] ?? 0) + 1;
    }
    const holes = first.keys.filter((k) => k.hole);
    console.log(`holes: ${holes.length} of ${first.keys.length} key request(s) named one; host answers ${JSON.stringify(tally)}`);
    check(holes.length > 0, 'the page reported an outage hole');
    const lanes = new Set(first.announced.map((l) => JSON.stringify([l.session, l.clock, l.lane_inc, l.source_gen])));
    for (const k of holes) {
      const h = k.hole;
      assert.ok(lanes.has(JSON.stringify([h.session, h.clock, h.lane_inc, h.source_gen])), `the hole names an announced lane (${JSON.stringify(h)})`);
      assert.match(h.wire_gen, /^(0|[1-9][0-9]*)$/);
    }
    check(taken().length > 0, `the host took a reported hole's key request (${JSON.stringify(tally)})`);
    assert.ok(holes.some((k) => k.hole.seq === taken()[0].seq), 'the hole the host took is one the page reported');
    // A key comes and the picture goes on from it.
    const painted = first.paints;
    first = await watchPage(tab, look, (v) => v.paints >= painted + PAINTS_AFTER);
    check(first.paints >= painted + PAINTS_AFTER, `the picture kept painting (${painted} -> ${first.paints})`);
    check(first.now - first.last < 5000, `a picture was painted in the last 5 s (${Math.round(first.now - first.last)} ms ago)`);
  });
});
