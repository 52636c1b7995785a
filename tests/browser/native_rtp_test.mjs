// The native RTP video path end to end: tavric-app with GoogCC and native
// source admission on serves its scripted display; headless Chromium opens
// the viewer's "webrtc?native&stats" page, signs in, and its offer (a
// receive-only video transceiver beside the data channels) is posted to
// "webrtc/offer?native". The answer sends the host's H.264 with RTX and the
// transport-wide sequence; the page plays the track in a <video>, its
// inbound video decodes frames (framesDecoded rising) with no packet lost
// on loopback. The controller's padding probes go out as RTX copies of
// retained originals; every one the send ledger booked is acknowledged in
// Chromium's transport-wide feedback, none reported lost, and the
// controller's rate-control rows name the throughput that feedback
// acknowledged. Leaving the page
// ends the session's root, as does a viewer
// gone as soon as it has its answer; the next viewer is served.
//
// With TAVRIC_NATIVE_GOOGCC_TIMING unset the congestion controller's run
// logs none of the rows that switch turns on: no release owner telemetry
// (probe request and steady padding windows, service witnesses), no timing
// windows, no recovery snapshots, no joined recovery timeline.
//
// Without TAVRIC_NATIVE_GOOGCC the same track is paced by the pump itself
// (locally paced): still decoded, still without loss. Once the stream has
// gone quiet (a still screen, or one that moves for its first 150 frames and
// then holds still) the page has decoded exactly the units the pump sent.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine.
//
//   node tests/browser/native_rtp_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchChromium, startHost } from './host.mjs';
import { NATIVE_CHROMIUM, decodes, openNativeViewer, until } from './native_page.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node native_rtp_test.mjs <tavric-app>');
  process.exit(2);
}

const ROOT_ENDED = 'Actor root ending before carrier close';
const PUMP_FINISHED = 'native RTP video pump finished';
const SENDER_ENDED_FIRST = /native GoogCC child ended .*child="controller" outcome="ok" error="none"/;
// What TAVRIC_NATIVE_GOOGCC_TIMING=1 adds to a native session's log.
const TIMING_ROWS = [
  'native probe request disposition window',
  'native steady padding admission window',
  'native GoogCC service witness',
  'native GoogCC timing window',
  'native recovery before pruning',
  'native joined recovery',
];
// Every word the native rate machine may answer with.
const RECOVERY_REASONS = [
  'congestion-backoff', 'stale-backoff', 'external-backoff', 'hold', 'app-limited', 'cooldown', 'startup-increase',
  'startup-sparse', 'probe-budget', 'probe-start', 'probe-group', 'probe-measuring', 'probe-confirmed',
  'probe-rollback', 'probe-inconclusive', 'insufficient-evidence',
];
const work = mkdtempSync(join(tmpdir(), 'tavric-native-rtp-'));
let browser;

