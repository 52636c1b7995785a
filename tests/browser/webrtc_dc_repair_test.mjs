// Headless Chromium as the viewer of the host's chunk repair
// (dc_carrier_peer "repair"): the stream forwarder's lane loop writes a
// three-chunk KEY and deltas on "video-0" ("tavric-dc-chunks-v2"), the host
// announces the lane's repair on "control" ("dc_repair_lane"), and the page
// throws away the KEY's middle chunk as it arrives (the chunk lost on the
// way), asks for it with "dc_repair" on "control" naming the announced texts
// and the wire generation from the chunks' "L4R2" header, and receives it
// again: the KEY is then put together whole and byte-equal to the unit the
// host wrote, and the host's receipt says the chunk was sent.
//
//   node webrtc_dc_repair_test.mjs <path to dc_carrier_peer>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from './playwright.mjs';
import { answerSdp, offerParts, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_dc_repair_test.mjs <dc_carrier_peer>');
  process.exit(2);
}
const LIMIT_MS = 60000;
const UNITS = 10;

async function makeOffer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.repair = { notices: [], chunks: new Map(), dropped: null, asked: 0, again: 0, protocol: null };
  const st = window.repair;
  const control = pc.createDataChannel('control');
  control.binaryType = 'arraybuffer';
  window.control = control;
  let pending = new Uint8Array(0);
  control.onmessage = (m) => {
    const add = new Uint8Array(m.data);
    const joined = new Uint8Array(pending.length + add.length);
    joined.set(pending);
    joined.set(add, pending.length);
    pending = joined;
    while (pending.length >= 4) {
      const len = new DataView(pending.buffer, pending.byteOffset).getUint32(0);
      if (pending.length < 4 + len) break;
      const text = new TextDecoder().decode(pending.subarray(4, 4 + len));
      pending = pending.slice(4 + len);
      try {
        st.notices.push(JSON.parse(text));
      } catch {
        st.notices.push({ unparsed: text });
      }
      window.maybeAsk();
    }
  };
  // Asks once for the dropped chunk, when the lane was announced and the
  // unit's other chunks came.
  window.maybeAsk = () => {
    const lane = st.notices.find((n) => n.t === 'dc_repair_lane');
    const d = st.dropped;
    if (!lane || !d || st.asked) return;
    const have = st.chunks.get(d.seq);
    if (!have || have.size !== d.count - 1) return;
    st.asked++;
    const body = new TextEncoder().encode(
      JSON.stringify({
        t: 'dc_repair',
        chunk_version: 2,
        session: lane.session,
        clock: lane.clock,
        lane_inc: lane.lane_inc,
        sid: lane.sid,
        epoch: lane.epoch,
        source_gen: lane.source_gen,
        wire_gen: d.wireGen,
        seq: d.seq,
        count: d.count,
        missing: [d.index],
        request: 1,
      }),
    );
    const frame = new Uint8Array(4 + body.length);
    new DataView(frame.buffer).setUint32(0, body.length);
    frame.set(body, 4);
    control.send(frame);
  };
  pc.ondatachannel = (e) => {
    const dc = e.channel;
    if (dc.label !== 'video-0') return;
    dc.binaryType = 'arraybuffer';
    st.protocol = dc.protocol;
    dc.onmessage = (m) => {
      const c = new Uint8Array(m.data);
      const v = new DataView(c.buffer);
      const seq = v.getUint32(0);
      const index = v.getUint16(4);
      const count = v.getUint16(6);
      if (c.length < 36 || v.getUint32(8) !== 0x4c345232) return;
      if (count === 3 && index === 1 && !st.dropped) {
        // The wire generation the unit was stamped with: u64 at 20.
        const wireGen = (BigInt(v.getUint32(20)) << 32n) | BigInt(v.getUint32(24));
        st.dropped = { seq, index, count, wireGen: wireGen.toString() };
        window.maybeAsk();
        return;
      }
      if (!st.chunks.has(seq)) st.chunks.set(seq, new Map());
      const parts = st.chunks.get(seq);
      if (st.dropped && st.dropped.seq === seq && index === st.dropped.index) st.again++;
      parts.set(index, c.subarray(36));
      if (!st.dropped || st.dropped.seq === seq) window.maybeAsk();
    };
  };
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) =>
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()),
    );
  }
  return pc.localDescription.sdp;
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

