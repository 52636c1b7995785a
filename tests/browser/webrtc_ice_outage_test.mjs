// An ICE outage between headless Chromium and the host's peer connection:
// every datagram passes the lossy UDP relay (without impairments), which is
// told to cut everything both ways. A 3 s cut is ridden out: the host's
// connection stays connected and a message echoes after it. A lasting cut
// fails the host's connection once its consent checks (RFC 7675) have gone
// unanswered (libnice gives up some seconds in: about 7 here), the page's
// too, and closing it then gives its ICE agent back to its loop.
//
//   node webrtc_ice_outage_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>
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

const [peerPath, relayPath] = process.argv.slice(2);
if (!peerPath || !relayPath) {
  console.error('usage: node webrtc_ice_outage_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>');
  process.exit(2);
}
const LIMIT_MS = 90000;

function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.states = [];
  pc.addEventListener('connectionstatechange', () => window.states.push(pc.connectionState));
  const dc = pc.createDataChannel('control', {});
  dc.received = [];
  dc.addEventListener('message', (e) => dc.received.push(e.data));
  window.dc = dc;
}

async function applyAnswer({ sdp, limitMs }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const dc = window.dc;
  return Promise.race([
    new Promise((r) => (dc.readyState === 'open' ? r('open') : dc.addEventListener('open', () => r('open')))),
    new Promise((r) => setTimeout(() => r('timeout'), limitMs)),
  ]);
}

async function echo({ text, limitMs }) {
  const dc = window.dc;
  const before = dc.received.length;
  dc.send(text);
  const started = performance.now();
  while (dc.received.length === before && performance.now() - started < limitMs) await new Promise((r) => setTimeout(r, 20));
  return dc.received[before] ?? null;
}

const run = checks();
const { check } = run;

const relay = startRelay(relayPath, ['--seed', '1']);
const ends = await relay.next();
let peer;
await runInChromium(
  run,
  'tavric-chromium-ice-outage-',
  async (context) => {
    const tab = await openTab(context);
    peer = startPeer(peerPath, { limitMs: LIMIT_MS });
    const { seen, until } = peer;
    const offer = offerParts(await pageOffer(tab, makePeer));
    peer.send({
      ...offer,
      candidates: [relayCandidate(ends.b)],
      advertise: ends.a,
      channels: { open: [] },
    });
    const answer = await until((l) => l.ufrag || l.state === 'failed');
    check(!!answer?.ufrag, `answered (${answer?.error ?? 'ok'})`);
    const opened = await tab.evaluate(applyAnswer, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
    const up = await until((l) => l.state);
    check(up?.state === 'connected' && opened === 'open', `connected through the relay, the channel open (${up?.pair})`);
    check((await tab.evaluate(echo, { text: 'before', limitMs: 10000 })) === 'before', 'a message echoes');

    // A short cut is ridden out.
    await relay.say('cut');
    await new Promise((r) => setTimeout(r, 3000));
    await relay.say('heal');
    check((await tab.evaluate(echo, { text: 'after', limitMs: 30000 })) === 'after', 'after a 3 s cut a message echoes');
    check(!seen.some((l) => l.pc === 'failed' || l.pc === 'closed'), 'the host rode the 3 s cut out');

    // A lasting one fails the connection.
    const cutAt = Date.now();
    await relay.say('cut');
    const failed = await until((l) => l.pc === 'failed' || l.pc === 'closed');
    const after = Math.round((Date.now() - cutAt) / 1000);
    check(failed?.pc === 'failed' && after >= 3, `the host's connection failed ${after} s into the cut`);
    const pageStates = await tab.evaluate(async (limitMs) => {
      const started = performance.now();
      while (window.pc.connectionState !== 'failed' && performance.now() - started < limitMs) await new Promise((r) => setTimeout(r, 100));
      return window.states;
    }, LIMIT_MS);
    check(pageStates.includes('failed'), `the page's states: ${pageStates}`);
    peer.send({ cmd: 'close_pc' });
    const closed = await until((l) => l.pc_closed);
    check(closed?.pc_closed === 'closed' && closed.ice_agents === 0,
      `closed after failing, the host's ICE agent is back with its loop (${JSON.stringify(closed)})`);
  },
  {
    beforeClose: async () => {
      if (peer) await endPeer(peer, { check, name: 'webrtc_test_peer' });
    },
    afterClose: async () => {
      await endRelay(relay);
    },
  },
);
