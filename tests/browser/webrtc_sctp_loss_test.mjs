// Headless Chromium's data channels against the host's own SCTP through a
// seeded lossy UDP relay on real sockets: the host advertises the relay's
// address and is told the relay's other end as the page's only candidate, so
// every datagram between them passes the relay, which loses, duplicates,
// delays and reorders the association's datagrams and cuts them off for 1.5 s
// in every 6 s. Two pre-negotiated channels: 1 ordered and reliable, 2
// unordered and partially reliable: the host's messages on it have a
// 1,000 ms lifetime (its stream limit), the page's at most one
// retransmission (Chromium's maxRetransmits). Not a lifetime on the page's
// side: Chromium counts one from when a message enters its send queue, and
// its sender stops for good (on every stream, heartbeats still answered) when
// a message expires there part-sent with every fragment sent so far already
// acknowledged: no FORWARD-TSN comes, nothing more is sent. A lifetime that
// runs out while a fragment is still unacknowledged Chromium handles. Which
// of the two a message meets is timing; a loaded machine, whose queue holds
// messages near their lifetime, meets the first.
// Either limit has Chromium give messages up and skip them with FORWARD-TSN,
// fragments we hold among them. The page sends messages of 1 to 65,536 bytes
// and the host echoes each one back on its channel. Then:
//   - every ordered message comes back once, whole and in order, and nothing
//     stalls: not the page's sending, not the ordered channel behind the
//     abandoned messages;
//   - unordered ones come back at most once and whole, and some are lost
//     (abandoned by either side under its limit);
//   - the host's T3 expiries, fast retransmits and abandoned chunks all rose.
// At the end the page closes channel 2 (Chromium resets its stream 2), the
// host resets its own stream 2 once it has performed the page's reset, as a
// data channel's close goes (RE-CONFIG both ways; the page sees the channel
// close), and the host ends the association with SHUTDOWN. One side after the
// other: with both resets crossing, Chromium now and then performs both and
// still never closes the channel.
//
//   node webrtc_sctp_loss_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>
//        [--messages N] [--seed S] [--keylog FILE] [--relay-log FILE] [--relay-args "ARGS"]
// --keylog has the host's DTLS session write its secret there (for tshark);
// --relay-log writes the relay's two addresses and final counts there;
// --relay-args replaces the impairments above (the seed is always --seed).
// At least 300 messages: the checks count kinds of loss a shorter run may
// never meet (a T3 expiry on the lifetime channel, say).
import {
  answerOpensChannels,
  answerSdp,
  checks,
  relayRun,
  runThroughRelay,
} from './webrtc_peer.mjs';

const opts = relayRun(process.argv.slice(2), {
  messages: 300,
  least: 300,
  usage:
    'usage: node webrtc_sctp_loss_test.mjs <webrtc_test_peer> <lossy_udp_relay.py> [--messages N>=300] [--seed S] [--keylog FILE] [--relay-log FILE] [--relay-args ARGS]',
});
const { count: COUNT, seed: SEED } = opts;
// Only a failing run gets near this; every wait ends on an event.
const LIMIT_MS = 300000;
// The exchange fails once nothing has moved for this long (no echo came and
// the page's send buffer did not shrink): a stalled association is reported
// with both ends' state, not left to the test's own timeout. Longer than two
// retransmission timeouts at their 60 s ceiling, so a run that is only
// backing off is not taken for a stalled one.
const STALL_MS = 150000;
const LIFETIME_MS = 1000;
const PAGE_RETRANSMITS = 1;

function makePeer({ maxRetransmits }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.ordered = pc.createDataChannel('ordered', { negotiated: true, id: 1 });
  window.unordered = pc.createDataChannel('unordered', {
    negotiated: true,
    id: 2,
    ordered: false,
    maxRetransmits,
  });
  window.channels = { ordered: window.ordered, unordered: window.unordered };
  for (const dc of [window.ordered, window.unordered]) dc.binaryType = 'arraybuffer';
}

