// Headless Chromium as the viewer of the host's data-channel media lanes
// (dc_carrier_peer "lanes"): the host opens "video-0" and "video-1",
// unordered with a packet lifetime of 1,000 ms and "tavric-dc-chunks-v2"
// (advertised before the first lane); the page reassembles every unit from
// its chunk headers and finds it byte-equal to the frame the host wrote,
// each KEY right after a copy of the lane's INIT (a DELTA may be missing only
// where the KEY after it retired it from the association's queue, and only on
// a lane whose keys the host says retired some of its backlog); once the
// lanes are shut down, the admission's reserved, committed, left-pending and
// charge bytes are all 0.
//
//   node webrtc_dc_lanes_test.mjs <path to dc_carrier_peer> [--units N] [--target-bps B] [--gap-ms G]
//
// With --target-bps the host publishes B as its video target, so a paced
// host (TAVRIC_DC_PACE) sends at its pacer's rate; the run then prints one
// line "pacing: {...}" with that rate and the message bytes each lane
// carried (webrtc_dc_pacing_tbf_test.sh measures them on the wire). --gap-ms
// is the host's time between frames (16 unless given; 0 keeps every lane
// busy, so only the pacer holds it back).
//
// With --relay <lossy_udp_relay.py> the page's path runs through the seeded
// lossy relay (--relay-args, "--loss 0.02" unless given;
// --seed, 1 unless given): the host advertises the relay's end and knows the
// page only by its other end. Units the loss cost past the lanes' lifetime
// may then be missing (counted, printed, not failed); every unit that came
// whole is still byte-equal and every key that came still follows its INIT.
// The run prints "relay: {a, b}" first, so a capture can tell the host's
// datagrams (to b) from the relay's.
import {
  answerSdp,
  checks,
  endPeer,
  endRelay,
  offerParts,
  openTab,
  pageOffer,
  relayCandidate,
  runInChromium,
  startPeer,
  startRelay,
} from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_dc_lanes_test.mjs <dc_carrier_peer>');
  process.exit(2);
}
const flag = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 2 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
};
const LIMIT_MS = 60000;
const UNITS = flag('--units', 30);
const TARGET_BPS = flag('--target-bps', 0);
const GAP_MS = flag('--gap-ms', 16);
const text = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 2 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const RELAY = text('--relay', undefined);
const RELAY_ARGS = ['--seed', String(flag('--seed', 1)), ...text('--relay-args', '--loss 0.02').split(' ').filter((x) => x)];

function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.lanes = {};
  pc.ondatachannel = (e) => {
    const dc = e.channel;
    dc.binaryType = 'arraybuffer';
    const lane = {
      protocol: dc.protocol,
      ordered: dc.ordered,
      plt: dc.maxPacketLifeTime,
      messages: [],
    };
    window.lanes[dc.label] = lane;
    dc.onmessage = (m) => lane.messages.push(new Uint8Array(m.data));
  };
  const control = pc.createDataChannel('control');
  window.control = control;
}

async function applyAnswer({ sdp, limitMs }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const dc = window.control;
  if (dc.readyState === 'open') return 'open';
  return Promise.race([
    new Promise((resolve) => dc.addEventListener('open', () => resolve('open'))),
    new Promise((r) => setTimeout(() => r('timeout'), limitMs)),
  ]);
}

