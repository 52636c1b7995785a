// Headless Chromium's data channels against the host's own SCTP over its ICE
// and DTLS: the page offers two pre-negotiated channels ({negotiated: true,
// id}: no DCEP), one ordered and one unordered; the host's test peer answers
// and echoes every message back. Messages of 1 to 65,536 bytes go each way
// (the page's out, the host's echo back), every one must come back once and
// whole, the ordered ones in order. Sessions cover the host connecting too
// (crossing INITs) or only answering, and the ends: the host's SHUTDOWN, the
// host's ABORT (the page's channels close), and the page closing (Chromium
// sends ABORT).
//
//   node webrtc_sctp_test.mjs <path to webrtc_test_peer> [messages per session]
import {
  answerOpensChannels,
  answerSdp,
  checks,
  endPeer,
  offerParts,
  openTab,
  pageOffer,
  runInChromium,
  startPeer,
} from './webrtc_peer.mjs';

const peerPath = process.argv[2];
const COUNT = Number(process.argv[3] ?? 10000);
if (!peerPath || !(COUNT > 0)) {
  console.error('usage: node webrtc_sctp_test.mjs <webrtc_test_peer> [messages]');
  process.exit(2);
}
// Only a failing run gets near this; every wait ends on an event.
const LIMIT_MS = 240000;

// In the page: two pre-negotiated channels, to offer.
function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.ordered = pc.createDataChannel('ordered', { negotiated: true, id: 1 });
  window.unordered = pc.createDataChannel('unordered', { negotiated: true, id: 2, ordered: false });
  window.channels = { ordered: window.ordered, unordered: window.unordered };
  for (const dc of [window.ordered, window.unordered]) dc.binaryType = 'arraybuffer';
}

