// Headless Chromium against the host's ICE and DTLS: the page's
// RTCPeerConnection (with a data channel) offers, the host's test peer answers
// with its ICE credentials, loopback candidates and DTLS fingerprint, and the
// test carries the descriptions between them. ICE and DTLS must come up on
// both sides, and each side's view of the other's certificate must be the one
// the other's description announced. (The data channel itself needs SCTP, which
// the host does not speak yet: the check stops at "connected" transports.)
//
//   node webrtc_dtls_test.mjs <path to webrtc_test_peer>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from './playwright.mjs';
import { answerSdp, offerParts, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_dtls_test.mjs <webrtc_test_peer>');
  process.exit(2);
}
// Only a failing run gets near this; every wait ends on an event.
const LIMIT_MS = 60000;

// In the page: an offer with a data channel, gathered in full.
async function makeOffer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.dc = pc.createDataChannel('probe');
  window.states = [];
  pc.addEventListener('connectionstatechange', () => window.states.push(pc.connectionState));
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) =>
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()),
    );
  }
  return pc.localDescription.sdp;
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
let userDir;
let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures++;
};

// One peer connection in a fresh tab against a fresh host peer. With
// `otherFingerprint` the host is told a fingerprint that is not the page's.
async function session({ otherFingerprint }) {
  const peer = startPeer(peerPath);
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  tab.on('crash', () => console.log('page crashed'));
  try {
    const offer = offerParts(await tab.evaluate(makeOffer));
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
    peer.child.stdin.end();
    const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), 10000))]);
    if (code === 'hung') {
      peer.child.kill('SIGKILL');
      check(false, 'webrtc_test_peer ended when its stdin closed');
    }
  }
}

try {
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-webrtc-'));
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
      // Plain loopback host candidates instead of mDNS names the host cannot resolve.
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });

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
} catch (e) {
  console.log('FAIL: ' + (e?.stack ?? e));
  failures++;
} finally {
  await context?.close().catch(() => {});
  if (userDir) rmSync(userDir, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