// In the page: sends `count` messages (every 3rd on the unordered channel),
// and resolves once every ordered one has come back (or the limit). The
// tally stays in window.tally, still counting late unordered echoes.
async function exchange({ count, seed, limitMs, stallMs }) {
  let state = seed >>> 0;
  const rand = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 4294967296;
  const sizes = [];
  for (let i = 0; i < count; i++) sizes.push(i === 0 ? 4 : i === 1 ? 65536 : 4 + Math.floor(rand() * 65533));
  const onUnordered = (i) => i % 3 === 2;
  const fill = (i, n) => {
    const b = new Uint8Array(n);
    for (let j = 0; j < n; j++) b[j] = j < 4 ? (i >>> (8 * j)) & 255 : (i * 31 + j) & 255;
    return b;
  };
  const t = { orderedIn: 0, unorderedIn: 0, outOfOrder: 0, corrupt: 0, duplicates: 0, sentOrdered: 0, sentUnordered: 0 };
  window.tally = t;
  const seen = new Uint8Array(count);
  const orderedIndexes = [];
  for (let i = 0; i < count; i++) if (!onUnordered(i)) orderedIndexes.push(i);
  let done;
  const finished = new Promise((r) => (done = r));
  let moved = performance.now();
  // Resolves with `what` once nothing has moved for stallMs (polled; a
  // shrinking send buffer counts as movement), unless cancelled first.
  const stall = (what) => {
    let timer;
    let buffered = window.ordered.bufferedAmount + window.unordered.bufferedAmount;
    const p = new Promise((resolve) => {
      timer = setInterval(() => {
        const now = window.ordered.bufferedAmount + window.unordered.bufferedAmount;
        if (now < buffered) moved = performance.now();
        buffered = now;
        if (performance.now() - moved > stallMs) resolve(what);
      }, 250);
    });
    return { p, cancel: () => clearInterval(timer) };
  };
  const race = async (...ps) => {
    const s = stall('stalled');
    try {
      return await Promise.race([...ps, s.p]);
    } finally {
      s.cancel();
    }
  };
  const onMessage = (unordered) => (ev) => {
    moved = performance.now();
    const b = new Uint8Array(ev.data);
    const i = b.length >= 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0 : -1;
    if (i < 0 || i >= count || sizes[i] !== b.length || onUnordered(i) !== unordered) {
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
    if (unordered) {
      t.unorderedIn++;
    } else {
      if (orderedIndexes[t.orderedIn] !== i) t.outOfOrder++;
      if (++t.orderedIn === orderedIndexes.length) done();
    }
  };
  window.ordered.onmessage = onMessage(false);
  window.unordered.onmessage = onMessage(true);
  const started = performance.now();
  const HIGH = 1 << 20;
  for (const dc of [window.ordered, window.unordered]) dc.bufferedAmountLowThreshold = HIGH / 2;
  for (let i = 0; i < count; i++) {
    const dc = onUnordered(i) ? window.unordered : window.ordered;
    if (dc.bufferedAmount > HIGH) {
      const drained = await race(
        new Promise((r) => dc.addEventListener('bufferedamountlow', () => r(true), { once: true })),
        new Promise((r) => setTimeout(() => r(false), limitMs)),
      );
      if (drained !== true) {
        t.stalledAt = i;
        break;
      }
    }
    if (dc.readyState !== 'open') break;
    dc.send(fill(i, sizes[i]));
    if (onUnordered(i)) t.sentUnordered++;
    else t.sentOrdered++;
  }
  const r =
    t.stalledAt === undefined
      ? await race(finished.then(() => 'done'), new Promise((r) => setTimeout(() => r('timeout'), limitMs)))
      : 'stalled';
  t.ms = Math.round(performance.now() - started);
  t.orderedExpected = orderedIndexes.length;
  // Where each end stood, for a run that did not finish.
  t.page = {
    connection: window.pc.connectionState,
    sctp: window.pc.sctp?.state,
    ordered: window.ordered.readyState,
    unordered: window.unordered.readyState,
    buffered: [window.ordered.bufferedAmount, window.unordered.bufferedAmount],
  };
  return { r, ...t };
}

// In the page: closes channel 2 and waits until it has closed (Chromium
// resets its outgoing stream, and closes once the host has reset its own).
async function closeUnordered({ limitMs }) {
  const dc = window.unordered;
  const closed = new Promise((r) => dc.addEventListener('close', () => r('closed')));
  dc.close();
  return Promise.race([closed, new Promise((r) => setTimeout(() => r('timeout'), limitMs))]);
}

const run = checks();
const { check } = run;

await runThroughRelay(opts, run, {
  prefix: 'tavric-chromium-sctp-loss-',
  setup: makePeer,
  arg: { maxRetransmits: PAGE_RETRANSMITS },
  more: { sctp: { active: true, lifetime_ms: { 2: LIFETIME_MS } } },
  body: async ({ tab, peer, offer, ends }) => {
    const answer = await peer.next();
    check(answer.candidates?.length === 1 && answer.candidates[0].includes(` ${ends.a.replace(':', ' ')} `),
      `the host advertises the relay (${answer.candidates})`);
    const sdp = answerSdp(offer, answer, 131072);
    const [page, host, sctp] = await Promise.all([
      tab.evaluate(answerOpensChannels, { sdp, limitMs: LIMIT_MS }),
      peer.next(),
      peer.next(),
    ]);
    check(host.state === 'connected', `DTLS up through the relay (${host.error ?? host.pair})`);
    check(sctp.sctp === 'established', `the host's association is up (${sctp.error ?? sctp.sctp})`);
    check(page.states.every((s) => s === 'open'), `both channels open (${page.states})`);
    if (page.states.every((s) => s === 'open') && sctp.sctp === 'established') {
      const r = await tab.evaluate(exchange, { count: COUNT, seed: SEED, limitMs: LIMIT_MS, stallMs: STALL_MS });
      console.log(`page: ${JSON.stringify(r)}`);
      if (r.r !== 'done') {
        // The host's side of a run that stopped, twice 5 s apart (whether
        // any DATA still comes in, where its receiver stands), then no
        // further step (each would wait on an association that no longer
        // moves).
        for (const when of ['host', 'host 5 s later']) {
          if (when !== 'host') await new Promise((res) => setTimeout(res, 5000));
          peer.send({ cmd: 'stats' });
          const host = await Promise.race([peer.next(), new Promise((res) => setTimeout(() => res('no answer'), 10000))]);
          console.log(`${when}: ${JSON.stringify(host)}`);
        }
        throw new Error(`the exchange ${r.r} after ${r.ms} ms (${r.orderedIn} of ${r.orderedExpected} ordered back)`);
      }
      check(r.stalledAt === undefined && r.sentOrdered + r.sentUnordered === COUNT, `the page sent all ${COUNT}`);
      check(r.r === 'done' && r.orderedIn === r.orderedExpected, `every ordered message came back (${r.orderedIn} of ${r.orderedExpected})`);
      check(r.outOfOrder === 0 && r.corrupt === 0 && r.duplicates === 0, 'each once, whole, the ordered ones in order');

      // Settled: nothing of the host's left queued or in flight, so every echo
      // it sent has been acknowledged or given up (FORWARD-TSN). The relay's
      // outages go on after the exchange, and a retransmission backed off to
      // the 32 s RTO that meets one waits another 32 s: give it several tries.
      let stats;
      for (let i = 0; i < 1800; i++) {
        peer.send({ cmd: 'stats' });
        stats = await peer.next();
        if (stats.queued_bytes === 0 && stats.flight_bytes === 0) break;
        await new Promise((res) => setTimeout(res, 100));
      }
      const t = await tab.evaluate(() => window.tally);
      console.log(`host: ${JSON.stringify(stats)}`);
      const unorderedEchoed = stats.echoed - r.orderedExpected;
      check(stats.queued_bytes === 0 && stats.flight_bytes === 0, 'the host settled: nothing queued or in flight');
      check(
        t.unorderedIn <= unorderedEchoed && unorderedEchoed <= r.sentUnordered && t.duplicates === 0 && t.corrupt === 0,
        `unordered: ${r.sentUnordered} sent, ${unorderedEchoed} reached the host, ${t.unorderedIn} came back, each at most once and whole`,
      );
      check(t.unorderedIn < r.sentUnordered, 'some unordered lifetime messages were lost');
      check(stats.t3_expiries > 0, `the host's T3 timer expired (${stats.t3_expiries})`);
      check(stats.fast_retransmits > 0, `the host fast-retransmitted (${stats.fast_retransmits})`);
      // Settled, an echo that never came back was given up, not resent for
      // ever. Whether one of the host's echoes met a cut at all is the relay's
      // chance (some runs lose none of them); the data-channel loss run, whose
      // host streams through every cut, checks abandonment every time.
      if (t.unorderedIn < unorderedEchoed || stats.abandoned_chunks > 0) {
        check(stats.abandoned_chunks > 0, `the host abandoned expired chunks (${stats.abandoned_chunks})`);
      } else {
        console.log(`note: every unordered echo came back (${t.unorderedIn}), so none had to be abandoned`);
      }
      check(stats.undecodable === 0, `the host refused nothing from Chromium (${stats.discarded} ignored by rule: ${stats.last_discard})`);

      // Stream reset both ways (RE-CONFIG), then our SHUTDOWN.
      // The host resets its stream 2 only once it has performed the page's
      // reset of the page's stream 2.
      // Each step is timed, and bounded: a close that waits is reported with
      // where it stood, not left to the test's own timeout.
      const closeStarted = Date.now();
      const step = (what) => console.log(`close: ${what} after ${Date.now() - closeStarted} ms (RTO ${stats.rto_ms} ms at the start)`);
      const within = (p, what) =>
        Promise.race([p, new Promise((res, rej) => setTimeout(() => rej(new Error(`${what}: no answer in ${LIMIT_MS} ms`)), LIMIT_MS))]);
      const closing = tab.evaluate(closeUnordered, { limitMs: LIMIT_MS });
      peer.send({ cmd: 'reset', streams: [2], after_peer: true });
      const reset = await within(peer.next(), 'the host resetting its stream 2');
      step('the host asked its reset');
      check(reset.sctp === 'reset' && reset.error === '', `the host reset its stream 2 (${reset.error})`);
      check((await closing) === 'closed', 'the page saw channel 2 close');
      step('the page saw channel 2 close');
      peer.send({ cmd: 'shutdown' });
      const ended = await within(peer.next(), 'the host ending its association');
      step('the host ended');
      check(ended.sctp === 'ended' && ended.state === 'closed' && ended.failure === '',
        `the host ended gracefully (${ended.state} ${ended.failure}, RTO ${ended.rto_ms} ms)`);
    }
  },
});
