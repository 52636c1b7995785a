// NACK repair on the native RTP video path, through the seeded lossy UDP
// relay: tavric-app with GoogCC on serves its scripted display, headless
// Chromium opens "webrtc?native", and the offer and answer are rewritten on
// their way (the page's candidates become the relay's B end, the host's its
// A end) so every datagram crosses the relay. The relay impairs RTP only
// (--affect rtp: SRTP leaves the RTP header in the clear; RTCP is spared),
// so the viewer's NACKs reach the host and the host's RTX repairs (on the
// RTX SSRC and payload type of the answer) meet the same loss. Chromium's
// own counters must show NACKs sent and retransmissions received, at most
// about one picture-loss request a minute, and the host must log what it
// judged ("native nack rx") and repaired. No number NACKed while the page
// watched may be one the host's repair history never held (judged "miss"
// with no written age): every number the pump spends goes out as a packet
// it keeps.
//
// With --relay-args "... --drop-tail 5:2" the relay drops the last two
// packets of every fifth multi-packet unit; those are NACKed and repaired
// too, without a picture-loss request for each. The relay lists each tail it
// dropped (its numbers, the packet that then showed the loss: a key's tail pad
// or the next unit, and the RTX resends of its timestamp), and each must be
// shown by the very next number, every number of it NACKed after that (the
// host's "native nack rx", judged "resend") and as many resends after the
// NACKs as it asked for; a number needs no NACK when an RTX copy of its
// frame passed before the next number (the controller's padding and probes
// copy the original just written), as many as such copies went. A tail whose next unit is a key (the relay saw that unit
// end with a key's tail pad) is the exception: a key's first packet moves
// the NACK floor to it (what was lost before a key is not worth a repair),
// so NACKs arriving after it for the unit before are dropped unanswered, and
// the viewer, decoding from the key, asks for nothing more. A pump that fell
// behind skips to a retained key, which is how a key comes right after.
//
// Every NACK the host takes in names the answer's video SSRC as its media
// source (the generic NACK's media SSRC field), never the RTX one, and the
// viewer's own SSRC as its sender.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine. The relay's ends sit on this
// machine's first IPv4 address (the test is skipped without one). Its
// namespace-free sockets still make it one of the network tests: run it
// under flock /tmp/tavric-net.lock.
//
//   node tests/browser/native_rtp_repair_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S]
//        [--relay-args "ARGS"] [--watch-ms MS] [--host-log FILE]
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { endRelay, machineAddress, relayCandidate, startRelay, withCandidate } from './webrtc_peer.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node native_rtp_repair_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--relay-args "ARGS"] [--watch-ms MS]');
  process.exit(2);
}
if (!existsSync(appPath)) {
  // Fail at once: a host that cannot start would otherwise leave the relay running until the test times out.
  console.error(`no tavric-app at ${appPath}: build it first`);
  process.exit(1);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 5));
const RELAY_ARGS = opt('--relay-args', '--affect rtp --loss 0.02').split(' ').filter((x) => x);
const WATCH_MS = Number(opt('--watch-ms', 120_000));
const HOST_LOG = opt('--host-log', undefined);
const DROP_TAIL = RELAY_ARGS.includes('--drop-tail');
const DROP_TAIL_ONLY = DROP_TAIL && !RELAY_ARGS.includes('--loss');
// A tail dropped this close to the end of the watch may not be NACKed before the page closes.
const TAIL_SETTLE_MS = 1000;
const ROOT_ENDED = 'Actor root ending before carrier close';

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-repair-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Keeps every peer connection the page makes, so the test can read the
// receiver's own counters.
function keepConnections() {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
}

/** The video SSRC and its RTX SSRC the host's answer announces. */
function answerSsrcs(sdp) {
  const fid = /a=ssrc-group:FID (\d+) (\d+)/.exec(sdp);
  return fid ? { video: Number(fid[1]), rtx: Number(fid[2]) } : null;
}

/** A host log line's time stamp ("2027-01-01T07:06:13.978916Z ..."), in wall-clock milliseconds. */
function lineTime(line) {
  const at = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{1,6})Z/.exec(line);
  return at ? Date.parse(`${at[1]}Z`) + Number(at[2].padEnd(6, '0')) / 1000 : null;
}

/**
 * Each tail the relay dropped from the video stream (up to `until`) against
 * the host's judged NACKs: what the failures are, and how many tails a key's
 * pad showed.
 */
