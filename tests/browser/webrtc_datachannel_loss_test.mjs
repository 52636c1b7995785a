// Headless Chromium's DCEP data channels against the host's peer connection
// through the seeded lossy UDP relay (as webrtc_sctp_loss_test.mjs has it:
// the host advertises the relay's address and knows the page only by the
// relay's other end; 5 % lost, 1 % duplicated, jitter, and 1.5 s cut in every
// 6 s). Each side opens an ordered reliable channel and an unordered, partly
// reliable one ("tavric-dc-chunks-v2"): the host's with a 1,000 ms lifetime,
// as its video lanes have, the page's with at most one retransmission (a
// lifetime on Chromium's side can stop its sender for good: see the note in
// platform/webrtc/CMakeLists.txt; a viewer sends nothing on such a channel).
// The host watches its lifetime channel's stream for outages. The page sends
// numbered messages of 4 to 65,536 bytes round its two channels and the
// host's ordered one, the host echoing each; meanwhile the host streams
// numbered 4,096-byte messages on its lifetime channel, one each 10 ms, as a
// video lane would. Then:
//   - every ordered message comes back once, whole and in order, nothing
//     stalls;
//   - the page's lifetime messages come back at most once and whole, some
//     are lost;
//   - the host's stream reaches the page with holes and without a stall:
//     each message at most once and whole, some lost, and it goes on after
//     every loss to its last messages;
//   - the host abandoned chunks, and its outage observation found holes in
//     the relay's cuts;
//   - each side closes its lifetime channel (RE-CONFIG both ways): closed on
//     both ends; the host closes the connection (SHUTDOWN), twice at once as
//     one close, and its ICE agent is back with its loop.
//
//   node webrtc_datachannel_loss_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>
//        [--messages N] [--seed S] [--keylog FILE] [--relay-log FILE] [--relay-args "ARGS"]
// (the switches as in webrtc_sctp_loss_test.mjs)
import {
  answerSdp,
  checks,
  relayRun,
  runThroughRelay,
} from './webrtc_peer.mjs';

const opts = relayRun(process.argv.slice(2), {
  messages: 400,
  least: 200,
  usage:
    'usage: node webrtc_datachannel_loss_test.mjs <webrtc_test_peer> <lossy_udp_relay.py> [--messages N>=200] [--seed S] [--keylog FILE] [--relay-log FILE] [--relay-args ARGS]',
});
const { count: COUNT, seed: SEED } = opts;
const LIMIT_MS = 300000;
const PROTOCOL = 'tavric-dc-chunks-v2';
const LIFETIME = { ordered: false, maxPacketLifeTime: 1000, protocol: PROTOCOL };
const PAGE_PARTIAL = { ordered: false, maxRetransmits: 1, protocol: PROTOCOL };
// The page sends round these: [label, lifetime?]
const LABELS = [
  ['page ordered', false],
  ['page lifetime', true],
  ['host ordered', false],
];
// 10 s of stream at its pace (longer where the association backs off): past
// at least one of the relay's cuts, and within the page's exchange.
const STREAM = { label: 'host lifetime', count: 1000, size: 4096, interval_ms: 10 };

function makePeer({ lifetime }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  const keep = (dc) => {
    dc.binaryType = 'arraybuffer';
    window.channels[dc.label] = dc;
  };
  keep(pc.createDataChannel('page ordered', {}));
  keep(pc.createDataChannel('page lifetime', lifetime));
  pc.addEventListener('datachannel', (e) => keep(e.channel));
}

async function applyAnswer({ sdp, labels, limitMs }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const open = () =>
    new Promise((resolve) => {
      const tick = () =>
        labels.every((l) => window.channels[l]?.readyState === 'open') ? resolve('open') : setTimeout(tick, 20);
      tick();
    });
  const r = await Promise.race([open(), new Promise((r) => setTimeout(() => r('timeout'), limitMs))]);
  const proto = {};
  for (const l of labels) proto[l] = window.channels[l]?.protocol;
  return { r, proto };
}

