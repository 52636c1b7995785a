// The data-channel carrier's selected route moving from the host pair to a
// relayed one, with headless Chromium as the viewer of dc_carrier_peer.
//
// Three loopback addresses keep the paths apart: the host's candidates live
// on 127.0.0.1, Debian's coturn (started here with a configuration of the
// run's own) listens and relays on 127.0.0.2, and the lossy UDP relay sits on
// 127.0.0.3. The page gathers relayed candidates only; the host gathers a
// host candidate, which it answers with the lossy relay's address, and a
// relayed one. Two paths join them: the page's relay to the host candidate
// through the lossy relay (the host pair), and relay to relay through coturn.
// ICE settles on the host pair first; then the lossy relay cuts it, and the
// page's agent moves to the relayed pair. The run reports what the host's
// agent and the carrier make of that: the selected route's identity, its
// quote, the route evidence retired and what the accounting installed for
// the old route answers.
//
//   node webrtc_dc_route_test.mjs <dc_carrier_peer> <lossy_udp_relay.py>
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import {
  answerOpensChannels,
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
  console.error('usage: node webrtc_dc_route_test.mjs <dc_carrier_peer> <lossy_udp_relay.py>');
  process.exit(2);
}
const LIMIT_MS = 90000;
const TURN_IP = '127.0.0.2';
const RELAY_IP = '127.0.0.3';
const TURN_USER = 'tavric';
const TURN_PASSWORD = 'relay-secret';

