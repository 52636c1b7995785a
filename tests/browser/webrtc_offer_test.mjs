// Headless Chromium as a viewer of the host's offer negotiation
// (signaling_offer_peer): the page's whole offer (data channels "control" and
// "bulk", an audio transceiver) goes in as SDP, the host's answer comes back
// after its ICE wait and is applied as it is; both channels open and reach
// the carrier, which reads what the page sends. A garbage offer is refused
// with "parse offer SDP: ". Each run ends with every ICE agent back with its
// loop.
//
//   node webrtc_offer_test.mjs <path to signaling_offer_peer>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from './playwright.mjs';
import { startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_offer_test.mjs <signaling_offer_peer>');
  process.exit(2);
}
const LIMIT_MS = 30000;

async function makeOffer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  for (const l of ['control', 'bulk']) {
    const dc = pc.createDataChannel(l);
    dc.binaryType = 'arraybuffer';
    window.channels[l] = dc;
  }
  pc.addTransceiver('audio', { direction: 'recvonly' });
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) =>
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()),
    );
  }
  return pc.localDescription.sdp;
}

async function applyAnswer({ sdp, limitMs }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const dcs = Object.values(window.channels);
  return Promise.race([
    Promise.all(
      dcs.map((dc) =>
        dc.readyState === 'open'
          ? 'open'
          : new Promise((resolve) => {
              dc.addEventListener('open', () => resolve('open'));
              dc.addEventListener('close', () => resolve('closed'));
            }),
      ),
    ),
    new Promise((r) => setTimeout(() => r(['timeout']), limitMs)),
  ]);
}

async function sendOn({ label, size }) {
  window.channels[label].send(new Uint8Array(size).fill(7));
}

let context;
let userDir;
let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures++;
};

async function until(peer, seen, pred) {
  for (const l of seen) if (pred(l)) return l;
  const deadline = Date.now() + LIMIT_MS;
  for (;;) {
    const l = await Promise.race([peer.next(), new Promise((r) => setTimeout(() => r(null), deadline - Date.now()))]);
    if (!l) throw new Error('the offer peer said nothing in time');
    seen.push(l);
    if (pred(l)) return l;
  }
}

async function session(name, offerOf, body) {
  console.log(`== ${name}`);
  const peer = startPeer(peerPath);
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  const seen = [];
  try {
    const offer = await offerOf(tab);
    peer.send({ offer });
    const first = await until(peer, seen, (l) => l.answer !== undefined || l.error !== undefined);
    await body({ peer, tab, seen, first });
  } finally {
    await tab.close().catch(() => {});
    peer.child.stdin.end();
    const agents = await until(peer, seen, (l) => l.agents !== undefined).catch(() => ({ agents: 'none' }));
    check(agents.agents === 0, `every ICE agent back with its loop (${agents.agents})`);
    const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), 15000))]);
    if (code === 'hung') peer.child.kill('SIGKILL');
    check(code === 0, `signaling_offer_peer exited with ${code}`);
  }
}

try {
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-offer-'));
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
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });

  await session('the page offer answered', (tab) => tab.evaluate(makeOffer), async ({ peer, tab, seen, first }) => {
    check(typeof first.answer === 'string', `answered (${first.error ?? 'ok'})`);
    if (typeof first.answer !== 'string') return;
    check(first.answer.includes('m=application') && first.answer.includes('a=candidate:'), 'the answer has the application section and its candidates');
    const states = await tab.evaluate(applyAnswer, { sdp: first.answer, limitMs: LIMIT_MS });
    check(states.every((s) => s === 'open'), `the page's channels open (${states})`);
    await until(peer, seen, (l) => l.slot === 'control');
    await until(peer, seen, (l) => l.slot === 'bulk');
    await tab.evaluate(sendOn, { label: 'control', size: 9 });
    check(!!(await until(peer, seen, (l) => l.read === 'control' && l.bytes === 9)), 'control carried 9 bytes');
    await tab.evaluate(sendOn, { label: 'bulk', size: 1000 });
    check(!!(await until(peer, seen, (l) => l.read === 'bulk' && l.bytes === 1000)), 'bulk carried 1,000 bytes');
  });

  await session('a garbage offer', async () => 'garbage', async ({ first }) => {
    check((first.error ?? '').startsWith('parse offer SDP: '), `refused (${first.error})`);
  });
} catch (e) {
  console.log('FAIL: ' + (e?.stack ?? e));
  failures++;
} finally {
  await context?.close().catch(() => {});
  if (userDir) rmSync(userDir, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