// In the page: `count` numbered messages round the channels; resolves once
// every ordered one has come back (or the limit). window.tally keeps
// counting late lifetime echoes.
async function exchange({ count, seed, labels, limitMs }) {
  let state = seed >>> 0;
  const rand = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 4294967296;
  const sizes = [];
  for (let i = 0; i < count; i++) sizes.push(i < 4 ? 65536 : 4 + Math.floor(rand() * 65533));
  const channelOf = (i) => i % labels.length;
  const lifetime = (i) => labels[channelOf(i)][1];
  const fill = (i, n) => {
    const b = new Uint8Array(n);
    for (let j = 0; j < n; j++) b[j] = j < 4 ? (i >>> (8 * j)) & 255 : (i * 31 + j) & 255;
    return b;
  };
  const t = { orderedIn: 0, lifetimeIn: 0, outOfOrder: 0, corrupt: 0, duplicates: 0, sentOrdered: 0, sentLifetime: 0 };
  window.tally = t;
  const seen = new Uint8Array(count);
  window.seenLifetime = seen;
  const orderedNext = labels.map(() => []);
  for (let i = 0; i < count; i++) if (!lifetime(i)) orderedNext[channelOf(i)].push(i);
  const orderedAt = labels.map(() => 0);
  const orderedTotal = orderedNext.reduce((n, q) => n + q.length, 0);
  let done;
  const finished = new Promise((r) => (done = r));
  labels.forEach(([label], c) => {
    window.channels[label].onmessage = (ev) => {
      const b = new Uint8Array(ev.data);
      const i = b.length >= 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0 : -1;
      if (i < 0 || i >= count || sizes[i] !== b.length || channelOf(i) !== c) {
        t.corrupt++;
        return;
      }
      const want = fill(i, sizes[i]);
      for (let j = 0; j < want.length; j++) {
        if (want[j] !== b[j]) {
          t.corrupt++;
          return;
        }
      }
      if (seen[i]) t.duplicates++;
      seen[i] = 1;
      if (lifetime(i)) {
        t.lifetimeIn++;
      } else {
        if (orderedNext[c][orderedAt[c]] !== i) t.outOfOrder++;
        orderedAt[c]++;
        if (++t.orderedIn === orderedTotal) done();
      }
    };
  });
  const started = performance.now();
  const HIGH = 1 << 20;
  for (const [label] of labels) window.channels[label].bufferedAmountLowThreshold = HIGH / 2;
  for (let i = 0; i < count; i++) {
    const dc = window.channels[labels[channelOf(i)][0]];
    if (dc.bufferedAmount > HIGH) {
      const drained = await Promise.race([
        new Promise((r) => dc.addEventListener('bufferedamountlow', () => r(true), { once: true })),
        new Promise((r) => setTimeout(() => r(false), limitMs)),
      ]);
      if (!drained) {
        t.stalledAt = i;
        break;
      }
    }
    if (dc.readyState !== 'open') break;
    dc.send(fill(i, sizes[i]));
    if (lifetime(i)) t.sentLifetime++;
    else t.sentOrdered++;
  }
  const r = await Promise.race([finished.then(() => 'done'), new Promise((r) => setTimeout(() => r('timeout'), limitMs))]);
  t.ms = Math.round(performance.now() - started);
  t.orderedExpected = orderedTotal;
  return { r, ...t };
}

// In the page: records the host's stream on `label`.
function watchStream({ label, count, size }) {
  const s = { seen: new Uint8Array(count), received: 0, corrupt: 0, duplicates: 0 };
  window.stream = s;
  window.channels[label].onmessage = (ev) => {
    const b = new Uint8Array(ev.data);
    const i = b.length >= 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0 : -1;
    if (i < 0 || i >= count || b.length !== size || b.some((v, j) => j >= 4 && v !== (i & 255))) {
      s.corrupt++;
      return;
    }
    if (s.seen[i]) s.duplicates++;
    s.seen[i] = 1;
    s.received++;
  };
}