before(async () => {
  browser = await launchChromium(NATIVE_CHROMIUM);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** The answer's section for `media` (its m= line to the next). */
function section(sdp, media) {
  const at = sdp.indexOf(`m=${media} `);
  if (at < 0) return '';
  const next = sdp.indexOf('\r\nm=', at);
  return sdp.slice(at, next < 0 ? undefined : next);
}

const controllerPaced = ['a native viewer gets the host H.264 on a real video track, decoded without loss; each way of leaving ends its root and the next viewer is served', async () => {
  const roots = { ended: 0, pumps: 0 };
  const host = await startHost(appPath, {
    work: mkdtempSync(join(work, 'case-')),
    settings: { page_port: 0 },
    // The timing switch unset, whatever the caller's environment says.
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1', TAVRIC_NATIVE_GOOGCC_TIMING: undefined },
    onLine: (line) => {
      if (line.includes(ROOT_ENDED)) roots.ended++;
      if (line.includes(PUMP_FINISHED)) roots.pumps++;
    },
  });
  const tail = () => (host.out + host.err).split('\n').slice(-120).join('\n');
  // What the host warned of at its start is the start's, not the sessions'.
  const startWarnings = host.warnings.length;
  try {
    const first = await openNativeViewer(browser, host);
    const { response, answer, tab } = first;
    assert.equal(new URL(response.url()).search, '?native');
    assert.equal(response.status(), 200, `${answer}\n${tail()}`);
    const video = section(answer, 'video');
    assert.match(video, /a=sendonly/, video);
    assert.match(video, / H264\/90000/, video);
    assert.match(video, / rtx\/90000/, video);
    assert.match(video, /transport-cc/, video);
    assert.match(video, /draft-holmer-rmcat-transport-wide-cc-extensions-01/, video);

    const early = await decodes(first, 30, tail);
    // The controller's padding probes are RTX copies of retained originals,
    // each booked in the send ledger under its transport-wide number: a
    // summary row comes where every padding packet booked so far is
    // acknowledged in Chromium's transport-wide feedback.
    const fillerOf = (line) => ({
      written: Number(/filler_written="?(\d+)/.exec(line)?.[1] ?? -1),
      acked: Number(/filler_acked="?(\d+)/.exec(line)?.[1] ?? -1),
      lost: Number(/filler_lost="?(\d+)/.exec(line)?.[1] ?? -1),
    });
    await until(
      async () =>
        (host.out + host.err)
          .split('\n')
          .filter((l) => l.includes('native GoogCC owner summary'))
          .map(fillerOf)
          .some((f) => f.written > 0 && f.acked === f.written),
      'a summary row with every padding packet the ledger booked acknowledged',
    );
    await until(async () => (await tab.evaluate(() => window.TavricNative.framesDecoded)) > early.framesDecoded + 30, 'frames still rising');
    const figures = await tab.evaluate(() => window.TavricNative);
    console.log(`native figures: ${JSON.stringify(figures)}`);
    assert.equal(figures.packetsLost, 0, 'no packet lost on loopback');
    assert.ok((await tab.textContent('#native-stats')).includes('framesDecoded'), 'the ?stats panel shows the counts');
    assert.deepEqual(first.errors, [], 'no page error');
    assert.match(host.out + host.err, /native GoogCC admitted owner active/, 'the root activated the native path');
    assert.match(host.out + host.err, /ICE selected pair changed/, 'the selected pair was told to the negotiation');
    assert.match(host.out + host.err, /native RTP path overhead.*transport_bytes="?\d+/, "the send book priced the viewer's route");

    await first.context.close();
    await until(async () => roots.ended >= 1, 'the session root ended');
    // The owner's final summary is written when the native root is dropped,
    // which may come after the session root's ending line.
    await until(async () => /native GoogCC owner summary.*final_row=true/.test(host.out + host.err), 'the final owner summary');
    // The root's end closes the session's byte ledger, an ordinary close.
    await until(async () => /native source work closed.*reason="?explicit-or-lifecycle/.test(host.out + host.err), 'the session ledger closed with its root');
    const native = (host.out + host.err).split('\n').filter((l) => /native (GoogCC|root|sender|congestion|rate)|googcc/i.test(l));
    console.log(native.slice(0, 40).join('\n'));
    // Chromium's transport-wide feedback reached the controller and matched
    // what was sent; the session's final summary has no write pending, and
    // the coordinator's inbox stayed far from its 64 slots.
    const summaries = native.filter((l) => l.includes('native GoogCC owner summary'));
    const accepted = Math.max(...summaries.map((l) => Number(/accepted_reports=(\d+)/.exec(l)?.[1] ?? 0)));
    assert.ok(accepted > 0, `the controller accepted transport-wide feedback: ${summaries.at(-1)}`);
    // Its throughput estimator measured what that feedback acknowledged: a
    // rate-control row (one a second, without the timing switch) names it.
    const rateRows = native.filter((l) => l.includes('native GoogCC rate control'));
    assert.ok(rateRows.some((l) => /acked_bps="?\d+/.test(l)), `a measured acknowledged rate: ${rateRows.at(-1)}`);
    const last = summaries.find((l) => l.includes('final_row=true')) ?? '';
    assert.match(last, /pending_writes=0/, `no write pending at the end: ${last}`);
    // The ledger is let go with the session, so its figures are read from
    // the rows before the final one.
    const booked = summaries.filter((l) => !l.includes('final_row=true')).map(fillerOf);
    const filler = booked.findLast((f) => f.written > 0) ?? { written: 0, acked: 0 };
    for (const f of booked) assert.ok(f.lost === 0 && f.acked <= f.written, `padding on loopback: ${JSON.stringify(f)}`);
    const probes = {
      complete: Number(/probes_complete=(\d+)/.exec(last)?.[1] ?? 0),
      aborted: Number(/probes_aborted=(\d+)/.exec(last)?.[1] ?? 0),
    };
    assert.ok(probes.complete + probes.aborted > 0, `the controller ran probes: ${last}`);
    console.log(`padding written ${filler.written}, acknowledged ${filler.acked}; probes complete ${probes.complete}, aborted ${probes.aborted}`);
    const highWater = Number(/inbox_high_water=(\d+)/.exec(last)?.[1] ?? 64);
    assert.ok(highWater < 64, `the coordinator's inbox high-water mark: ${highWater}`);
    console.log(`accepted feedback reports ${accepted}, inbox high-water mark ${highWater}`);

    // A viewer gone as soon as it has its answer: its root ends too.
    const gone = await openNativeViewer(browser, host);
    assert.equal(gone.response.status(), 200, gone.answer);
    await gone.context.close();
    await until(async () => roots.ended >= 2, 'the root of a viewer gone at its answer ended');

    // The next viewer is served: a session of its own, its frames decoded.
    const next = await openNativeViewer(browser, host);
    assert.equal(next.response.status(), 200, next.answer);
    await decodes(next, 30, tail);
    assert.deepEqual(next.errors, [], 'no page error on the next viewer');
    await next.context.close();
    await until(async () => roots.ended >= 3, 'the next viewer\'s root ended');
    // Two viewers watched (the one gone at its answer may have had no pump);
    // a tab closed is an ordinary end: once their pumps are done, nothing of
    // the three sessions was a warning or an error.
    await until(async () => roots.pumps >= 2, 'the pumps of the viewers that watched finished');
    // The sender's root still says its sender ended first when the close
    // stops the sender before the RTCP controller has ended: that order is
    // the root's own, judged by its tests, and left out here.
    const warned = host.warnings.slice(startWarnings).filter((l) => !SENDER_ENDED_FIRST.test(l));
    assert.deepEqual(warned, [], 'the host warned over viewers closing their tabs');
    assert.doesNotMatch(host.out + host.err, /native sender already selected/, 'each session selects its own sender');
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
    // Three sessions paced by the controller, their owners dropped: with the
    // timing switch unset not one of its rows.
    const timing = (host.out + host.err).split('\n').filter((l) => TIMING_ROWS.some((t) => l.includes(t)));
    assert.deepEqual(timing, [], 'no timing rows without TAVRIC_NATIVE_GOOGCC_TIMING');
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
}];

const locallyPaced = ['without the congestion controller the pump paces the native track itself: decoded without loss', async () => {
  const host = await startHost(appPath, {
    work: mkdtempSync(join(work, 'case-')),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' },
  });
  const tail = () => (host.out + host.err).split('\n').slice(-120).join('\n');
  try {
    const viewer = await openNativeViewer(browser, host);
    assert.equal(viewer.response.status(), 200, `${viewer.answer}\n${tail()}`);
    assert.match(section(viewer.answer, 'video'), / H264\/90000/);
    const early = await decodes(viewer, 30, tail);
    await until(
      async () => (await viewer.tab.evaluate(() => window.TavricNative.framesDecoded)) > early.framesDecoded + 30,
      'frames still rising',
    );
    const figures = await viewer.tab.evaluate(() => window.TavricNative);
    console.log(`locally paced figures: ${JSON.stringify(figures)}`);
    assert.equal(figures.packetsLost, 0, 'no packet lost on loopback');
    assert.deepEqual(viewer.errors, [], 'no page error');
    const out = host.out + host.err;
    assert.doesNotMatch(out, /native GoogCC admitted owner active/, 'no congestion controller took the track');
    assert.match(out, /native RTP video pump \(paced\)/, 'the pump paced the units itself');
    assert.doesNotMatch(out, /native RTP pump error/, 'the pump did not fail');
    // The session's own rate machine runs on Chromium's transport-wide
    // feedback matched in the send ledger: its evaluations saw the packets.
    assert.match(out, /native RTP: TWCC feedback flowing/, 'the controller heard transport-wide feedback');
    const evaluations = [...out.matchAll(/gcc correlated target_kbps=(\d+) state="([a-z-]+)" received=(\d+) lost=(\d+)/g)];
    assert.ok(evaluations.some((m) => Number(m[3]) > 0), `an evaluation with delivery evidence: ${evaluations.slice(0, 3).map((m) => m[0])}`);
    console.log(`rate machine evaluations ${evaluations.length}, states ${[...new Set(evaluations.map((m) => m[2]))].join(' ')}`);
    for (const m of evaluations) assert.ok(RECOVERY_REASONS.includes(m[2]), m[0]);
    await viewer.context.close();
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
}];

/** The replay records in the host's output, parsed, in the order they were logged. */
function replayRecords(out) {
  const records = [];
  for (const m of out.matchAll(/native replay record native_replay="((?:[^"\\]|\\.)*)"/g)) {
    records.push(JSON.parse(JSON.parse(`"${m[1]}"`)));
  }
  return records;
}

// With TAVRIC_NATIVE_REPLAY_DIAG set (empty counts: any value turns it on)
// the native session's send ledger logs its replay: "begin" first (serial 1,
// the clock it stamps with, the process id and the wall clock), then every
// write entering the ledger ("send"), its completion ("write-complete") and
// each transport-wide feedback packet as it came ("feedback", the packet
// decoded and in hex), keys in byte order, serials one after another; when
// the viewer leaves, the session's ledger goes and its log ends with
// "session-drop".
const replayLog = ['with the replay switch set a native session logs its sends, their completions and the feedback, and ends its log when the viewer leaves', async () => {
  const host = await startHost(appPath, {
    work: mkdtempSync(join(work, 'case-')),
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_GOOGCC: '1',
      TAVRIC_NATIVE_SOURCE_ADMISSION: '1',
      TAVRIC_SCRIPTED_DISPLAY_STILL: '1',
      TAVRIC_NATIVE_REPLAY_DIAG: '',
    },
  });
  const tail = () => (host.out + host.err).split('\n').slice(-60).join('\n');
  try {
    const viewer = await openNativeViewer(browser, host);
    assert.equal(viewer.response.status(), 200, `${viewer.answer}\n${tail()}`);
    await decodes(viewer, 1, tail);
    await until(
      async () => replayRecords(host.out + host.err).some((r) => r.event === 'feedback'),
      'feedback in the replay log',
    );
    await viewer.context.close();
    await until(
      async () => replayRecords(host.out + host.err).some((r) => r.event === 'end'),
      "the replay log's end once the viewer left",
    );
    const records = replayRecords(host.out + host.err);
    const session = records[0].session;
    const own = records.filter((r) => r.session === session);
    const events = new Set(own.map((r) => r.event));
    console.log(`replay records: ${own.length} of session ${session}, events ${[...events].join(' ')}`);
    for (const r of own) {
      assert.deepEqual(Object.keys(r), ['data', 'event', 'serial', 'session', 'us'], JSON.stringify(r));
      const keys = Object.keys(r.data);
      assert.deepEqual(keys, [...keys].sort(), `data keys in byte order: ${JSON.stringify(r)}`);
    }
    assert.deepEqual(own.map((r) => r.serial), own.map((_, i) => i + 1), 'serials one after another from 1');
    const [begin] = own;
    assert.equal(begin.event, 'begin');
    assert.equal(begin.data.clock, 'controller monotonic; write entry is not network departure');
    assert.equal(begin.data.pid, host.child.pid);
    assert.ok(begin.data.wall_us > 0);
    const sends = own.filter((r) => r.event === 'send');
    assert.ok(sends.some((r) => r.data.class === 'Original' && r.data.network_bytes > 0), 'originals were sent');
    const completions = own.filter((r) => r.event === 'write-complete');
    assert.ok(
      completions.some((r) => r.data.error === null && r.data.written > r.data.rtp_bytes && r.data.network_bytes > r.data.written),
      'written writes carry their SRTP and transport overhead',
    );
    const feedback = own.filter((r) => r.event === 'feedback');
    assert.ok(
      feedback.every((r) => r.data.decoded.startsWith('TransportFeedback {') && /^[0-9a-f]+$/.test(r.data.rtcp_hex)),
      JSON.stringify(feedback[0]),
    );
    const end = own.at(-1);
    assert.equal(end.event, 'end', JSON.stringify(end));
    assert.equal(end.data.reason, 'session-drop');
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
    assert.equal(replayRecords(host.out + host.err).filter((r) => r.session === session).length, own.length, 'nothing after the end');
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
}];

// The presentation receipts end to end: the session's control task offers
// the capability first, the real page proves the binding (the host answers
// "native_present_bound"), reports the RTP timestamp of each picture it
// presents, and the host's ledger (fed by the pump with every unit it wrote
// whole) settles them: the reported timestamps are the pump's own.
const presentationReceipts = ['a native viewer proves the presentation binding and the host settles the timestamps it reports presenting', async () => {
  const host = await startHost(appPath, {
    work: mkdtempSync(join(work, 'case-')),
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_SOURCE_ADMISSION: '1' },
  });
  const tail = () => (host.out + host.err).split('\n').slice(-120).join('\n');
  try {
    const viewer = await openNativeViewer(browser, host);
    assert.equal(viewer.response.status(), 200, `${viewer.answer}\n${tail()}`);
    await decodes(viewer, 30, tail);
    let tally;
    try {
      await until(async () => {
        tally = (await viewer.tab.evaluate(() => window.TavricNative)).presentation;
        return (tally.results.settled ?? 0) >= 5;
      }, 'five presented pictures settled by the host');
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(tally)}\n${tail()}`);
    }
    console.log(`presentation receipts: ${JSON.stringify(tally)}`);
    assert.equal(tally.host.native_present_cap, 1, 'one capability, offered first');
    assert.ok(tally.host.native_present_bound >= 1, 'the host confirmed the binding');
    assert.ok(tally.reports >= tally.results.settled, 'every settled result answers a report');
    assert.equal(tally.results['stale-au'] ?? 0, 0, 'no report named a picture the ledger no longer holds');
    assert.deepEqual(viewer.errors, [], 'no page error');
    await viewer.context.close();
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
  }
}];

/**
 * The page's decoded count once it has settled (the same over some three
 * seconds, three of the page's readings), then the host stopped and the
 * pump's own tally read from its "finished" line.
 */
async function settledAgainstPump(host, viewer, tail) {
  await decodes(viewer, 1, tail);
  let settled;
  let seen = [];
  await until(async () => {
    seen = [...seen, await viewer.tab.evaluate(() => window.TavricNative.framesDecoded)].slice(-16);
    settled = seen.at(-1);
    return seen.length >= 16 && seen.every((n) => n === settled);
  }, 'the decoded count settles');
  host.child.kill('SIGINT');
  assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  const ends = [...(host.out + host.err).matchAll(/native RTP video pump finished sent=(\d+)/g)];
  assert.equal(ends.length, 1, `one pump, one count: ${tail()}`);
  const figures = await viewer.tab.evaluate(() => window.TavricNative);
  return { sent: Number(ends[0][1]), decoded: settled, figures };
}

// A still screen sends a few units and then nothing: once the page's count
// has settled, every unit the pump wrote has arrived whole and is decoded (or
// counted by the browser as a picture it dropped), no more and no fewer,
// and nothing was lost. (While the picture moves the two counts cannot be
// read at one instant: the page reads its receiver once a second and stops
// reading when the session closes.)
//
// The second case moves the picture for its first 150 frames (five seconds
// at the scripted 30 a second) and then holds it still, so a moving stream's
// every unit is counted on both sides once it has gone quiet; the third
// moves it the same way with the congestion controller pacing the track.
// The still screen's idle refresh (an unchanged delta every 2 s, so the
// page's count would never settle) is off in these rows; its own test is
// native_idle_refresh_test.mjs.
const unitCounts = [
  { name: 'on a still screen', env: { TAVRIC_SCRIPTED_DISPLAY_STILL: '1' }, least: 1 },
  { name: 'on a screen that moves for 150 frames and then holds still', env: { TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: '150' }, least: 60 },
  {
    name: 'paced by the congestion controller, on a screen that moves for 150 frames and then holds still',
    env: { TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: '150' },
    least: 60,
  },
].map(({ name, env, least }) => [
  `${name} every unit the pump sent is decoded`,
  async () => {
    const host = await startHost(appPath, {
      work: mkdtempSync(join(work, 'case-')),
      settings: { page_port: 0 },
      env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_SOURCE_ADMISSION: '1', TAVRIC_NATIVE_IDLE_REFRESH: '0', ...env },
    });
    const tail = () => (host.out + host.err).split('\n').slice(-120).join('\n');
    try {
      const viewer = await openNativeViewer(browser, host);
      assert.equal(viewer.response.status(), 200, `${viewer.answer}\n${tail()}`);
      const { sent, decoded, figures } = await settledAgainstPump(host, viewer, tail);
      console.log(
        `${name}: units sent ${sent}, frames received ${figures.framesReceived}, decoded ${decoded}, ` +
          `dropped by the browser ${figures.framesDropped}, packets lost ${figures.packetsLost}`,
      );
      assert.ok(sent >= least, `the pump sent ${sent} units, fewer than ${least}`);
      // Every unit the pump wrote reaches the page whole and is decoded, unless the browser itself lets a whole
      // picture go undecoded (its decoder behind on a loaded machine), which it counts as dropped.
      assert.equal(figures.framesReceived, sent, 'every unit the pump sent arrived whole (framesReceived)');
      assert.equal(decoded + figures.framesDropped, sent, 'framesDecoded, with the browser\'s own drops, equals the units sent');
      assert.equal(figures.packetsLost, 0, 'no packet lost on loopback');
      assert.deepEqual(viewer.errors, [], 'no page error');
      await viewer.context.close();
    } finally {
      if (host.child.exitCode === null) host.child.kill('SIGINT');
      await host.exited;
    }
  },
]);

// The cases run in two lanes side by side, each on a host of its own in a folder of its own: those that move the
// picture at the congestion controller's pace or count a moving stream's units one after another, and the lighter
// ones beside the first.
describe('the native RTP video path', { concurrency: 2 }, () => {
  describe('the controller-paced sessions and the moving screen\'s counts', () => {
    for (const row of [controllerPaced, ...unitCounts.slice(1)]) test(...row);
  });
  describe('the locally paced, replay, presentation and still-screen sessions', () => {
    for (const row of [locallyPaced, replayLog, presentationReceipts, unitCounts[0]]) test(...row);
  });
});
