// Headless Chromium's data channels against the host's peer connection
// (ICE, DTLS, SCTP and DCEP all the host's own): the page opens ordered,
// unordered, maxRetransmits 0 and lifetime-1,000 channels with DCEP, the
// host opens the same four kinds, and a pre-negotiated "sources" channel
// sits on id 0 without DCEP. Labels and protocols must arrive byte-exact;
// text and binary messages of 0, 1, 16,384 and 65,540 bytes go out on every
// channel and come back whole from the host's echo. Then each side closes
// a channel (the other sees it closed; the host's INFO line carries the
// prior state), the host's buffered amount drains to 0 with one low-water
// call per crossing, and the connection ends: closed by the host twice at
// once (one close, its SHUTDOWN answered), or by the page (the host's
// connection fails or closes).
//
//   node webrtc_datachannel_test.mjs <path to webrtc_test_peer>
import { answerSdp, checks, endPeer, offerParts, openTab, pageOffer, runInChromium, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_datachannel_test.mjs <webrtc_test_peer>');
  process.exit(2);
}
const LIMIT_MS = 60000;
const PROTOCOL = 'tavric-dc-chunks-v2';
// Labels with bytes a careless codec would mangle: UTF-8, a quote, a space.
const KINDS = [
  { name: 'ordered', init: {} },
  { name: 'unordered', init: { ordered: false } },
  { name: 'rexmit-0', init: { ordered: false, maxRetransmits: 0 } },
  { name: 'lifetime-1000', init: { ordered: false, maxPacketLifeTime: 1000, protocol: PROTOCOL } },
];
const pageLabel = (k) => `page ${k.name} "é"`;
const hostLabel = (k) => `host ${k.name} ✓`;
const SIZES = [0, 1, 16384, 65540];

function makePeer({ kinds }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  window.hostChannels = {};
  const keep = (dc) => {
    dc.binaryType = 'arraybuffer';
    dc.received = [];
    dc.addEventListener('message', (e) => dc.received.push(e.data));
    window.channels[dc.label] = dc;
  };
  keep(pc.createDataChannel('sources', { negotiated: true, id: 0 }));
  for (const k of kinds) keep(pc.createDataChannel(k.label, k.init));
  pc.addEventListener('datachannel', (e) => {
    keep(e.channel);
    window.hostChannels[e.channel.label] = {
      id: e.channel.id,
      protocol: e.channel.protocol,
      ordered: e.channel.ordered,
      maxRetransmits: e.channel.maxRetransmits,
      maxPacketLifeTime: e.channel.maxPacketLifeTime,
    };
  });
}

async function applyAnswer({ sdp, labels, hostLabels, limitMs }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const opened = (dc) =>
    dc.readyState === 'open'
      ? Promise.resolve('open')
      : new Promise((resolve) => {
          dc.addEventListener('open', () => resolve('open'));
          dc.addEventListener('close', () => resolve('closed'));
        });
  const hostArrived = () =>
    new Promise((resolve) => {
      const tick = () => (hostLabels.every((l) => window.channels[l]) ? resolve() : setTimeout(tick, 20));
      tick();
    });
  const states = await Promise.race([
    Promise.all([...labels.map((l) => opened(window.channels[l])), hostArrived().then(() => 'host')]),
    new Promise((r) => setTimeout(() => r(['timeout']), limitMs)),
  ]);
  const ids = {};
  for (const l of labels) ids[l] = window.channels[l].id;
  return { states, ids, host: window.hostChannels, connection: window.pc.connectionState };
}

