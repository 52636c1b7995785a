// python3-aiortc as a viewer of the native RTP video path, through the
// seeded lossy UDP relay: tavric-app serves its scripted display without a
// congestion controller (aiortc sends no transport-wide feedback, so its
// receiver reports and NACKs are what the host's controller has to go by),
// the aiortc viewer (host/sessions/signaling/testing/aiortc_host_viewer.py
// --native) posts its offer to "webrtc/offer?native", and both candidate
// lists are rewritten so every datagram crosses the relay, which loses RTP
// only (RTCP is spared, so every request reaches the host).
//
// What the host must show: each NACK aiortc sent arrives as a "native nack
// arrival" line naming exactly the numbers aiortc asked for; the loss its
// receiver reports steps the fallback ladder down a rung; and its
// picture-loss requests reach the encoder at most once a second. A second
// case (2 % loss, a picture that moves and then holds still) shows aiortc
// ends up with every unit the pump sent.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is
// empty); the relay's ends sit on this machine's first IPv4 address (skipped
// without one). Run it under flock /tmp/tavric-net.lock, like the other
// relay tests.
//
//   node tests/browser/native_rtp_aiortc_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S]
//        [--relay-args "ARGS"] [--watch-s S] [--host-log FILE] [--still-relay-args "ARGS"]
//
// --relay-args replaces the first case's impairment; --still-relay-args adds
// to the second case's 2 % loss (--drop-tail 151:1 loses the last packet of
// the last moving unit, before the pause, to reproduce that loss at will).
// A failed count in the second case names the host's judgement of each NACK
// that was not a plain resend and of the last ones it judged.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';
import { HUNG, startHost } from './host.mjs';
import { endRelay, machineAddress, relayCandidate, startRelay } from './webrtc_peer.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node native_rtp_aiortc_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--relay-args "ARGS"] [--watch-s S]');
  process.exit(2);
}
if (!existsSync(appPath)) {
  console.error(`no tavric-app at ${appPath}: build it first`);
  process.exit(1);
}
if (spawnSync('/usr/bin/python3', ['-c', 'import aiortc'], { stdio: 'ignore' }).status !== 0) {
  console.log('skipped: no python3-aiortc');
  process.exit(77);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 11));
const RELAY_ARGS = opt('--relay-args', '--affect rtp --loss 0.08').split(' ').filter((x) => x);
const WATCH_S = Number(opt('--watch-s', 20));
const HOST_LOG = opt('--host-log', undefined);
const STILL_RELAY_ARGS = opt('--still-relay-args', '').split(' ').filter((x) => x);
const VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-aiortc-'));
after(() => rmSync(work, { recursive: true, force: true }));

/** The numbers of one "native nack arrival" line, or null for another line. */
function arrival(line) {
  if (!line.includes('native nack arrival')) return null;
  const osns = /osns="?([\d,]+)/.exec(line)?.[1];
  return osns ? osns.split(',').map(Number) : [];
}

