// Headless Chromium against the host's ICE and DTLS: the page's
// RTCPeerConnection (with a data channel) offers, the host's test peer answers
// with its ICE credentials, loopback candidates and DTLS fingerprint, and the
// test carries the descriptions between them. ICE and DTLS must come up on
// both sides, and each side's view of the other's certificate must be the one
// the other's description announced. (The data channel itself needs SCTP, which
// the host does not speak yet: the check stops at "connected" transports.)
//
//   node webrtc_dtls_test.mjs <path to webrtc_test_peer>
import { answerSdp, checks, endPeer, offerParts, openTab, pageOffer, runInChromium, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_dtls_test.mjs <webrtc_test_peer>');
  process.exit(2);
}
// Only a failing run gets near this; every wait ends on an event.
const LIMIT_MS = 60000;

// In the page: a peer connection with a data channel, to offer.
function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.dc = pc.createDataChannel('probe');
  window.states = [];
  pc.addEventListener('connectionstatechange', () => window.states.push(pc.connectionState));
}

// In the page: the answer applied; waits for "connected" and reads getStats().
// The connection stays up until the host has reported too: a close_notify
// right behind the last flight would end the host's side before it looks.
async function applyAnswer({ sdp, limitMs }) {
  const pc = window.pc;
  const connected = new Promise((resolve) => {
    const check = () => {
      if (['connected', 'failed', 'closed'].includes(pc.connectionState)) resolve(pc.connectionState);
    };
    pc.addEventListener('connectionstatechange', check);
    check();
  });
  await pc.setRemoteDescription({ type: 'answer', sdp });
  const state = await Promise.race([connected, new Promise((r) => setTimeout(() => r('timeout'), limitMs))]);
  const out = { state, states: window.states, transports: [], certificates: {}, pairs: {}, candidates: {} };
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'transport') out.transports.push(s);
    if (s.type === 'certificate') out.certificates[s.id] = s;
    if (s.type === 'candidate-pair') out.pairs[s.id] = s;
    if (s.type === 'local-candidate' || s.type === 'remote-candidate') out.candidates[s.id] = s;
  });
  out.dcState = window.dc.readyState;
  return out;
}

let context;
const run = checks();
const { check } = run;

// One peer connection in a fresh tab against a fresh host peer. With
// `otherFingerprint` the host is told a fingerprint that is not the page's.
async function session({ otherFingerprint }) {
  const peer = startPeer(peerPath);
  const tab = await openTab(context);
  try {
    const offer = offerParts(await pageOffer(tab, makePeer));
    console.log(`offer: ${offer.candidates.length} udp candidates, fingerprint ${offer.fingerprint}`);
    check(offer.candidates.length > 0, 'the page gathered udp candidates');
    const told = { ...offer };
    if (otherFingerprint) {
      // Same form, first byte changed: only the certificate check can tell.
      const first = offer.fingerprint.slice(8, 10) === '00' ? '01' : '00';
      told.fingerprint = offer.fingerprint.slice(0, 8) + first + offer.fingerprint.slice(10);
    }
    peer.child.stdin.write(JSON.stringify(told) + '\n');
    const answer = await peer.next();
    console.log('answer: ' + JSON.stringify(answer));
    const sdp = answerSdp(offer, answer, 262144);
    const [page, host] = await Promise.all([tab.evaluate(applyAnswer, { sdp, limitMs: LIMIT_MS }), peer.next()]);
    await tab.evaluate(() => window.pc.close());
    console.log('host: ' + JSON.stringify(host));
    console.log('page: ' + JSON.stringify(page, null, 2));
    return { offer, told, answer, page, host };
  } finally {
    await tab.close().catch(() => {});
    await endPeer(peer, { check, name: 'webrtc_test_peer' });
  }
}

await runInChromium(run, 'tavric-chromium-webrtc-', async (browser) => {
  context = browser;

  console.log('== the descriptions as exchanged');
  const { offer, answer, page, host } = await session({ otherFingerprint: false });
  // The host: connected, the browser's certificate is the one its offer announced.
  check(host.state === 'connected', `the host's DTLS is connected (${host.error ?? host.state})`);
  check(host.fingerprint_matches === true, "the browser's certificate matches its offer's fingerprint");
  check(host.peer_fingerprint === offer.fingerprint, 'the host saw the offer fingerprint');
  check(/^\(local\) udp host 127\.0\.0\.1:\d+ <-> \(remote\) udp \w+ /.test(host.pair ?? ''), `pair ${host.pair}`);

  // The page: connected over a selected pair, DTLS connected, its remote certificate is ours.
  check(page.state === 'connected', `the page's connectionState is connected (${page.state})`);
  const transport = page.transports.find((t) => t.dtlsState !== undefined);
  check(transport?.dtlsState === 'connected', `the page's dtlsState is connected (${transport?.dtlsState})`);
  const remoteCert = page.certificates[transport?.remoteCertificateId];
  const localCert = page.certificates[transport?.localCertificateId];
  check(
    remoteCert && `${remoteCert.fingerprintAlgorithm} ${remoteCert.fingerprint}` === answer.fingerprint,
    `the page's remote certificate is the host's (${remoteCert?.fingerprint})`,
  );
  check(
    localCert && `${localCert.fingerprintAlgorithm} ${localCert.fingerprint}` === offer.fingerprint,
    "the page's own certificate is the one its offer announced",
  );
  const pair = page.pairs[transport?.selectedCandidatePairId];
  // The pair's own state can still read "in-progress" while its checks go on;
  // the transport's ICE state is what says the path is up.
  check(pair && pair.state !== 'failed', `the page has a selected pair (${pair?.state})`);
  check(['connected', 'completed'].includes(transport?.iceState), `the page's ICE is up (${transport?.iceState})`);
  // Both sides name the same path: the page's remote end is the host's local end.
  const remote = page.candidates[pair?.remoteCandidateId];
  const hostLocal = /^\(local\) udp \w+ ([^ ]+):(\d+) /.exec(host.pair ?? '');
  check(
    remote && hostLocal && remote.address === hostLocal[1] && String(remote.port) === hostLocal[2],
    `the page's selected pair ends at the host's local candidate (${remote?.address}:${remote?.port})`,
  );
  check(page.dcState !== 'open', 'the data channel stays unopened (no SCTP on the host yet)');

  console.log('== the host told another fingerprint than the page certificate');
  const forged = await session({ otherFingerprint: true });
  check(forged.told.fingerprint !== forged.offer.fingerprint, 'the host was told another fingerprint');
  check(
    forged.host.state === 'failed' && /fingerprint/i.test(forged.host.error ?? ''),
    `the host refuses the page's certificate (${forged.host.error ?? forged.host.state})`,
  );
  check(forged.page.state !== 'connected', `the page does not connect (${forged.page.state})`);
});