// In the page: `count` messages of 1 to 65,536 bytes (sizes from a seeded
// generator, every 7th on the unordered channel) go out, each echoed back;
// each echo is compared whole. Answers what arrived, per channel.
async function exchange({ count, seed, limitMs }) {
  let state = seed >>> 0;
  const rand = () => ((state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 4294967296);
  const sizes = [];
  for (let i = 0; i < count; i++) sizes.push(i === 0 ? 1 : i === 1 ? 65536 : 1 + Math.floor(rand() * 65536));
  const fill = (i, n) => {
    const b = new Uint8Array(n);
    // The index in the first four bytes (as far as they go), a pattern after.
    for (let j = 0; j < n; j++) b[j] = j < 4 ? (i >>> (8 * j)) & 255 : (i * 31 + j) & 255;
    return b;
  };
  const indexOf = (b) => {
    let i = 0;
    for (let j = 0; j < Math.min(4, b.length); j++) i |= b[j] << (8 * j);
    return i >>> 0;
  };
  const result = { orderedIn: 0, unorderedIn: 0, outOfOrder: 0, corrupt: 0, duplicates: 0, missing: 0, bytes: 0 };
  const seen = new Uint8Array(count);
  let nextOrdered = 0;
  const orderedIndexes = [];
  for (let i = 0; i < count; i++) if (i % 7 !== 3) orderedIndexes.push(i);
  let done;
  const finished = new Promise((r) => (done = r));
  let arrived = 0;
  const onMessage = (unorderedChannel) => (ev) => {
    const b = new Uint8Array(ev.data);
    let i = indexOf(b);
    // Indexes are only unique in the bytes a message has: a short one is
    // placed by its size among those still missing.
    if (b.length < 4) {
      const candidates = [];
      for (let k = 0; k < count; k++) if (sizes[k] === b.length && !seen[k] && (k % 7 === 3) === unorderedChannel) candidates.push(k);
      i = candidates.length ? candidates[0] : -1;
    }
    if (i < 0 || i >= count || sizes[i] !== b.length) {
      result.corrupt++;
    } else {
      const want = fill(i, sizes[i]);
      let same = true;
      for (let j = 0; j < want.length; j++) if (want[j] !== b[j]) { same = false; break; }
      if (!same) result.corrupt++;
      if (seen[i]) result.duplicates++;
      seen[i] = 1;
      if (!unorderedChannel) {
        if (orderedIndexes[nextOrdered] !== i) result.outOfOrder++;
        nextOrdered++;
      }
    }
    result.bytes += b.length;
    if (unorderedChannel) result.unorderedIn++;
    else result.orderedIn++;
    if (++arrived === count) done();
  };
  window.ordered.onmessage = onMessage(false);
  window.unordered.onmessage = onMessage(true);
  const started = performance.now();
  const HIGH = 1 << 20;
  for (const dc of [window.ordered, window.unordered]) dc.bufferedAmountLowThreshold = HIGH / 2;
  for (let i = 0; i < count; i++) {
    const dc = i % 7 === 3 ? window.unordered : window.ordered;
    if (dc.bufferedAmount > HIGH) {
      const drained = await Promise.race([
        new Promise((r) => dc.addEventListener('bufferedamountlow', () => r(true), { once: true })),
        new Promise((r) => setTimeout(() => r(false), limitMs)),
      ]);
      if (!drained) {
        result.stalledAt = i;
        break;
      }
    }
    if (dc.readyState !== 'open') break;
    dc.send(fill(i, sizes[i]));
  }
  await Promise.race([finished, new Promise((r) => setTimeout(r, limitMs))]);
  result.ms = Math.round(performance.now() - started);
  for (let i = 0; i < count; i++) if (!seen[i]) result.missing++;
  result.count = count;
  return result;
}

// In the page: waits until both channels have closed, or the limit.
async function waitClosed({ limitMs }) {
  const closed = (dc) =>
    dc.readyState === 'closed' ? Promise.resolve() : new Promise((r) => dc.addEventListener('close', r));
  const r = await Promise.race([
    Promise.all([closed(window.ordered), closed(window.unordered)]).then(() => 'closed'),
    new Promise((r) => setTimeout(() => r('timeout'), limitMs)),
  ]);
  return { r, sctp: window.pc.sctp?.state, ordered: window.ordered.readyState };
}

let context;
const run = checks();
const { check } = run;

// One peer connection against a fresh host peer: `active` makes the host
// send INIT too; `end` says who ends the association and how.
async function session({ active, end, count, seed }) {
  const name = `host ${active ? 'connecting too' : 'answering'}, ended by ${end}`;
  console.log(`== ${name}`);
  const peer = startPeer(peerPath);
  const tab = await openTab(context);
  try {
    const offer = offerParts(await pageOffer(tab, makePeer));
    peer.send({ ...offer, sctp: { active } });
    const answer = await peer.next();
    // The host admits a message of at most 131,072 bytes whole.
    const sdp = answerSdp(offer, answer, 131072);
    const [page, host, sctp] = await Promise.all([
      tab.evaluate(answerOpensChannels, { sdp, limitMs: LIMIT_MS }),
      peer.next(),
      peer.next().then((first) => first),
    ]);
    check(host.state === 'connected', `${name}: DTLS up (${host.error ?? host.state})`);
    check(sctp.sctp === 'established', `${name}: the host's association is up (${sctp.error ?? sctp.sctp})`);
    check(page.states.every((s) => s === 'open'), `${name}: both channels open (${page.states})`);
    if (!page.states.every((s) => s === 'open')) return;

    const r = await tab.evaluate(exchange, { count, seed, limitMs: LIMIT_MS });
    const mib = r.bytes / 1048576;
    console.log(`${name}: ${JSON.stringify(r)} (${mib.toFixed(1)} MiB each way, ${(mib / (r.ms / 1000)).toFixed(1)} MiB/s)`);
    check(r.missing === 0 && r.orderedIn + r.unorderedIn === count, `${name}: every message came back (${r.missing} missing)`);
    check(r.corrupt === 0 && r.duplicates === 0, `${name}: each once and whole`);
    check(r.outOfOrder === 0, `${name}: the ordered ones in order`);
    peer.send({ cmd: 'stats' });
    const stats = await peer.next();
    console.log(`${name}: host ${JSON.stringify(stats)}`);
    check(stats.echoed === count, `${name}: the host echoed ${stats.echoed} of ${count}`);
    // Nothing Chromium sent may be undecodable. Chunks ignored by rule are
    // counted: a setup chunk of crossing INITs out of turn (RFC 9260
    // §5.2.4), DATA past a full receive window (flow control); the last
    // one the data path dropped must be of that kind.
    check(
      stats.undecodable === 0 && (stats.last_discard === '' || /no room in the receive window/.test(stats.last_discard)),
      `${name}: the host refused nothing from Chromium (${stats.discarded} ignored by rule: ${stats.last_discard})`,
    );

    if (end === 'page') {
      await tab.evaluate(() => window.pc.close());
    } else {
      peer.send({ cmd: end });
    }
    // Chromium leaves its channels open after a graceful SHUTDOWN (they
    // close with the transport); the host closing gracefully at all shows
    // Chromium answered SHUTDOWN with SHUTDOWN-ACK.
    const [closed, ended] = await Promise.all([
      end === 'abort' ? tab.evaluate(waitClosed, { limitMs: LIMIT_MS }) : Promise.resolve({ r: 'closed' }),
      peer.next(),
    ]);
    console.log(`${name}: page ${JSON.stringify(closed)}, host ${JSON.stringify(ended)}`);
    check(ended.sctp === 'ended', `${name}: the host's association ended`);
    if (end === 'shutdown') {
      check(ended.state === 'closed' && ended.failure === '', `${name}: gracefully (${ended.state} ${ended.failure})`);
    } else if (end === 'abort') {
      check(ended.state === 'failed', `${name}: aborted (${ended.state})`);
    } else {
      check(ended.state === 'closed' || ended.state === 'failed', `${name}: ${ended.state} ${ended.failure}`);
    }
    if (end === 'abort') check(closed.r === 'closed', `${name}: the page's channels closed (${closed.r})`);
  } finally {
    await tab.close().catch(() => {});
    await endPeer(peer, { check, name: 'webrtc_test_peer' });
  }
}

await runInChromium(run, 'tavric-chromium-sctp-', async (browser) => {
  context = browser;
  await session({ active: true, end: 'shutdown', count: COUNT, seed: 1 });
  await session({ active: false, end: 'abort', count: Math.min(COUNT, 500), seed: 2 });
  await session({ active: true, end: 'page', count: Math.min(COUNT, 500), seed: 3 });
});
