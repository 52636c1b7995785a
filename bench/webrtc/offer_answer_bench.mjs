// Offer to answer: the host's negotiation (offer_answer_host) against
// headless Chromium answering the same offer in a page, in the same run, on
// loopback, both given the same local STUN server (a few lines of our own
// here that report each request's source address, as a server with no NAT
// in between does). Chromium's time covers what the host's does: the
// connection made, the offer applied, the answer made and applied, and ICE
// gathering complete. Each round takes a fresh page offer (data channels
// "control" and "bulk", a receive-only audio transceiver) and has both sides
// answer it, in alternating order; the first round warms both up and is
// left out; the medians and their ratio are printed. Both sides are warm
// processes: the page is reused, and offer_answer_host answers every round.
//
//   node bench/webrtc/offer_answer_bench.mjs <offer_answer_host> [rounds]
//
// Use a release build (build/release/bench/offer_answer_host); a sanitizer
// build measures the sanitizers.
import dgram from 'node:dgram';
import { endPeer, launchChromium, openTab, pageOffer, startPeer } from '../../tests/browser/webrtc_peer.mjs';

const peerPath = process.argv[2];
const rounds = Number(process.argv[3] ?? 20);
if (!peerPath) {
  console.error('usage: node offer_answer_bench.mjs <offer_answer_host> [rounds]');
  process.exit(2);
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

// A Binding success for `req` reporting `rinfo`: XOR-MAPPED-ADDRESS and
// FINGERPRINT for an RFC 5389 request, MAPPED-ADDRESS for an RFC 3489 one.
function bindingSuccess(req, rinfo) {
  const cookie = req.readUInt32BE(4) === 0x2112a442;
  const body = Buffer.alloc(12);
  body.writeUInt16BE(cookie ? 0x0020 : 0x0001, 0);
  body.writeUInt16BE(8, 2);
  body.writeUInt16BE(0x0001, 4);
  const ip = rinfo.address.split('.').reduce((a, o) => ((a << 8) | Number(o)) >>> 0, 0);
  body.writeUInt16BE(cookie ? rinfo.port ^ 0x2112 : rinfo.port, 6);
  body.writeUInt32BE(cookie ? (ip ^ 0x2112a442) >>> 0 : ip, 8);
  const head = Buffer.alloc(20);
  head.writeUInt16BE(0x0101, 0);
  head.writeUInt16BE(body.length + (cookie ? 8 : 0), 2);
  req.copy(head, 4, 4, 20);
  const msg = Buffer.concat([head, body]);
  if (!cookie) return msg;
  const fp = Buffer.alloc(8);
  fp.writeUInt16BE(0x8028, 0);
  fp.writeUInt16BE(4, 2);
  fp.writeUInt32BE((crc32(msg) ^ 0x5354554e) >>> 0, 4);
  return Buffer.concat([msg, fp]);
}

async function startStun() {
  const socket = dgram.createSocket('udp4');
  let requests = 0;
  socket.on('message', (msg, rinfo) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001) return;
    requests++;
    socket.send(bindingSuccess(msg, rinfo), rinfo.port, rinfo.address);
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return { url: `stun:127.0.0.1:${socket.address().port}`, requests: () => requests, close: () => socket.close() };
}

function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  for (const l of ['control', 'bulk']) pc.createDataChannel(l);
  pc.addTransceiver('audio', { direction: 'recvonly' });
}

// In the page: Chromium answering `offer` the whole way, timed.
async function chromiumAnswers({ offer, stun }) {
  const t0 = performance.now();
  const pc = new RTCPeerConnection({ iceServers: [{ urls: stun }] });
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) =>
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()),
    );
  }
  const ms = performance.now() - t0;
  const sdp = pc.localDescription.sdp;
  pc.close();
  return { ms, candidates: (sdp.match(/a=candidate:/g) ?? []).length };
}

async function hostAnswers(peer, offer) {
  peer.send({ offer });
  const first = await peer.next(); // one line a reply
  if (first.error) throw new Error(`the host refused the offer: ${first.error}`);
  return {
    ms: first.took_us / 1000,
    candidates: (first.answer.match(/a=candidate:/g) ?? []).length,
    complete: first.answer.includes('a=end-of-candidates'),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const stun = await startStun();
process.env.TAVRIC_ICE_STUN = stun.url;
const browser = await launchChromium('tavric-offer-bench-');
const peer = startPeer(peerPath, { limitMs: 30000 });
const host = [];
const chrome = [];
try {
  const offerTab = await openTab(browser.context);
  const answerTab = await openTab(browser.context);
  for (let i = 0; i < rounds + 1; i++) {
    const offer = await pageOffer(offerTab, makePeer);
    const order = i % 2 ? ['chrome', 'host'] : ['host', 'chrome'];
    for (const side of order) {
      const r = side === 'host' ? await hostAnswers(peer, offer) : await answerTab.evaluate(chromiumAnswers, { offer, stun: stun.url });
      if (side === 'host' && !r.complete) throw new Error('the host answered before gathering completed');
      if (i > 0) (side === 'host' ? host : chrome).push(r.ms); // the first round warms both up
    }
    await offerTab.evaluate(() => window.pc.close());
  }
} finally {
  await endPeer(peer, { graceMs: 15000 });
  await browser.close();
  stun.close();
}
const h = median(host);
const c = median(chrome);
console.log(`rounds ${host.length}, STUN requests answered ${stun.requests()}`);
console.log(`host     offer->answer median ${h.toFixed(2)} ms (min ${Math.min(...host).toFixed(2)}, max ${Math.max(...host).toFixed(2)})`);
console.log(`chromium offer->answer median ${c.toFixed(2)} ms (min ${Math.min(...chrome).toFixed(2)}, max ${Math.max(...chrome).toFixed(2)})`);
console.log(`ratio host/chromium ${(h / c).toFixed(2)}x (goal <= 1.00x)`);