// The host's stream as the page got it: the first message lost, the last
// one that came, and how many came after the first loss.
function streamHoles() {
  const s = window.stream;
  let firstLost = -1;
  let lastIn = -1;
  let afterLoss = 0;
  for (let i = 0; i < s.seen.length; i++) {
    if (s.seen[i]) {
      lastIn = i;
      if (firstLost >= 0) afterLoss++;
    } else if (firstLost < 0) {
      firstLost = i;
    }
  }
  return { received: s.received, corrupt: s.corrupt, duplicates: s.duplicates, firstLost, lastIn, afterLoss };
}

async function closeAndWait({ label, close, limitMs }) {
  const dc = window.channels[label];
  const closed = new Promise((r) => (dc.readyState === 'closed' ? r('closed') : dc.addEventListener('close', () => r('closed'))));
  if (close) dc.close();
  return Promise.race([closed, new Promise((r) => setTimeout(() => r(dc.readyState), limitMs))]);
}

const run = checks();
const { check } = run;

await runThroughRelay(opts, run, {
  prefix: 'tavric-chromium-dc-loss-',
  setup: makePeer,
  arg: { lifetime: PAGE_PARTIAL },
  more: {
    channels: { open: [{ label: 'host ordered' }, { label: 'host lifetime', ...LIFETIME }], observe_outages: true },
    // The SHUTDOWN exchange crosses the relay too, and its retransmissions
    // start at the RTO the cuts left (doubled by each T3 expiry, up to
    // 60 s): room for two of them before the close would abort instead.
    close_grace_ms: 120000,
  },
  body: async ({ tab, peer, offer, ends }) => {
    const { seen, until } = peer;
    const answer = await until((l) => l.ufrag || l.state === 'failed');
    check(
      answer.candidates?.length === 1 && answer.candidates[0].includes(` ${ends.a.replace(':', ' ')} `),
      `the host advertises the relay (${answer.candidates ?? answer.error})`,
    );
    const sdp = answerSdp(offer, answer, 262144);
    const labels = [...LABELS.map(([l]) => l), STREAM.label];
    const page = await tab.evaluate(applyAnswer, { sdp, labels, limitMs: LIMIT_MS });
    const up = await until((l) => l.state);
    check(up.state === 'connected', `the host's peer connection is up through the relay (${up.error ?? up.pair})`);
    check(page.r === 'open', `all four channels open (${page.r})`);
    check(page.proto['host lifetime'] === PROTOCOL && page.proto['page lifetime'] === PROTOCOL, 'the lifetime channels carry their protocol');
    const watched = await until((l) => l.dc === 'open' && l.label === 'host lifetime');
    check(watched.observed === true, `the host watches its lifetime channel's stream ${watched.id} for outages`);
    if (page.r === 'open' && up.state === 'connected') {
      await tab.evaluate(watchStream, STREAM);
      peer.send({ cmd: 'stream', ...STREAM });
      const r = await tab.evaluate(exchange, { count: COUNT, seed: SEED, labels: LABELS, limitMs: LIMIT_MS });
      console.log(`page: ${JSON.stringify(r)}`);
      check(r.stalledAt === undefined && r.sentOrdered + r.sentLifetime === COUNT, `the page sent all ${COUNT}`);
      check(r.r === 'done' && r.orderedIn === r.orderedExpected, `every ordered message came back (${r.orderedIn} of ${r.orderedExpected})`);
      check(r.outOfOrder === 0 && r.corrupt === 0 && r.duplicates === 0, 'each once, whole, the ordered ones in order');

      const streamed = await until((l) => l.streamed === STREAM.label);
      check(streamed.sent === STREAM.count, `the host streamed ${streamed.sent} (${streamed.refused} refused)`);
      // Settled: every echo the host sent is acknowledged or given up.
      let stats;
      for (let i = 0; i < 600; i++) {
        peer.send({ cmd: 'stats' });
        stats = await until((l) => l.sctp === 'stats' && !l.taken && (l.taken = true));
        if (stats.queued_bytes === 0 && stats.flight_bytes === 0) break;
        await new Promise((res) => setTimeout(res, 100));
      }
      console.log(`host: ${JSON.stringify(stats)}`);
      const t = await tab.evaluate(() => window.tally);
      const h = await tab.evaluate(streamHoles);
      check(stats.queued_bytes === 0 && stats.flight_bytes === 0, 'the host settled: nothing queued or in flight');
      check(t.duplicates === 0 && t.corrupt === 0 && t.lifetimeIn < r.sentLifetime,
        `lifetime channels: ${r.sentLifetime} sent, ${t.lifetimeIn} came back, each at most once and whole, some lost`);
      check(h.corrupt === 0 && h.duplicates === 0 && h.received < STREAM.count,
        `the host's stream: ${h.received} of ${STREAM.count} came, each at most once and whole, some lost`);
      check(h.firstLost >= 0 && h.lastIn >= STREAM.count - 50 && h.afterLoss > 0,
        `the host's stream has holes and no stall: first lost ${h.firstLost}, ${h.afterLoss} came after it, the last ${h.lastIn}`);
      check(stats.abandoned_chunks > 0, `the host abandoned expired chunks (${stats.abandoned_chunks})`);
      check(stats.holes > 0 && stats.hole_messages > 0,
        `the host's outage observation found ${stats.holes} hole(s) of ${stats.hole_messages} message(s)`);
      check(stats.undecodable === 0, `the host refused nothing from Chromium (${stats.discarded} ignored by rule: ${stats.last_discard})`);

      // Each side closes its lifetime channel: closed on both ends. Each step
      // is timed, and bounded: a close that waits is reported with where it
      // stood, not left to the test's own timeout.
      const closeStarted = Date.now();
      const step = (what) => console.log(`close: ${what} after ${Date.now() - closeStarted} ms (RTO ${stats.rto_ms} ms at the start)`);
      const within = (pred, what) =>
        Promise.race([
          until(pred),
          new Promise((res, rej) => setTimeout(() => rej(new Error(`${what}: no word from the host in ${LIMIT_MS} ms`)), LIMIT_MS)),
        ]);
      const pageClosed = await tab.evaluate(closeAndWait, { label: 'page lifetime', close: true, limitMs: LIMIT_MS });
      step(`the page's lifetime channel ${pageClosed}`);
      const hostSaw = await within((l) => l.dc === 'closed' && l.label === 'page lifetime', "the page's lifetime channel closing on the host");
      step("the host saw the page's lifetime channel close");
      check(pageClosed === 'closed' && !!hostSaw, 'the page closed its lifetime channel: closed on both ends');
      peer.send({ cmd: 'close', label: 'host lifetime' });
      const closedCmd = await within((l) => l.closed === 'host lifetime', "the host closing its lifetime channel");
      const pageSaw = await tab.evaluate(closeAndWait, { label: 'host lifetime', close: false, limitMs: LIMIT_MS });
      step(`the page saw the host's lifetime channel ${pageSaw}`);
      const hostClosed = await within((l) => l.dc === 'closed' && l.label === 'host lifetime', "the host's lifetime channel closing");
      step("the host's lifetime channel closed");
      check(closedCmd.ok && pageSaw === 'closed' && !!hostClosed, 'the host closed its lifetime channel: closed on both ends');
      peer.send({ cmd: 'close_pc' });
      const closed = await within((l) => l.pc_closed, 'the host closing its peer connection');
      step('the host closed its peer connection');
      check(closed.pc_closed === 'closed' && closed.graceful, `the host closed once, gracefully (${JSON.stringify(closed)})`);
      check(seen.filter((l) => l.pc === 'closed').length === 1, 'one closed state for two closes');
      check(closed.ice_agents === 0, `the host's ICE agent is back with its loop (${closed.ice_agents} live)`);
    }
  },
});
