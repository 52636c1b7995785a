// Headless Chromium as a viewer of the host's offer negotiation
// (signaling_offer_peer): the page's whole offer (data channels "control" and
// "bulk", an audio transceiver) goes in as SDP, the host's answer comes back
// after its ICE wait and is applied as it is; both channels open and reach
// the carrier, which reads what the page sends. A garbage offer is refused
// with "parse offer SDP: ". Each run ends with every ICE agent back with its
// loop.
//
//   node webrtc_offer_test.mjs <path to signaling_offer_peer>
import { answerOpensChannels, checks, endPeer, openTab, pageOffer, runInChromium, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_offer_test.mjs <signaling_offer_peer>');
  process.exit(2);
}
const LIMIT_MS = 30000;

function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  for (const l of ['control', 'bulk']) {
    const dc = pc.createDataChannel(l);
    dc.binaryType = 'arraybuffer';
    window.channels[l] = dc;
  }
  pc.addTransceiver('audio', { direction: 'recvonly' });
}

async function sendOn({ label, size }) {
  window.channels[label].send(new Uint8Array(size).fill(7));
}

let context;
const run = checks();
const { check } = run;

async function session(name, offerOf, body) {
  console.log(`== ${name}`);
  const peer = startPeer(peerPath, { limitMs: LIMIT_MS });
  const tab = await openTab(context);
  try {
    const offer = await offerOf(tab);
    peer.send({ offer });
    const first = await peer.until((l) => l.answer !== undefined || l.error !== undefined);
    await body({ peer, tab, first });
  } finally {
    await tab.close().catch(() => {});
    peer.child.stdin.end();
    const agents = await peer.until((l) => l.agents !== undefined).catch(() => ({ agents: 'none' }));
    check(agents.agents === 0, `every ICE agent back with its loop (${agents.agents})`);
    await endPeer(peer, { check, name: 'signaling_offer_peer', graceMs: 15000, exitZero: true });
  }
}

await runInChromium(run, 'tavric-chromium-offer-', async (browser) => {
  context = browser;

  await session('the page offer answered', (tab) => pageOffer(tab, makePeer), async ({ peer, tab, first }) => {
    check(typeof first.answer === 'string', `answered (${first.error ?? 'ok'})`);
    if (typeof first.answer !== 'string') return;
    check(first.answer.includes('m=application') && first.answer.includes('a=candidate:'), 'the answer has the application section and its candidates');
    const { states } = await tab.evaluate(answerOpensChannels, { sdp: first.answer, limitMs: LIMIT_MS });
    check(states.every((s) => s === 'open'), `the page's channels open (${states})`);
    await peer.until((l) => l.slot === 'control');
    await peer.until((l) => l.slot === 'bulk');
    await tab.evaluate(sendOn, { label: 'control', size: 9 });
    check(!!(await peer.until((l) => l.read === 'control' && l.bytes === 9)), 'control carried 9 bytes');
    await tab.evaluate(sendOn, { label: 'bulk', size: 1000 });
    check(!!(await peer.until((l) => l.read === 'bulk' && l.bytes === 1000)), 'bulk carried 1,000 bytes');
  });

  await session('a garbage offer', async () => 'garbage', async ({ first }) => {
    check((first.error ?? '').startsWith('parse offer SDP: '), `refused (${first.error})`);
  });
});