// Each channel in turn (the link otherwise quiet) sends each size as text
// and binary; answers what came back. With maxRetransmits 0 a message whose
// chunk is lost is given up: those may come back fewer, never corrupt.
async function exchange({ labels, sizes, limitMs }) {
  const fill = (n, seed) => {
    const b = new Uint8Array(n);
    for (let j = 0; j < n; j++) b[j] = (seed * 31 + j) & 255;
    return b;
  };
  const describe = (m) => {
    if (typeof m === 'string') return m === 't'.repeat(m.length) ? `t${m.length}` : `bad text ${m.length}`;
    const b = new Uint8Array(m);
    if (b.length === 0) return 'b0:0';
    return `b${b.length}:${(b[0] * 223) & 255}`;  // 223 is 31's inverse mod 256
  };
  const out = {};
  for (const l of labels) {
    const dc = window.channels[l];
    const want = [];
    for (const n of sizes) {
      const seed = n === 0 ? 0 : (n + l.length) & 255;
      dc.send(fill(n, seed));
      dc.send('t'.repeat(n));
      want.push(`b${n}:${seed}`, `t${n}`);
    }
    const started = performance.now();
    const quiet = dc.maxRetransmits === 0 ? 2000 : limitMs;  // what is given up never comes
    while (dc.received.length < want.length && performance.now() - started < quiet) {
      await new Promise((r) => setTimeout(r, 20));
    }
    const got = dc.received.map(describe);
    const bytesOk = dc.received.every((m) => {
      if (typeof m === 'string') return true;
      const b = new Uint8Array(m);
      const s = b.length ? (b[0] * 223) & 255 : 0;
      return b.every((v, j) => v === ((s * 31 + j) & 255));
    });
    out[l] = {
      count: got.length,
      whole: bytesOk && JSON.stringify([...got].sort()) === JSON.stringify([...want].sort()),
      subset: bytesOk && got.every((g) => want.includes(g)) && new Set(got).size === got.length,
      inOrder: JSON.stringify(got) === JSON.stringify(want),
      ordered: dc.ordered,
      // Partly reliable channels may lose messages: with no retransmissions, or (on a loaded machine) a
      // 65,540-byte message that spends over its lifetime queued at either end.
      lossy: dc.maxRetransmits === 0 || dc.maxPacketLifeTime !== null,
    };
  }
  return out;
}

async function closeAndWait({ label, limitMs }) {
  const dc = window.channels[label];
  const closed = new Promise((r) => (dc.readyState === 'closed' ? r('closed') : dc.addEventListener('close', () => r('closed'))));
  if (label.startsWith('page')) dc.close();
  return Promise.race([closed, new Promise((r) => setTimeout(() => r(dc.readyState), limitMs))]);
}

async function countReceived({ label, count, limitMs }) {
  const dc = window.channels[label];
  const started = performance.now();
  while (dc.received.length < count && performance.now() - started < limitMs) await new Promise((r) => setTimeout(r, 20));
  return dc.received.length;
}

let context;
const run = checks();
const { check } = run;