// Reassembles every lane's units from the 8-byte chunk headers (u32 seq,
// u16 index, u16 count; on a "tavric-dc-chunks-v2" lane followed by the
// unit's 28-byte "L4R2" repair header) and checks them against the host's
// script.
//
// With `retiredOk` (or on a lane whose keys the host says retired some of its
// queued backlog), a DELTA may be missing where a superseding KEY retired
// the lane's queued backlog: a run of missing DELTAs ending right before the
// INIT copy of a KEY. Once the lane's last unit is whole, stragglers get the
// lanes' packet lifetime (1 s) and a half to come. With `lossOk`, any unit
// may be missing (counted as lost) and a key only needs its INIT copy before
// it when that copy came.
async function verify({ script, limitMs, retiredOk, lossOk }) {
  const frameBytes = (lane, unit, kind, len) => {
    const payload = len - 5;
    const f = new Uint8Array(len);
    f[0] = kind;
    new DataView(f.buffer).setUint32(1, payload);
    for (let i = 0; i < payload; i++) f[5 + i] = (7 * lane + 13 * unit + i) & 0xff;
    return f;
  };
  const started = performance.now();
  const out = { lanes: {}, problems: [] };
  for (let l = 0; l < script.length; l++) {
    const { label, frames, retired_bytes: retiredBytes } = script[l];
    // A frame gap leaves a key nothing queued to retire, unless the association held the lane back meanwhile.
    const laneRetiredOk = retiredOk || retiredBytes > 0;
    // The units the lane must carry, in sequence order.
    const want = [];
    let init = null;
    let unit = 0;
    for (const [kind, len] of frames) {
      if (kind === 0) {
        init = null;  // filled from what the page received: the JSON is the host's
        want.push({ kind, len });
      } else {
        if (kind === 1) want.push({ kind: 0, len: frames[0][1], copy: true });
        want.push({ kind, len, bytes: frameBytes(l, unit, kind, len) });
        unit++;
      }
    }
    const lane = window.lanes[label];
    if (!lane) {
      out.problems.push(`${label}: no such channel`);
      continue;
    }
    const units = new Map();
    const v2 = lane.protocol === 'tavric-dc-chunks-v2';
    const complete = () => {
      units.clear();
      for (const m of lane.messages) {
        const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
        const seq = v.getUint32(0);
        const index = v.getUint16(4);
        const count = v.getUint16(6);
        if (v2 && (m.byteLength < 36 || v.getUint32(8) !== 0x4c345232)) {
          out.problems.push(`${label}: chunk ${index} of unit ${seq} has no L4R2 header`);
          continue;
        }
        if (!units.has(seq)) units.set(seq, { count, parts: new Map() });
        units.get(seq).parts.set(index, m.subarray(v2 ? 36 : 8));
      }
      if (units.size < want.length) return false;
      for (const u of units.values()) if (u.parts.size !== u.count) return false;
      return true;
    };
    const lastWhole = () => {
      const u = units.get(want.length - 1);
      return u !== undefined && u.parts.size === u.count;
    };
    const settled = () => laneRetiredOk && lastWhole();
    // Under loss the last unit may be lost too: the lane is over once nothing new came for the lifetime and a half.
    let heard = lane.messages.length;
    let quietSince = performance.now();
    const quiet = () => {
      if (lane.messages.length !== heard) {
        heard = lane.messages.length;
        quietSince = performance.now();
      }
      return lossOk && heard > 0 && performance.now() - quietSince > 1500;
    };
    while (!complete() && !settled() && !quiet() && performance.now() - started < limitMs) {
      await new Promise((r) => setTimeout(r, 50));
    }
    if ((laneRetiredOk || lossOk) && !complete() && !quiet()) await new Promise((r) => setTimeout(r, 1500));
    if (lossOk) complete();
    const got = [];
    for (let seq = 0; seq < want.length; seq++) {
      const u = units.get(seq);
      if (!u || u.parts.size !== u.count) {
        got.push(null);
        continue;
      }
      const total = [...u.parts.values()].reduce((a, p) => a + p.length, 0);
      const bytes = new Uint8Array(total);
      let at = 0;
      for (let i = 0; i < u.count; i++) {
        bytes.set(u.parts.get(i), at);
        at += u.parts.get(i).length;
      }
      got.push(bytes);
    }
    init = got[0];
    let equal = 0;
    let retired = 0;
    let lost = 0;
    let keysAfterInit = 0;
    let keys = 0;
    // Retired by a superseding key: missing DELTAs up to the INIT copy before a KEY.
    const retiredByKey = (seq) => {
      let s = seq;
      while (s < want.length && want[s].kind === 2 && !got[s]) s++;
      return want[seq].kind === 2 && s + 1 < want.length && want[s].copy === true && want[s + 1].kind === 1;
    };
    for (let seq = 0; seq < want.length; seq++) {
      const w = want[seq];
      const g = got[seq];
      if (!g) {
        if (laneRetiredOk && retiredByKey(seq)) retired++;
        else if (lossOk) lost++;
        else out.problems.push(`${label}: unit ${seq} incomplete`);
        continue;
      }
      const expected = w.kind === 0 ? init : w.bytes;
      const same = expected && g.length === expected.length && g.every((b, i) => b === expected[i]);
      if (same && g.length === w.len) equal++;
      else out.problems.push(`${label}: unit ${seq} differs (${g.length} bytes, want ${w.len})`);
      if (w.kind === 1) {
        const before = got[seq - 1];
        if (lossOk && !before) continue;
        keys++;
        if (before && init && before.length === init.length && before.every((b, i) => b === init[i])) keysAfterInit++;
      }
    }
    out.lanes[label] = {
      protocol: lane.protocol,
      ordered: lane.ordered,
      plt: lane.plt,
      units: want.length,
      equal,
      retired,
      lost,
      keys,
      keysAfterInit,
      messages: lane.messages.length,
      bytes: lane.messages.reduce((a, m) => a + m.length, 0),
    };
  }
  return out;
}

