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
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from './playwright.mjs';
import { answerSdp, offerParts, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_dc_carrier_test.mjs <dc_carrier_peer>');
  process.exit(2);
}
const LIMIT_MS = 30000;

async function makeOffer({ labels }) {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  for (const l of labels) {
    const dc = pc.createDataChannel(l);
    dc.binaryType = 'arraybuffer';
    window.channels[l] = dc;
  }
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
    if (!l) throw new Error('the carrier peer said nothing in time');
    seen.push(l);
    if (pred(l)) return l;
  }
}

async function session(name, { claim, labels }, body) {
  console.log(`== ${name}`);
  const peer = startPeer(peerPath);
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  const seen = [];
  try {
    const offer = offerParts(await tab.evaluate(makeOffer, { labels }));
    peer.send({ ...offer, claim });
    const answer = await until(peer, seen, (l) => l.ufrag || l.state === 'failed');
    check(!!answer.ufrag, `answered (${answer.error ?? 'ok'})`);
    if (!answer.ufrag) return;
    const states = await tab.evaluate(applyAnswer, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
    await body({ peer, tab, seen, states });
  } finally {
    await tab.close().catch(() => {});
    peer.child.stdin.end();
    const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), 15000))]);
    if (code === 'hung') {
      peer.child.kill('SIGKILL');
      check(false, 'dc_carrier_peer ended when its stdin closed');
    } else {
      check(code === 0, `dc_carrier_peer exited with ${code}`);
    }
  }
}

async function expectClose(peer, tab, seen, reason) {
  const closed = await until(peer, seen, (l) => l.closed !== undefined);
  check(closed.closed === reason, `the carrier closed with ${JSON.stringify(closed.closed)}`);
  const page = await tab.evaluate(closedByHost, { limitMs: LIMIT_MS });
  check(
    ['closed', 'failed', 'disconnected'].includes(page.connection) || page.channels.every((s) => s === 'closed'),
    `the page saw the close (${JSON.stringify(page)})`,
  );
}

try {
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-dccar-'));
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

  await session('direct: slots and the message cap', { claim: false, labels: ['control', 'bulk', 'feedback'] }, async ({ peer, tab, seen, states }) => {
    check(states.every((s) => s === 'open'), `the page's channels open (${states})`);
    await until(peer, seen, (l) => l.slot === 'control');
    await until(peer, seen, (l) => l.slot === 'bulk');
    await tab.evaluate(sendOn, { label: 'feedback', sizes: [3] });
    await until(peer, seen, (l) => l.slot === 'feedback');
    check(!!(await until(peer, seen, (l) => l.feedback === 3)), 'a feedback message reached the unreliable receiver');
    await tab.evaluate(sendOn, { label: 'bulk', sizes: [10] });
    check(!!(await until(peer, seen, (l) => l.read === 'bulk' && l.bytes === 10)), 'bulk carried 10 bytes');
    await tab.evaluate(sendOn, { label: 'control', sizes: [65540] });
    check(!!(await until(peer, seen, (l) => l.read === 'control' && l.bytes === 65540)), '65,540 bytes passed on control');
    await tab.evaluate(sendOn, { label: 'control', sizes: [65541] });
    await expectClose(peer, tab, seen, 'inbound datachannel message exceeds cap');
  });

  await session('claim required: bulk first', { claim: true, labels: ['bulk'] }, async ({ peer, tab, seen }) => {
    await expectClose(peer, tab, seen, 'channel not permitted before claim');
  });

  await session('claim required: five unread control messages', { claim: true, labels: ['control'] }, async ({ peer, tab, seen }) => {
    await until(peer, seen, (l) => l.slot === 'quarantine');
    await tab.evaluate(sendOn, { label: 'control', sizes: [10, 10, 10, 10] });
    await new Promise((r) => setTimeout(r, 300));
    check(!seen.some((l) => l.closed !== undefined), 'four unread messages are held');
    await tab.evaluate(sendOn, { label: 'control', sizes: [10] });
    await expectClose(peer, tab, seen, 'inbound datachannel queue overflow');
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