function tailFaults(tails, nacks, video, until) {
  const faults = [];
  let padded = 0;
  let judged = 0;
  let superseded = 0;
  for (const tail of tails) {
    if (tail.ssrc !== video || tail.at > until) continue;
    judged++;
    const what = `tail ${tail.seqs} (timestamp ${tail.timestamp})`;
    const shown = tail.revealed;
    if (!shown || shown.seq !== (tail.seqs.at(-1) + 1) % 65536) {
      faults.push(`${what}: not shown by the next number: ${JSON.stringify(shown)}`);
      continue;
    }
    if (shown.key) {
      superseded++;
      continue;
    }
    if (shown.pad) padded++;
    let lastNack = shown.at;
    const unasked = [];
    for (const seq of tail.seqs) {
      const nack = nacks.find((n) => n.seq === seq && n.at >= shown.at && n.at <= shown.at + 5000);
      if (!nack) unasked.push(seq);
      else if (nack.decision !== 'resend') faults.push(`${what}: ${seq} judged ${nack.decision}`);
      else lastNack = Math.max(lastNack, nack.at);
    }
    // The controller's padding and probes are RTX copies of the original
    // just written: one that went out before the next number showed the
    // loss gave the viewer that packet back before it could miss it, so it
    // asks for no more than the early copies leave out.
    const early = tail.resent_at.filter((at) => at < shown.at).length;
    for (const seq of unasked.slice(early)) {
      faults.push(`${what}: ${seq} not NACKed after ${shown.pad ? 'its pad' : 'the next unit'}`);
    }
    const resent = tail.resent_at.filter((at) => at >= lastNack).length;
    const asked = tail.seqs.length - unasked.length;
    if (resent < asked) faults.push(`${what}: ${resent} resends after its NACKs`);
  }
  return { faults, padded, judged, superseded };
}

/** The inbound video's counters of the page's newest connection. */
function inbound(tab) {
  return tab.evaluate(async () => {
    const pc = window.__pcs?.at(-1);
    if (!pc) return null;
    let found = null;
    (await pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      found = {
        framesDecoded: s.framesDecoded ?? 0,
        packetsReceived: s.packetsReceived ?? 0,
        packetsLost: s.packetsLost ?? 0,
        nackCount: s.nackCount ?? 0,
        pliCount: s.pliCount ?? 0,
        firCount: s.firCount ?? 0,
        retransmittedPacketsReceived: s.retransmittedPacketsReceived ?? 0,
        retransmittedBytesReceived: s.retransmittedBytesReceived ?? 0,
        freezeCount: s.freezeCount ?? 0,
        totalFreezesDuration: s.totalFreezesDuration ?? 0,
      };
    });
    return found;
  });
}