async function session(end) {
  console.log(`== ended by the ${end}`);
  const peer = startPeer(peerPath);
  const tab = await openTab(context);
  const { seen } = peer;
  try {
    const kinds = KINDS.map((k) => ({ label: pageLabel(k), init: k.init }));
    const offer = offerParts(await pageOffer(tab, makePeer, { kinds }));
    const open = KINDS.map((k) => ({ label: hostLabel(k), ...k.init }));
    peer.send({ ...offer, channels: { open } });
    const answer = await peer.until((l) => l.ufrag || l.state === 'failed');
    check(!!answer.ufrag, `answered (${answer.error ?? 'ok'})`);
    if (!answer.ufrag) return;
    const sdp = answerSdp(offer, answer, 262144);
    const labels = ['sources', ...kinds.map((k) => k.label)];
    const hostLabels = KINDS.map(hostLabel);
    const page = await tab.evaluate(applyAnswer, { sdp, labels, hostLabels, limitMs: LIMIT_MS });
    const up = await peer.until((l) => l.state);
    check(up.state === 'connected', `the host's peer connection is connected (${up.error ?? up.pair})`);
    check(page.states.every((s) => s === 'open' || s === 'host'), `every channel open (${page.states})`);
    if (!page.states.every((s) => s === 'open' || s === 'host')) return;

    // The page's channels as the host announced them, byte-exact.
    for (const k of KINDS) {
      const label = pageLabel(k);
      const d = await peer.until((l) => l.dc === 'open' && l.by === 'page' && l.label === label);
      check(
        d.protocol === (k.init.protocol ?? '') &&
          d.ordered === (k.init.ordered ?? true) &&
          d.max_retransmits === (k.init.maxRetransmits ?? null) &&
          d.max_packet_lifetime === (k.init.maxPacketLifeTime ?? null) &&
          d.id === page.ids[label],
        `the host sees the page's ${JSON.stringify(label)} as asked: ${JSON.stringify(d)}`,
      );
    }
    check(!seen.some((l) => l.dc === 'open' && l.label === 'sources'), 'the pre-negotiated channel is not announced');
    check(page.ids.sources === 0, 'sources sits on id 0');
    // The host's channels as the page saw them.
    for (const k of KINDS) {
      const h = page.host[hostLabel(k)];
      const d = await peer.until((l) => l.dc === 'open' && l.by === 'host' && l.label === hostLabel(k));
      check(
        h &&
          h.protocol === (k.init.protocol ?? '') &&
          h.ordered === (k.init.ordered ?? true) &&
          h.maxRetransmits === (k.init.maxRetransmits ?? null) &&
          h.maxPacketLifeTime === (k.init.maxPacketLifeTime ?? null) &&
          h.id === d.id &&
          h.id % 2 === 0,
        `the page sees the host's ${JSON.stringify(hostLabel(k))} as asked: ${JSON.stringify(h)}`,
      );
    }

    const all = [...labels, ...hostLabels];
    const r = await tab.evaluate(exchange, { labels: all, sizes: SIZES, limitMs: LIMIT_MS });
    for (const l of all) {
      const ok = r[l].lossy
        ? r[l].subset && r[l].count > 0
        : r[l].count === 2 * SIZES.length && r[l].whole && (!r[l].ordered || r[l].inOrder);
      check(ok, `${JSON.stringify(l)}: text and binary of ${SIZES.join(', ')} bytes came back ${JSON.stringify(r[l])}`);
    }

    // The host's buffered amount under a burst on its ordered channel.
    const burstLabel = hostLabel(KINDS[0]);
    peer.send({ cmd: 'burst', label: burstLabel, count: 64, size: 16384 });
    const burst = await peer.until((l) => l.burst === burstLabel);
    const arrived = await tab.evaluate(countReceived, { label: burstLabel, count: 2 * SIZES.length + 64, limitMs: LIMIT_MS });
    check(
      burst.peak > 16384 && burst.after === 0 && burst.lows >= 1 && arrived === 2 * SIZES.length + 64,
      `the host's buffered amount rose and drained to 0, the low-water callback called (${JSON.stringify(burst)}, ${arrived} arrived)`,
    );

    // Each side closes one channel; the other sees it closed.
    const pageClose = pageLabel(KINDS[1]);
    const pageClosed = await tab.evaluate(closeAndWait, { label: pageClose, limitMs: LIMIT_MS });
    const hostSaw = await peer.until((l) => l.dc === 'closed' && l.label === pageClose);
    check(pageClosed === 'closed' && !!hostSaw, `the page closed ${JSON.stringify(pageClose)}: closed on both ends`);
    const hostClose = hostLabel(KINDS[3]);
    peer.send({ cmd: 'close', label: hostClose });
    const closedCmd = await peer.until((l) => l.closed === hostClose);
    const pageSaw = await tab.evaluate(closeAndWait, { label: hostClose, limitMs: LIMIT_MS });
    const hostClosed = await peer.until((l) => l.dc === 'closed' && l.label === hostClose);
    const logLine = await peer.until((l) => l.log?.startsWith('webrtc: datachannel local close'));
    check(closedCmd.ok && pageSaw === 'closed' && !!hostClosed, `the host closed ${JSON.stringify(hostClose)}: closed on both ends`);
    const id = seen.find((l) => l.dc === 'open' && l.label === hostClose).id;
    check(
      logLine.log === `webrtc: datachannel local close id=${id} label=${JSON.stringify(hostClose)} prior_state=Open`,
      `the INFO line: ${logLine.log}`,
    );
    check(seen.filter((l) => l.log).length === 1, 'one INFO line: the page closing logs none on the host');

    if (end === 'host') {
      peer.send({ cmd: 'close_pc' });
      const closed = await peer.until((l) => l.pc_closed);
      check(closed.pc_closed === 'closed' && closed.graceful, `the host closed once, gracefully (${JSON.stringify(closed)})`);
      check(seen.filter((l) => l.pc === 'closed').length === 1, 'one closed state for two closes');
      check(closed.ice_agents === 0, `the host's ICE agent is back with its loop (${closed.ice_agents} live)`);
    } else {
      await tab.evaluate(() => window.pc.close());
      const down = await peer.until((l) => l.pc === 'failed' || l.pc === 'closed');
      check(!!down, `the host's connection went ${down.pc} as the page closed`);
      // As the carrier does on failed: close; the agent goes back.
      peer.send({ cmd: 'close_pc' });
      const closed = await peer.until((l) => l.pc_closed);
      check(closed.ice_agents === 0, `closed after the page went, the host's ICE agent is back with its loop (${closed.ice_agents} live)`);
    }
  } finally {
    await tab.close().catch(() => {});
    await endPeer(peer, { check, name: 'webrtc_test_peer', exitZero: true });
  }
}

await runInChromium(run, 'tavric-chromium-dc-', async (browser) => {
  context = browser;
  await session('host');
  await session('page');
});
