// Headless Chromium as a viewer of the host's data-channel carrier, built on
// the host's own peer connection (dc_carrier_peer): the page opens
// "control", "bulk" and "feedback", which reach the carrier's slots and
// carry messages up to the 65,540-byte cap; one byte more closes the
// connection with "inbound datachannel message exceeds cap". With the claim
// required, "bulk" before the claim closes it with "channel not permitted
// before claim", and the fifth unread control message with "inbound
// datachannel queue overflow". Each time the page sees its connection close.
//
//   node webrtc_dc_carrier_test.mjs <path to dc_carrier_peer>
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
if (!peerPath) {
  console.error('usage: node webrtc_dc_carrier_test.mjs <dc_carrier_peer>');
  process.exit(2);
}
const LIMIT_MS = 30000;

function makePeer({ labels }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  for (const l of labels) {
    const dc = pc.createDataChannel(l);
    dc.binaryType = 'arraybuffer';
    window.channels[l] = dc;
  }
}

async function sendOn({ label, sizes }) {
  for (const n of sizes) window.channels[label].send(new Uint8Array(n).fill(7));
}

// Every channel closed, or the connection gone, within the limit.
async function closedByHost({ limitMs }) {
  const started = performance.now();
  const gone = () =>
    ['closed', 'failed', 'disconnected'].includes(window.pc.connectionState) ||
    Object.values(window.channels).every((dc) => dc.readyState === 'closed');
  while (!gone() && performance.now() - started < limitMs) await new Promise((r) => setTimeout(r, 20));
  return { connection: window.pc.connectionState, channels: Object.values(window.channels).map((d) => d.readyState) };
}

let context;
const run = checks();
const { check } = run;

async function session(name, { claim, labels }, body) {
  console.log(`== ${name}`);
  const peer = startPeer(peerPath, { limitMs: LIMIT_MS });
  const tab = await openTab(context);
  const { seen } = peer;
  try {
    const offer = offerParts(await pageOffer(tab, makePeer, { labels }));
    peer.send({ ...offer, claim });
    const answer = await peer.until((l) => l.ufrag || l.state === 'failed');
    check(!!answer.ufrag, `answered (${answer.error ?? 'ok'})`);
    if (!answer.ufrag) return;
    const { states } = await tab.evaluate(answerOpensChannels, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
    await body({ peer, tab, seen, states });
  } finally {
    await tab.close().catch(() => {});
    await endPeer(peer, { check, name: 'dc_carrier_peer', graceMs: 15000, exitZero: true });
  }
}

async function expectClose(peer, tab, reason) {
  const closed = await peer.until((l) => l.closed !== undefined);
  check(closed.closed === reason, `the carrier closed with ${JSON.stringify(closed.closed)}`);
  const page = await tab.evaluate(closedByHost, { limitMs: LIMIT_MS });
  check(
    ['closed', 'failed', 'disconnected'].includes(page.connection) || page.channels.every((s) => s === 'closed'),
    `the page saw the close (${JSON.stringify(page)})`,
  );
}

await runInChromium(run, 'tavric-chromium-dccar-', async (browser) => {
  context = browser;

  await session('direct: slots and the message cap', { claim: false, labels: ['control', 'bulk', 'feedback'] }, async ({ peer, tab, states }) => {
    check(states.every((s) => s === 'open'), `the page's channels open (${states})`);
    await peer.until((l) => l.slot === 'control');
    await peer.until((l) => l.slot === 'bulk');
    await tab.evaluate(sendOn, { label: 'feedback', sizes: [3] });
    await peer.until((l) => l.slot === 'feedback');
    check(!!(await peer.until((l) => l.feedback === 3)), 'a feedback message reached the unreliable receiver');
    await tab.evaluate(sendOn, { label: 'bulk', sizes: [10] });
    check(!!(await peer.until((l) => l.read === 'bulk' && l.bytes === 10)), 'bulk carried 10 bytes');
    await tab.evaluate(sendOn, { label: 'control', sizes: [65540] });
    check(!!(await peer.until((l) => l.read === 'control' && l.bytes === 65540)), '65,540 bytes passed on control');
    await tab.evaluate(sendOn, { label: 'control', sizes: [65541] });
    await expectClose(peer, tab, 'inbound datachannel message exceeds cap');
  });

  await session('claim required: bulk first', { claim: true, labels: ['bulk'] }, async ({ peer, tab }) => {
    await expectClose(peer, tab, 'channel not permitted before claim');
  });

  await session('claim required: five unread control messages', { claim: true, labels: ['control'] }, async ({ peer, tab, seen }) => {
    await peer.until((l) => l.slot === 'quarantine');
    await tab.evaluate(sendOn, { label: 'control', sizes: [10, 10, 10, 10] });
    await new Promise((r) => setTimeout(r, 300));
    check(!seen.some((l) => l.closed !== undefined), 'four unread messages are held');
    await tab.evaluate(sendOn, { label: 'control', sizes: [10] });
    await expectClose(peer, tab, 'inbound datachannel queue overflow');
  });
});