// Waits for the dropped chunk to come again and puts the KEY together:
// [kind 1][u32 12 + n][u32 fid 0][u64 ts][n bytes (13i + 5) mod 256].
async function verify({ limitMs }) {
  const st = window.repair;
  const started = performance.now();
  while (!(st.dropped && st.again > 0) && performance.now() - started < limitMs) {
    await new Promise((r) => setTimeout(r, 50));
  }
  const out = {
    protocol: st.protocol,
    notices: st.notices.map((n) => n.t),
    lane: st.notices.find((n) => n.t === 'dc_repair_lane') ?? null,
    dropped: st.dropped,
    asked: st.asked,
    again: st.again,
    whole: false,
    problem: '',
  };
  if (!st.dropped) return { ...out, problem: 'no three-chunk unit came' };
  const parts = st.chunks.get(st.dropped.seq);
  if (!parts || parts.size !== st.dropped.count) return { ...out, problem: `unit has ${parts?.size ?? 0} chunks` };
  const total = [...parts.values()].reduce((a, p) => a + p.length, 0);
  const unit = new Uint8Array(total);
  let at = 0;
  for (let i = 0; i < st.dropped.count; i++) {
    unit.set(parts.get(i), at);
    at += parts.get(i).length;
  }
  const n = 40000;
  const v = new DataView(unit.buffer);
  if (unit.length !== 5 + 12 + n) return { ...out, problem: `KEY of ${unit.length} bytes` };
  if (unit[0] !== 1 || v.getUint32(1) !== 12 + n || v.getUint32(5) !== 0) return { ...out, problem: 'KEY header' };
  for (let i = 0; i < n; i++) {
    if (unit[17 + i] !== ((13 * i + 5) & 0xff)) return { ...out, problem: `KEY byte ${i} differs` };
  }
  return { ...out, whole: true };
}

let context;
let userDir;
let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures++;
};

async function until(peer, seen, pred) {
  for (const l of seen) if (pred(l)) return l;
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const l = await Promise.race([peer.next(), new Promise((r) => setTimeout(() => r(null), deadline - Date.now()))]);
    if (!l) throw new Error('the carrier peer said nothing in time');
    seen.push(l);
    if (pred(l)) return l;
  }
}

try {
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-dcrepair-'));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const peer = startPeer(peerPath);
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  const seen = [];
  try {
    const offer = offerParts(await tab.evaluate(makeOffer));
    peer.send({ ...offer, claim: false });
    const answer = await until(peer, seen, (l) => l.ufrag || l.state === 'failed');
    check(!!answer.ufrag, `answered (${answer.error ?? 'ok'})`);
    if (answer.ufrag) {
      const state = await tab.evaluate(applyAnswer, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
      check(state === 'open', `the page's control channel opens (${state})`);
      await until(peer, seen, (l) => l.slot === 'control');
      peer.send({ cmd: 'repair', units: UNITS });
      const result = await tab.evaluate(verify, { limitMs: LIMIT_MS });
      check(result.protocol === 'tavric-dc-chunks-v2', `video-0 protocol ${JSON.stringify(result.protocol)}`);
      check(
        result.lane && result.lane.label === 'video-0' && result.lane.chunk_version === 2,
        `the host announced the lane's repair (${JSON.stringify(result.lane)})`,
      );
      check(result.dropped !== null, `the page dropped a chunk (${JSON.stringify(result.dropped)})`);
      check(result.asked === 1, `the page asked for it once (${result.asked})`);
      check(result.again === 1, `the chunk came again once (${result.again})`);
      check(result.whole, `the KEY is whole and byte-equal (${result.problem || 'ok'})`);
      const receipt = await until(peer, seen, (l) => l.repair !== undefined);
      check(receipt.repair.reason === 'sent', `the host's receipt: ${JSON.stringify(receipt.repair)}`);
      const ended = await until(peer, seen, (l) => l.repair_lane !== undefined);
      check(ended.repair_lane.error === '', `the lane ended cleanly (${JSON.stringify(ended.repair_lane)})`);
    }
  } finally {
    await tab.close().catch(() => {});
    peer.child.stdin.end();
    const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), 15000))]);
    if (code === 'hung') {
      peer.child.kill('SIGKILL');
      check(false, 'dc_carrier_peer ended when its stdin closed');
    } else {
      check(code === 0, `dc_carrier_peer exited with ${code}`);
    }
  }
} catch (e) {
  console.log('FAIL: ' + (e?.stack ?? e));
  failures++;
} finally {
  await context?.close().catch(() => {});
  if (userDir) rmSync(userDir, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