// A UDP port on `ip` that nobody holds right now.
function freePort(ip) {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.once('error', reject);
    s.bind(0, ip, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// coturn on TURN_IP, UDP only, one user; resolves once it listens.
async function startTurn() {
  const dir = mkdtempSync(join(tmpdir(), 'tavric-dc-route-turn-'));
  const port = await freePort(TURN_IP);
  const alt = await freePort(TURN_IP);
  const conf = join(dir, 'turnserver.conf');
  writeFileSync(
    conf,
    [
      `listening-ip=${TURN_IP}`,
      `listening-port=${port}`,
      `alt-listening-port=${alt}`,
      `relay-ip=${TURN_IP}`,
      'relay-threads=1',
      'lt-cred-mech',
      `user=${TURN_USER}:${TURN_PASSWORD}`,
      'realm=tavric.test',
      'allow-loopback-peers',
      'no-tcp',
      'no-tls',
      'no-dtls',
      'no-tcp-relay',
      'no-cli',
      'log-file=stdout',
      'simple-log',
      'verbose',
    ].join('\n') + '\n',
  );
  const child = spawn(
    '/usr/bin/turnserver',
    ['-c', conf, '--pidfile', join(dir, 'turnserver.pid'), '--userdb', join(dir, 'turndb')],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const ready = `UDP listener opened on: ${TURN_IP}:${port}`;
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('turnserver never reported its listener')), 30000);
    lines.on('line', (l) => {
      if (l.includes(ready)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => reject(new Error(`turnserver exited with ${code}`)));
  });
  child.stderr.resume();
  return {
    url: `turn:${TURN_IP}:${port}`,
    stop: async () => {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function makePeer({ turn, user, password }) {
  const pc = new RTCPeerConnection({
    iceServers: [{ urls: `${turn}?transport=udp`, username: user, credential: password }],
    iceTransportPolicy: 'relay',
  });
  window.pc = pc;
  window.states = [];
  pc.addEventListener('connectionstatechange', () => window.states.push(pc.connectionState));
  window.channels = {};
  for (const l of ['control', 'bulk', 'feedback']) {
    const dc = pc.createDataChannel(l);
    dc.binaryType = 'arraybuffer';
    window.channels[l] = dc;
  }
}

// The page's selected pair: its local and remote candidate types, and whether
// the pair carries a nomination.
async function pagePair() {
  const stats = await window.pc.getStats();
  let pair;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
  });
  if (!pair) return null;
  const local = stats.get(pair.localCandidateId);
  const remote = stats.get(pair.remoteCandidateId);
  return {
    local: `${local?.candidateType} ${local?.address}:${local?.port}`,
    remote: `${remote?.candidateType} ${remote?.address}:${remote?.port}`,
    nominated: !!pair.nominated,
    state: pair.state,
  };
}

async function send({ label, size }) {
  window.channels[label].send(new Uint8Array(size).fill(7));
}

const run = checks();
const { check } = run;

const turn = await startTurn();
const relay = startRelay(relayPath, ['--seed', '1', '--a', `${RELAY_IP}:0`, '--b', `${RELAY_IP}:0`]);
const ends = await relay.next();
console.log(`relay: ${JSON.stringify(ends)}, turn: ${turn.url}`);
let peer;
await runInChromium(
  run,
  'tavric-chromium-dc-route-',
  async (context) => {
    const tab = await openTab(context);
    peer = startPeer(peerPath, { limitMs: LIMIT_MS });
    const { seen, until } = peer;
    const offer = offerParts(await pageOffer(tab, makePeer, { turn: turn.url, user: TURN_USER, password: TURN_PASSWORD }));
    const pageRelayed = offer.candidates.filter((c) => / typ relay/.test(c));
    check(pageRelayed.length > 0, `the page gathered relayed candidates only (${offer.candidates.length})`);
    peer.send({
      ...offer,
      candidates: [relayCandidate(ends.b), ...pageRelayed],
      advertise: ends.a,
      ice_servers: [{ url: turn.url, username: TURN_USER, credential: TURN_PASSWORD }],
      route_watch: true,
    });
    const answer = await until((l) => l.ufrag || l.state === 'failed');
    check(!!answer?.ufrag, `answered (${answer?.error ?? 'ok'})`);
    check(answer.candidates.some((c) => / typ relay/.test(c)), `the host answered a relayed candidate`);
    const { states } = await tab.evaluate(answerOpensChannels, { sdp: answerSdp(offer, answer, 262144), limitMs: LIMIT_MS });
    check(states.every((s) => s === 'open'), `the page's channels opened (${states})`);
    const first = await until((l) => l.route?.identity >= 1);
    await tab.evaluate(send, { label: 'control', size: 100 });
    check(!!(await until((l) => l.read === 'control')), 'a control message reaches the carrier');
    // Where the host's datagrams reach the lossy relay from: its host
    // candidate, or its TURN allocation (the page saw the relayed address
    // through the lossy relay, so the host's side of the pair is a
    // peer-reflexive candidate learned on the relayed one).
    const { writers } = await relay.say('stats');
    const viaTurn = writers.b?.startsWith(`${TURN_IP}:`);
    console.log(`host route: ${JSON.stringify(first.route)}; the host sends from ${writers.b}; page pair: ${JSON.stringify(await tab.evaluate(pagePair))}`);
    const expected = viaTurn ? { kind: 'Relay', overhead: 107 } : { kind: 'Udp', overhead: 28 };
    check(
      first.route.quote?.kind === expected.kind && first.route.quote?.overhead === expected.overhead,
      `the first pair, sent ${viaTurn ? 'through coturn' : 'from the host candidate'}, quotes ${first.route.quote?.kind} ${first.route.quote?.overhead}`,
    );
    check(first.route.current === expected.overhead, `its accounting answers ${first.route.current}`);

    await relay.say('cut');
    const cutAt = Date.now();
    const moved = await until((l) => l.route?.identity >= 2 || l.closed !== undefined);
    const after = ((Date.now() - cutAt) / 1000).toFixed(1);
    console.log(`after ${after} s: ${JSON.stringify(moved)}; page pair: ${JSON.stringify(await tab.evaluate(pagePair))}`);
    if (moved.route) {
      console.log(`the host's route moved ${after} s into the cut`);
      check(moved.route.quote?.kind === 'Relay' && moved.route.quote?.overhead === 107, 'the relayed pair quotes Relay 107');
      check(moved.route.retired === 1, `the route evidence was retired once (${moved.route.retired})`);
      check(moved.route.older === 'not accountable', `the old route's accounting answers ${moved.route.older}`);
      check(moved.route.current === 107, `the refreshed accounting answers ${moved.route.current}`);
    } else {
      // What libnice 0.1.21 does as the controlled agent: once the page
      // nominated a pair it prunes the checks still pending, the relay to
      // relay pair's among them (so its TURN permission towards the page's
      // relay is never made and the page never finds that pair working), and
      // when the selected pair's consent runs out it fails the component
      // rather than move; a nomination of a pair of lower priority than the
      // selected one (after a direct pair, every relayed one) would not be
      // taken either.
      console.log(`the host's connection failed ${after} s into the cut without another pair`);
      check(moved.closed === 'peer connection failed/closed', `the carrier closed with ${JSON.stringify(moved.closed)}`);
      check(!seen.some((l) => l.route?.identity >= 2), 'the route identity never moved without a new pair');
    }
  },
  {
    beforeClose: async () => {
      if (peer) await endPeer(peer, { check, name: 'dc_carrier_peer', graceMs: 15000 });
    },
    afterClose: async () => {
      await endRelay(relay);
      await turn.stop();
    },
  },
);