const run = checks();
const { check } = run;

const relay = RELAY ? startRelay(RELAY, RELAY_ARGS) : null;
const ends = relay ? await relay.next() : null;
if (ends) console.log(`relay: ${JSON.stringify(ends)} ${RELAY_ARGS.join(' ')}`);

await runInChromium(run, 'tavric-chromium-dclanes-', async (context) => {
  const peer = startPeer(peerPath, { limitMs: LIMIT_MS });
  const tab = await openTab(context);
  try {
    const offer = offerParts(await pageOffer(tab, makePeer));
    const via = ends ? { candidates: [relayCandidate(ends.b)], advertise: ends.a } : {};
    peer.send({ ...offer, ...via, claim: false });
    const answer = await peer.until((l) => l.ufrag || l.state === 'failed');
    check(!!answer.ufrag, `answered (${answer.error ?? 'ok'})`);
    if (answer.ufrag) {
      const state = await tab.evaluate(applyAnswer, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
      check(state === 'open', `the page's control channel opens (${state})`);
      await peer.until((l) => l.slot === 'control');
      peer.send({ cmd: 'lanes', units: UNITS, chunks_v2: true, gap_ms: GAP_MS, ...(TARGET_BPS ? { target_bps: TARGET_BPS } : {}) });
      const done = await peer.until((l) => l.lanes !== undefined);
      check(done.errors.length === 0, `the host wrote every frame (${JSON.stringify(done.errors)})`);
      check(
        done.lanes.map((l) => l.label).join(',') === 'video-0,video-1',
        `the lanes are video-0 and video-1 (${done.lanes.map((l) => l.label)})`,
      );
      // Frames written back to back may find the previous unit still queued when a KEY comes.
      const result = await tab.evaluate(verify, {
        script: done.lanes,
        limitMs: LIMIT_MS,
        retiredOk: GAP_MS === 0,
        lossOk: relay !== null,
      });
      for (const [label, lane] of Object.entries(result.lanes)) {
        check(lane.protocol === 'tavric-dc-chunks-v2', `${label} protocol ${JSON.stringify(lane.protocol)}`);
        check(lane.ordered === false && lane.plt === 1000, `${label} unordered with lifetime ${lane.plt}`);
        check(
          lane.equal + lane.retired + lane.lost === lane.units && (relay === null || lane.equal > lane.units / 2),
          `${label}: ${lane.equal} of ${lane.units} units byte-equal, ${lane.retired} retired by a key, ${lane.lost} lost (${lane.messages} messages)`,
        );
        check(lane.keys > 0 && lane.keysAfterInit === lane.keys, `${label}: ${lane.keysAfterInit} of ${lane.keys} keys after their INIT`);
      }
      for (const p of result.problems.slice(0, 10)) console.log('  ' + p);
      // What the host's association recovered and gave up, to tell a lost datagram from a lost write.
      if (result.problems.length > 0 && !TARGET_BPS) console.log(`association: ${JSON.stringify(done.sctp)}`);
      if (TARGET_BPS) {
        const bytes = Object.fromEntries(Object.entries(result.lanes).map(([label, lane]) => [label, lane.bytes]));
        const retired = Object.values(result.lanes).reduce((a, lane) => a + lane.retired, 0);
        const lost = Object.values(result.lanes).reduce((a, lane) => a + lane.lost, 0);
        console.log(`pacing: ${JSON.stringify({ rate: done.pace_rate, bytes, retired, lost })}`);
        console.log(`association: ${JSON.stringify(done.sctp)}`);
      }
      const books = (await peer.until((l) => l.counters !== undefined)).counters;
      check(
        books.reserved_bytes === 0 &&
          books.committed_work_bytes === 0 &&
          books.left_pending_bytes === 0 &&
          books.message_charge_bytes === 0 &&
          books.required_charge_bytes === 0,
        `the books are 0 after the lanes shut down (${JSON.stringify({ ...books, classes: undefined })})`,
      );
      const written = books.classes.reduce((a, c) => a + c.written_bytes, 0);
      check(written > 0, `the written charges add up to ${written} bytes`);
    }
  } finally {
    await tab.close().catch(() => {});
    await endPeer(peer, { check, name: 'dc_carrier_peer', graceMs: 15000, exitZero: true });
  }
}, { afterClose: async () => relay && (await endRelay(relay, { ends })) });