// The two cases run side by side, each with a relay and a host of its own in a folder of its own.
describe('aiortc on the native RTP path', { concurrency: true }, () => {
  test('aiortc behind RTP loss: its NACKs reach the controller number for number, its loss steps the ladder down, its picture-loss requests give at most one key a second', async () => {
    const dir = mkdtempSync(join(work, 'case-'));
    const relay = startRelay(relayPath, ['--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), ...RELAY_ARGS]);
    const ends = await relay.next();
    console.log(`relay: ${JSON.stringify(ends)} ${RELAY_ARGS.join(' ')} --seed ${SEED}`);
    const arrivals = [];
    const forwardedPli = [];
    const steps = [];
    const host = await startHost(appPath, {
      work: dir,
      settings: { page_port: 0 },
      env: { TAVRIC_ICE_STUN: '', TAVRIC_LOG: 'info,tavric_host::signaling=debug' },
      onLine: (line) => {
        const numbers = arrival(line);
        if (numbers) arrivals.push(...numbers);
        if (line.includes('PLI received — resolving recovery request')) forwardedPli.push(Date.now());
        if (/native RTP: (loss|NACK flood) — stepping down a rung/.test(line)) steps.push(line);
      },
    });
    const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n');
    let seen;
    let counts;
    try {
      const { stdout } = await new Promise((resolve, reject) =>
        execFile(
          '/usr/bin/python3',
          [VIEWER, String(host.port), join(dir, 'session-password'), '10', '--native', String(WATCH_S),
            '--offer-candidate', relayCandidate(ends.b), '--answer-candidate', relayCandidate(ends.a)],
          { timeout: HUNG.timeout + WATCH_S * 1000, maxBuffer: 16 << 20 },
          (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${tail()}`)) : resolve({ stdout: out })),
        ),
      );
      seen = JSON.parse(stdout.trim().split('\n').at(-1));
    } finally {
      host.child.kill('SIGINT');
      await host.exited;
      if (HOST_LOG) writeFileSync(HOST_LOG, host.out + host.err);
      counts = await endRelay(relay, { ends });
    }
    const exit = await host.exited;
    const { frames, nacks, plis } = seen.video;
    console.log(`aiortc: ${frames} pictures, ${nacks.length} numbers NACKed (${new Set(nacks).size} distinct), ` +
      `${plis.length} picture-loss requests; host: ${arrivals.length} numbers arrived, ${forwardedPli.length} ` +
      `requests forwarded, ${steps.length} ladder steps`);
    assert.equal(seen.status, 200, JSON.stringify(seen));
    assert.ok(counts.a_to_b.lost + counts.b_to_a.lost > 0, 'the relay lost RTP');
    assert.ok(frames > 0, `pictures decoded through the relay\n${tail()}`);

    // Every number aiortc asked for arrived at the controller, and nothing it did not ask for: RTCP crosses the relay
    // untouched, so the two lists agree but for requests still in flight when the viewer closed.
    assert.ok(nacks.length > 0, 'aiortc NACKed what the relay lost');
    const asked = new Set(nacks);
    assert.deepEqual(arrivals.filter((n) => !asked.has(n)), [], 'the host names only numbers aiortc NACKed');
    const arrived = new Set(arrivals);
    const missing = [...asked].filter((n) => !arrived.has(n));
    assert.ok(missing.length <= asked.size * 0.02 + 5, `NACKed numbers that never arrived: ${missing.length} of ${asked.size}`);

    // Receiver reports past 5 % loss (or the NACKs' own flood) step the fallback ladder.
    assert.ok(steps.length > 0, `the ladder stepped down\n${tail()}`);

    // Picture loss: never two keys within a second, and never more keys than requests.
    assert.ok(forwardedPli.length <= plis.length, `${forwardedPli.length} forwarded of ${plis.length} sent`);
    for (let i = 1; i < forwardedPli.length; i++) {
      assert.ok(forwardedPli[i] - forwardedPli[i - 1] >= 900, `forwarded picture-loss requests ${forwardedPli[i] - forwardedPli[i - 1]} ms apart`);
    }
    assert.deepEqual(exit, { code: 0, signal: null }, tail());
  });

  // Its NACKs are answered: behind 2 % RTP loss, on a screen that moves for its
  // first 150 frames (five seconds at the scripted 30 a second) and then holds
  // still, aiortc has every unit the pump sent once the stream has gone quiet:
  // every lost original it asked for came back as RTX in time. Its count is the
  // pictures it decoded and the one its jitter buffer still holds, which hands
  // a picture on only once a packet of the next one arrives, so the last unit
  // before the pause waits there. RTX filler copies only recent originals:
  // aiortc throws its buffer away for a packet more than 100 numbers behind,
  // and would show an old picture again.
  //
  // One loss is not the pump's to repair: a number lost just before a key
  // (the scripted screen's cadence key) is below the floor the key's first
  // packet sets, so the host drops its NACK (it never reaches the repair
  // service's "native nack rx") and aiortc starts again at the key, one unit
  // short. Each such number may cost one unit, and only when its NACK came
  // within a second after a key was emitted.
  test('aiortc behind 2 % RTP loss has every unit the pump sent: its NACKs are answered', async () => {
    const dir = mkdtempSync(join(work, 'case-'));
    const relay = startRelay(relayPath, ['--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED),
      '--affect', 'rtp', '--loss', '0.02', ...STILL_RELAY_ARGS]);
    const ends = await relay.next();
    let keyAt = null; // when the host last logged a key emitted
    const firstNack = new Map(); // number: {at, keyAt} at its first arrival
    const answered = new Set(); // numbers the repair service decided on
    const judged = []; // the repair service's judgements, in order: {seq, age_ms, decision}
    const host = await startHost(appPath, {
      work: dir,
      settings: { page_port: 0 },
      // Each NACK's arrival is a debug line of the signaling target (at info only a summary a second).
      env: { TAVRIC_ICE_STUN: '', TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: '150', TAVRIC_LOG: 'info,tavric_host::signaling=debug' },
      onLine: (line) => {
        const now = Date.now();
        if (line.includes('VT: IDR emitted')) keyAt = now;
        for (const n of arrival(line) ?? []) if (!firstNack.has(n)) firstNack.set(n, { at: now, keyAt });
        const served = /native nack rx seq=(\d+)/.exec(line)?.[1];
        if (served) answered.add(Number(served));
        const judgement = /native nack rx seq=(\d+) age_ms=([-\d.]+) decision="?(\w+)/.exec(line);
        if (judgement) judged.push({ seq: Number(judgement[1]), age_ms: Number(judgement[2]), decision: judgement[3] });
      },
    });
    const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n');
    let seen;
    let counts;
    try {
      const { stdout } = await new Promise((resolve, reject) =>
        execFile(
          '/usr/bin/python3',
          [VIEWER, String(host.port), join(dir, 'session-password'), '10', '--native', '12',
            '--offer-candidate', relayCandidate(ends.b), '--answer-candidate', relayCandidate(ends.a)],
          { timeout: HUNG.timeout + 12_000, maxBuffer: 16 << 20 },
          (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${tail()}`)) : resolve({ stdout: out })),
        ),
      );
      seen = JSON.parse(stdout.trim().split('\n').at(-1));
    } finally {
      host.child.kill('SIGINT');
      await host.exited;
      if (HOST_LOG) writeFileSync(HOST_LOG, host.out + host.err);
      counts = await endRelay(relay, { ends });
    }
    const exit = await host.exited;
    const finished = [...(host.out + host.err).matchAll(/native RTP video pump finished sent=(\d+)/g)];
    assert.equal(seen.status, 200, JSON.stringify(seen));
    assert.equal(finished.length, 1, `one pump, one count\n${tail()}`);
    const sent = Number(finished[0][1]);
    const { frames, held, nacks, plis } = seen.video;
    console.log(`aiortc: ${frames} pictures decoded and ${JSON.stringify(held)} held of ${sent} units sent, ` +
      `${nacks.length} numbers NACKed, ${plis.length} picture-loss requests; relay lost ` +
      `${counts.a_to_b.lost + counts.b_to_a.lost}`);
    assert.ok(counts.a_to_b.lost + counts.b_to_a.lost > 0, 'the relay lost RTP');
    assert.ok(nacks.length > 0, 'aiortc NACKed what the relay lost');
    assert.ok(sent >= 60, `the pump sent ${sent} units`);
    // What the host made of the NACKs, for a count that comes out short.
    const judgements = () => `NACKs not resent: ${JSON.stringify(judged.filter((j) => j.decision !== 'resend'))}; ` +
      `last judged: ${JSON.stringify(judged.slice(-6))}; relay: ${JSON.stringify(counts.b_to_a)}`;
    assert.ok(held, `aiortc holds the last unit before the pause: ${JSON.stringify(seen.video)}\n${judgements()}`);
    const floored = [...firstNack].filter(([n]) => !answered.has(n));
    for (const [n, { at, keyAt: key }] of floored) {
      assert.ok(key !== null && at - key <= 1000, `NACK of ${n} went unanswered with no key just before it (${key === null ? 'none' : `${at - key} ms`})\n${tail()}`);
    }
    if (floored.length) console.log(`numbers lost just before a key, left to it: ${floored.map(([n]) => n).join(', ')}`);
    const short = sent - (frames + 1);
    assert.ok(short >= 0 && short <= floored.length,
      `aiortc's frame count, with the unit it holds, is the units sent but for those a key made moot: ${frames} + 1 of ${sent}, ${floored.length} left to a key\n${judgements()}\n${tail()}`);
    assert.deepEqual(exit, { code: 0, signal: null }, tail());
  });
});
