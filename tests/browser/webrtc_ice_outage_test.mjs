// An ICE outage between headless Chromium and the host's peer connection:
// every datagram passes the lossy UDP relay (without impairments), which is
// told to cut everything both ways. A 3 s cut is ridden out: the host's
// connection stays connected and a message echoes after it. A lasting cut
// fails the host's connection once its consent checks (RFC 7675) have gone
// unanswered (libnice gives up some seconds in: about 7 here), the page's
// too, and closing it then gives its ICE agent back to its loop.
//
//   node webrtc_ice_outage_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';
import { answerSdp, offerParts, startPeer } from './webrtc_peer.mjs';

const [peerPath, relayPath] = process.argv.slice(2);
if (!peerPath || !relayPath) {
  console.error('usage: node webrtc_ice_outage_test.mjs <webrtc_test_peer> <lossy_udp_relay.py>');
  process.exit(2);
}
const LIMIT_MS = 90000;

function startRelay() {
  const child = spawn('python3', [relayPath, '--seed', '1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];
  lines.on('line', (l) => waiters.shift()?.(JSON.parse(l)));
  const next = () => new Promise((resolve) => waiters.push(resolve));
  return { child, next, say: (cmd) => (child.stdin.write(cmd + '\n'), next()), end: () => (child.stdin.end(), next()) };
}

async function makeOffer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.states = [];
  pc.addEventListener('connectionstatechange', () => window.states.push(pc.connectionState));
  const dc = pc.createDataChannel('control', {});
  dc.received = [];
  dc.addEventListener('message', (e) => dc.received.push(e.data));
  window.dc = dc;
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

let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures++;
};

async function until(peer, seen, pred, limitMs = LIMIT_MS) {
  for (const l of seen) if (pred(l)) return l;
  const deadline = Date.now() + limitMs;
  for (;;) {
    const l = await Promise.race([peer.next(), new Promise((r) => setTimeout(() => r(null), Math.max(0, deadline - Date.now())))]);
    if (l === null) return null;
    seen.push(l);
    if (pred(l)) return l;
  }
}

let context;
let userDir;
let relay;
let peer;
try {
  relay = startRelay();
  const ends = await relay.next();
  const [bHost, bPort] = [ends.b.slice(0, ends.b.lastIndexOf(':')), ends.b.slice(ends.b.lastIndexOf(':') + 1)];
  userDir = mkdtempSync(join(tmpdir(), 'tavric-chromium-ice-outage-'));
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
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  peer = startPeer(peerPath);
  const seen = [];
  const offer = offerParts(await tab.evaluate(makeOffer));
  peer.send({
    ...offer,
    candidates: [`candidate:1 1 udp 2130706431 ${bHost} ${bPort} typ host`],
    advertise: ends.a,
    channels: { open: [] },
  });
  const answer = await until(peer, seen, (l) => l.ufrag || l.state === 'failed');
  check(!!answer?.ufrag, `answered (${answer?.error ?? 'ok'})`);
  const opened = await tab.evaluate(applyAnswer, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
  const up = await until(peer, seen, (l) => l.state);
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
  const failed = await until(peer, seen, (l) => l.pc === 'failed' || l.pc === 'closed', LIMIT_MS);
  const after = Math.round((Date.now() - cutAt) / 1000);
  check(failed?.pc === 'failed' && after >= 3, `the host's connection failed ${after} s into the cut`);
  const pageStates = await tab.evaluate(async (limitMs) => {
    const started = performance.now();
    while (window.pc.connectionState !== 'failed' && performance.now() - started < limitMs) await new Promise((r) => setTimeout(r, 100));
    return window.states;
  }, LIMIT_MS);
  check(pageStates.includes('failed'), `the page's states: ${pageStates}`);
  peer.send({ cmd: 'close_pc' });
  const closed = await until(peer, seen, (l) => l.pc_closed);
  check(closed?.pc_closed === 'closed' && closed.ice_agents === 0,
    `closed after failing, the host's ICE agent is back with its loop (${JSON.stringify(closed)})`);
} catch (e) {
  console.log('FAIL: ' + (e?.stack ?? e));
  failures++;
} finally {
  if (peer) {
    peer.child.stdin.end();
    const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), 10000))]);
    if (code === 'hung') {
      peer.child.kill('SIGKILL');
      check(false, 'webrtc_test_peer ended when its stdin closed');
    }
  }
  await context?.close().catch(() => {});
  if (userDir) rmSync(userDir, { recursive: true, force: true });
  if (relay) console.log(`relay: ${JSON.stringify(await relay.end())}`);
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