test('a native viewer behind RTP loss NACKs what it lost and gets it back as RTX, with at most about one key request a minute', async () => {
  const relay = startRelay(relayPath, ['--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), ...RELAY_ARGS]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)} ${RELAY_ARGS.join(' ')} --seed ${SEED}`);
  let ended = 0;
  const judged = { resend: 0, miss: 0, stale: 0 };
  const nacks = []; // {seq, decision, age, at}: each "native nack rx", at its line's time (age -1: never held)
  const withheld = []; // each "native RTP unit withheld" line
  const arrivals = []; // {media, sender}: each "native nack arrival"
  let ssrcs = null;
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    // Each NACK the host takes in is a debug line of the signaling target (at info only a summary a second).
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_GOOGCC: '1',
      TAVRIC_NATIVE_SOURCE_ADMISSION: '1',
      TAVRIC_LOG: 'info,tavric_host::signaling=debug',
    },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) ended++;
      const rx = /native nack rx seq=(\d+) age_ms=(-?[\d.]+) .*decision="?(\w+)/.exec(line);
      if (rx && rx[3] in judged) judged[rx[3]]++;
      if (rx) nacks.push({ seq: Number(rx[1]), age: Number(rx[2]), decision: rx[3], at: lineTime(line) });
      if (line.includes('native RTP unit withheld')) withheld.push(line);
      const arrival = /native nack arrival media_ssrc=(\d+) .*sender_ssrc=(\d+)/.exec(line);
      if (arrival) arrivals.push({ media: Number(arrival[1]), sender: Number(arrival[2]) });
    },
  });
  const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-80).join('\n');
  let counts;
  let watchEnd;
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(keepConnections);
    await tab.route('**/webrtc/offer*', async (route) => {
      const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
      const response = await route.fetch({ postData: offer });
      const body = await response.text();
      const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
      if (response.status() === 200) ssrcs = answerSsrcs(body);
      await route.fulfill({ response, body: answer });
    });
    await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    const start = Date.now();
    let figures = null;
    while (Date.now() - start < WATCH_MS) {
      await tab.waitForTimeout(5000);
      figures = await inbound(tab);
      console.log(`${Math.round((Date.now() - start) / 1000)} s: ${JSON.stringify(figures)} host judged ${JSON.stringify(judged)}`);
    }
    watchEnd = Date.now();
    assert.ok(figures && figures.framesDecoded > 0, `frames decoded through the relay: ${JSON.stringify(figures)}\n${tail()}`);
    assert.ok(figures.nackCount > 0, `the viewer sent NACKs: ${JSON.stringify(figures)}\n${tail()}`);
    assert.ok(judged.resend > 0, `the host judged NACKs worth repairing: ${JSON.stringify(judged)}\n${tail()}`);
    assert.ok(figures.retransmittedPacketsReceived > 0, `the viewer received retransmissions: ${JSON.stringify(figures)}\n${tail()}`);
    const minutes = WATCH_MS / 60_000;
    assert.ok(figures.pliCount <= Math.ceil(minutes) + 1, `picture-loss requests: ${figures.pliCount} in ${minutes} min`);
    // Lost tails alone (no random loss): a key's tail pad, or the next
    // unit, shows each one, and its repair needs no picture-loss request.
    if (DROP_TAIL_ONLY) assert.equal(figures.pliCount, 0, `picture-loss requests with tails dropped: ${JSON.stringify(figures)}`);
    assert.deepEqual(errors, [], 'no page error');
    await context.close();
    const end = Date.now() + HUNG.timeout;
    while (ended < 1 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.ok(ended >= 1, 'the session root ended');
  } finally {
    host.child.kill('SIGINT');
    counts = await endRelay(relay, { ends });
    if (HOST_LOG) writeFileSync(HOST_LOG, host.out + host.err);
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, tail());
  const dropped = (d) => d.lost + (d.tail_dropped ?? 0);
  assert.ok(dropped(counts.a_to_b) + dropped(counts.b_to_a) > 0, 'the relay lost RTP');
  // The NACKs' media source is the host's video stream, their sender the viewer.
  assert.ok(ssrcs, 'the answer announces a video SSRC and its RTX SSRC');
  assert.ok(arrivals.length > 0, 'the host logged the NACKs it took in');
  const strays = arrivals.filter((a) => a.media !== ssrcs.video || [ssrcs.video, ssrcs.rtx].includes(a.sender));
  assert.deepEqual(strays, [], `NACKs name the video SSRC ${ssrcs.video} (RTX ${ssrcs.rtx}) as their media source`);
  // Every number NACKed while the page watched is one the host wrote and
  // kept: a "miss" with no written age is a number the repair history never
  // held (a number spent without a packet, or history lost), which no NACK
  // can get back and which ends in a picture-loss request.
  const unheld = nacks.filter((n) => n.decision === 'miss' && n.age < 0 && n.at <= watchEnd);
  // The host's lines from the second before the first such NACK: the write
  // that spent its number is among them.
  const before = (at) =>
    (host.out + host.err)
      .split('\n')
      .filter((l) => !l.includes('link_tick') && lineTime(l) >= at - 1000 && lineTime(l) <= at)
      .slice(-150)
      .join('\n');
  assert.deepEqual(
    unheld,
    [],
    `NACKed numbers the repair history never held (units withheld: ${withheld.join('\n')})\n` +
      (unheld.length ? before(unheld[0].at) : ''),
  );
  if (!DROP_TAIL) return;
  const tails = [...counts.a_to_b.tails_dropped, ...counts.b_to_a.tails_dropped];
  const settled = watchEnd - TAIL_SETTLE_MS;
  const { faults, padded, judged: tailsJudged, superseded } = tailFaults(tails, nacks, ssrcs.video, settled);
  console.log(
    `tails dropped: ${tails.length}, judged ${tailsJudged}, shown by a key's pad ${padded}, replaced by a key ${superseded}`,
  );
  assert.ok(tailsJudged > 0, `the relay dropped tails of the video stream: ${JSON.stringify(tails.slice(0, 3))}`);
  assert.ok(superseded < tailsJudged / 2, `most tails are repaired, not replaced by a key: ${superseded} of ${tailsJudged}`);
  assert.deepEqual(faults, [], 'each dropped tail is shown by the next number, NACKed after it and resent after that');
});
