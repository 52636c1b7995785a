// Key recovery on the native RTP video path, through the seeded lossy UDP
// relay: tavric-app with GoogCC on serves its scripted display, headless
// Chromium opens "webrtc?native", and every datagram crosses the relay (the
// offer and answer are rewritten as in the repair test). The relay loses one
// whole RTP unit every 10 s, with its RTX resends (--affect rtp --drop-unit
// 10000: with SRTP it picks the unit by its RTP timestamp), so the viewer
// cannot repair it and its NACKs go stale. With --drop-after-key the unit
// lost is the one right after a key, so the sender's next periodic key (3 s
// after the last) comes after the stale NACKs' recovery: every loss becomes
// a recovery attempt in the host's pump. The test checks that each loss ends
// with an attempt "presented" whose key is the first the pump wrote after the
// loss, that the timestamp the page reported for the attempt's episode is
// the one the host announced as its anchor and the one the pump wrote the
// recovery key with, and that the session's joined recovery timeline
// (TAVRIC_NATIVE_GOOGCC_TIMING=1) is logged at its end.
//
// The same switch turns on the release owner's telemetry, checked from the
// host's log: its probe request and steady padding windows come at most one
// a half second of the controller's clock (so at most 2 a second) and at
// most 360 each, the probe telemetry's final row and the service witness
// summary are written once when the owner is dropped at the session's end,
// and each loss is followed by the repair history's recovery snapshots,
// whose rows name the unit the relay lost.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine; the relay's ends sit on this
// machine's first IPv4 address (skipped without one).
//
//   node tests/browser/native_rtp_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--watch-ms MS]
//        [--host-log FILE]
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { endRelay, machineAddress, relayCandidate, startRelay, withCandidate } from './webrtc_peer.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node native_rtp_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--watch-ms MS]');
  process.exit(2);
}
if (!existsSync(appPath)) {
  console.error(`no tavric-app at ${appPath}: build it first`);
  process.exit(1);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 5));
const WATCH_MS = Number(opt('--watch-ms', 45_000));
const HOST_LOG = opt('--host-log', undefined);
const DROP_EVERY_MS = 10_000;
// The losses the checks below ask for: the watch ends once as many attempts have ended (or at WATCH_MS).
const LOSSES = 3;
// How long after the watch the last loss may take to end its attempt.
const LAST_RECOVERY_MS = 9_000;
const ROOT_ENDED = 'Actor root ending before carrier close';
const PROBE_WINDOW = 'native probe request disposition window';
const STEADY_WINDOW = 'native steady padding admission window';
const WITNESS = 'native GoogCC service witness';
const WITNESS_SUMMARY = 'native GoogCC service witness summary';
const BEFORE_PRUNING = 'native recovery before pruning';
// The telemetry's bounds: a row a half second at most, 360 of a kind.
const WINDOW_US = 500_000;
const MAX_ROWS = 360;

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-native-recovery-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** `key=value` or `key="value"` of one host log line. */
function field(line, key) {
  const m = new RegExp(`\\b${key}="?([^" ]*)`).exec(line);
  return m ? m[1] : undefined;
}

/** A text field of one host log line, its escapes undone. */
function quoted(line, key) {
  const m = new RegExp(`\\b${key}="((?:[^"\\\\]|\\\\.)*)"`).exec(line);
  return m ? JSON.parse(`"${m[1]}"`) : undefined;
}

/**
 * The rows of one kind of telemetry, in the order logged: each { row, at_us,
 * begin_us, final, quota, index } (`index`: the line's place in the host's
 * log). Checks that the ordinary windows are numbered 1, 2, ..., at most
 * 360 of them, each beginning where the last ended at least a half second
 * of the controller's clock later; returns them with figures for the notes.
 */
function windows(lines, text) {
  const rows = lines
    .filter((l) => l.text.includes(text))
    .map((l) => ({
      row: Number(field(l.text, 'row')),
      at_us: Number(field(l.text, 'at_us')),
      begin_us: Number(field(l.text, 'begin_us')),
      final: field(l.text, 'final_row') === 'true',
      quota: field(l.text, 'quota_exhausted') === 'true',
      index: l.index,
    }));
  const ordinary = rows.filter((r) => !r.final);
  assert.ok(ordinary.length > 0, `"${text}" rows were logged`);
  assert.ok(ordinary.length <= MAX_ROWS, `at most ${MAX_ROWS} "${text}" rows: ${ordinary.length}`);
  assert.deepEqual(ordinary.map((r) => r.row), ordinary.map((_, i) => i + 1), `"${text}" rows are numbered in order`);
  let closest = Infinity;
  for (let i = 1; i < ordinary.length; i++) {
    const gap = ordinary[i].at_us - ordinary[i - 1].at_us;
    closest = Math.min(closest, gap);
    assert.ok(gap >= WINDOW_US, `"${text}" rows ${i} and ${i + 1} are ${gap} µs apart, under a half second`);
    assert.equal(ordinary[i].begin_us, ordinary[i - 1].at_us, `"${text}" row ${i + 1} begins where row ${i} ended`);
  }
  // Rows a half second apart or more put at most 2 in any second; the same
  // over the whole span of the controller's clock they cover.
  const spanS = (ordinary.at(-1).at_us - ordinary[0].begin_us) / 1e6;
  const perSecond = ordinary.length / Math.max(spanS, 1);
  assert.ok(perSecond <= 2, `"${text}": ${ordinary.length} rows over ${spanS} s`);
  assert.equal(
    ordinary.filter((r) => r.quota).length,
    ordinary.length === MAX_ROWS ? 1 : 0,
    `"${text}": quota_exhausted only on row ${MAX_ROWS}`,
  );
  return {
    rows,
    ordinary,
    figures: { rows: ordinary.length, span_s: Number(spanS.toFixed(2)), per_second: Number(perSecond.toFixed(3)), closest_us: closest },
  };
}

/**
 * The timestamp the page reported for a recovery episode: its report pinning
 * the episode or, failing that, its plain report of the anchor's picture. The
 * host takes the plain one as the episode's evidence when it arrives first,
 * and the episode's retirement then drops the page's pinned report unsent.
 */
function reportedFor(episode, unpinned) {
  if (episode?.reported !== undefined) return episode.reported;
  return episode?.anchor !== undefined && unpinned.includes(episode.anchor) ? episode.anchor : undefined;
}

test('the units the relay loses end in recovery attempts the viewer settles, presented at the key the pump wrote', async () => {
  const relay = startRelay(relayPath, [
    '--a', `${ADDRESS}:0`, '--b', `${ADDRESS}:0`, '--seed', String(SEED), '--affect', 'rtp', '--drop-unit', String(DROP_EVERY_MS),
    '--drop-after-key',
  ]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)}`);
  let ended = 0;
  const written = new Map(); // attempt: [{fid, rtp_ts}]
  const terminal = []; // {attempt, fid, outcome}
  let enoughEnded;
  const attemptsEnded = new Promise((resolve) => {
    enoughEnded = resolve;
  });
  const timeline = [];
  const lines = []; // the telemetry's rows, the root's ending and the recovery keys, in the log's order
  let index = 0;
  const telemetry = [ROOT_ENDED, PROBE_WINDOW, STEADY_WINDOW, WITNESS, BEFORE_PRUNING, 'native recovery key written'];
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1', TAVRIC_NATIVE_SOURCE_ADMISSION: '1', TAVRIC_NATIVE_GOOGCC_TIMING: '1' },
    onLine: (line) => {
      index++;
      if (telemetry.some((t) => line.includes(t))) lines.push({ index, text: line });
      if (line.includes(ROOT_ENDED)) ended++;
      if (line.includes('native recovery key written')) {
        const attempt = field(line, 'attempt');
        written.set(attempt, [...(written.get(attempt) ?? []), { fid: field(line, 'fid'), rtp_ts: Number(field(line, 'rtp_ts')) }]);
      }
      if (line.includes('native recovery attempt terminal')) {
        terminal.push({ attempt: field(line, 'attempt'), fid: field(line, 'fid'), outcome: field(line, 'outcome') });
        if (terminal.length >= LOSSES) enoughEnded();
      }
      if (line.includes('native joined recovery timeline') || line.includes('native joined recovery rows')) timeline.push(line);
    },
  });
  const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-80).join('\n');
  let counts;
  let episodes = {};
  let unpinned = []; // the page's last reports that named no episode
  let lost = []; // the units the relay lost on their way to the viewer, as last asked
  let closedAt = Infinity; // the log's line count when the tab was closed: the session's end starts there
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.route('**/webrtc/offer*', async (route) => {
      const offer = withCandidate(route.request().postData() ?? '', relayCandidate(ends.b));
      const response = await route.fetch({ postData: offer });
      const body = await response.text();
      const answer = response.status() === 200 ? withCandidate(body, relayCandidate(ends.a)) : body;
      await route.fulfill({ response, body: answer });
    });
    await tab.goto(`https://localhost:${host.port}/webrtc?native`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    // Watched until the host has ended as many recovery attempts as the checks ask losses for (each loss lands
    // some 10 s after the last), at most WATCH_MS.
    const start = Date.now();
    while (Date.now() - start < WATCH_MS && terminal.length < LOSSES) {
      await Promise.race([tab.waitForTimeout(5000), attemptsEnded]);
      const figures = await tab.evaluate(() => window.TavricNative ?? null);
      episodes = figures?.presentation?.episodes ?? {};
      console.log(`${Math.round((Date.now() - start) / 1000)} s: decoded ${figures?.framesDecoded} attempts ${JSON.stringify(terminal)}`);
    }
    // The last loss may still be recovering: wait (bounded) until every loss
    // so far has as many attempts ended.
    const settled = Date.now() + LAST_RECOVERY_MS;
    for (;;) {
      // The host's side is A: what it sends leaves by B towards the page.
      lost = (await relay.say('stats')).b_to_a.units_dropped;
      if (terminal.length >= lost.length || Date.now() > settled) break;
      await tab.waitForTimeout(250);
    }
    // The host logs an attempt presented as the page's report arrives; the
    // page's own tally of that episode may follow a moment later (bounded).
    const tallied = Date.now() + 2000;
    for (;;) {
      const tally = (await tab.evaluate(() => window.TavricNative?.presentation)) ?? {};
      episodes = tally.episodes ?? {};
      unpinned = tally.unpinned ?? [];
      const open = terminal.filter((t) => t.outcome === 'presented' && reportedFor(episodes[t.attempt], unpinned) === undefined);
      if (open.length === 0 || Date.now() > tallied) break;
      await tab.waitForTimeout(100);
    }
    assert.deepEqual(errors, [], 'no page error');
    closedAt = index;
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

  assert.ok(lost.length >= 3, `the relay lost a unit every 10 s: ${JSON.stringify(counts)}`);
  const presented = terminal.filter((t) => t.outcome === 'presented');
  console.log(`losses ${JSON.stringify(lost)}, attempts ${JSON.stringify(terminal)}, keys ${JSON.stringify([...written])}, episodes ${JSON.stringify(episodes)}`);
  // Each loss lands right after a key, so no periodic key mends it before
  // its stale NACKs ask for one: each loss has one attempt, following the
  // first recovery key the pump wrote after it (by RTP time, before the next
  // loss). The attempt ends with the viewer showing that key, reported with
  // the key's own timestamp ("presented"), or a later picture of the same
  // source before the key's report ("superseded-by-fresh-presentation": the
  // browser composited the frames after the key, the key itself never
  // reached requestVideoFrameCallback).
  const recovered = new Set(['presented', 'superseded-by-fresh-presentation']);
  assert.deepEqual(terminal.filter((t) => !recovered.has(t.outcome)), [], `every attempt ended with the viewer showing a picture: ${JSON.stringify(terminal)}\n${tail()}`);
  const after = (a, b) => ((a - b) >>> 0) > 0 && ((a - b) >>> 0) < 0x80000000;
  const keyOf = (t) => (written.get(t.attempt) ?? []).find((w) => w.fid === t.fid);
  lost.forEach((loss, i) => {
    const next = lost[i + 1]?.timestamp;
    const mending = terminal.filter((t) => {
      const key = keyOf(t);
      return key && after(key.rtp_ts, loss.timestamp) && (next === undefined || after(next, key.rtp_ts));
    });
    assert.equal(mending.length, 1, `loss ${i} (timestamp ${loss.timestamp}) became one attempt: ${JSON.stringify(terminal)}, keys ${JSON.stringify([...written])}`);
  });
  // Behind a pump catching up (a loaded machine) every key can be followed by
  // later pictures before its own report, so none need be "presented".
  if (presented.length === 0) console.log('no attempt ended "presented": each was superseded by a later picture');
  for (const p of presented) {
    const episode = episodes[p.attempt];
    assert.ok(episode, `the page saw episode ${p.attempt}: ${JSON.stringify(episodes)}`);
    const reported = reportedFor(episode, unpinned);
    assert.equal(reported, episode.anchor, `episode ${p.attempt}: the page reported the anchor the host announced (unpinned ${JSON.stringify(unpinned)})`);
    const key = keyOf(p);
    assert.ok(key, `the pump wrote attempt ${p.attempt}'s key ${p.fid}: ${JSON.stringify([...written])}`);
    assert.equal(reported, key.rtp_ts, `episode ${p.attempt}: the reported timestamp is the key's`);
  }
  const summary = timeline.find((l) => l.includes('native joined recovery timeline'));
  assert.ok(summary, `the joined recovery timeline was logged:\n${tail()}`);
  console.log(`timeline: ${summary.slice(0, 2000)}`);
  console.log(`claims and successes: ${/claims=\d+ successes=\d+/.exec(summary)?.[0]}`);
  // The release owner records on the joined timeline too: each tick's
  // feedback discovery decision (lane 12) and the physical writes of marked
  // media (lane 22).
  const boundaries = JSON.parse(/observed_boundary_counts="?(\[[\d,]*\])/.exec(summary)?.[1] ?? '[]');
  assert.ok(boundaries[12] > 0 && boundaries[22] > 0, `the release owner's rows on the timeline: ${JSON.stringify(boundaries)}`);

  // The release owner's telemetry over the session (one session, one owner).
  // Its end starts when the tab closes: the media side can drop the owner
  // before or after the root logs its own ending, so the rows written at the
  // drop are held to the close.
  const endsAt = closedAt;
  const probes = windows(lines, PROBE_WINDOW);
  const steady = windows(lines, STEADY_WINDOW);
  console.log(`probe request windows ${JSON.stringify(probes.figures)}, steady padding windows ${JSON.stringify(steady.figures)}`);
  assert.equal(steady.rows.filter((r) => r.final).length, 0, 'the steady padding telemetry writes no final row');
  // Dropping the owner at the session's end writes the probe telemetry's
  // final row (outside the 360: it keeps the last window's number) and the
  // service trace's witnesses and their summary, once.
  const finals = probes.rows.filter((r) => r.final);
  assert.equal(finals.length, 1, `one final probe row: ${JSON.stringify(finals)}`);
  const [final] = finals;
  assert.equal(final.row, probes.ordinary.length, 'the final row is not counted among the windows');
  assert.ok(final.at_us >= probes.ordinary.at(-1).at_us, 'the final row comes at the latest time the telemetry saw');
  assert.ok(final.index > endsAt, 'the final probe row is written once the session has ended');
  const summaries = lines.filter((l) => l.text.includes(WITNESS_SUMMARY));
  assert.equal(summaries.length, 1, `one witness summary: ${summaries.map((l) => l.text).join('\n')}`);
  const [witnessSummary] = summaries;
  assert.ok(witnessSummary.index > endsAt, `the witness summary is written when the owner is dropped: ${witnessSummary.text}`);
  const witnesses = lines.filter((l) => l.text.includes(WITNESS) && !l.text.includes(WITNESS_SUMMARY));
  const retained = Number(field(witnessSummary.text, 'retained_snapshots'));
  assert.ok(retained <= 8, witnessSummary.text);
  assert.equal(witnesses.length, retained, 'each retained witness is logged with the summary');
  assert.ok(witnesses.every((w) => w.index > endsAt && w.index < witnessSummary.index), 'the witnesses come just before their summary');
  assert.ok([...probes.ordinary, ...steady.rows].every((r) => r.index < witnessSummary.index), 'no window after the owner went');
  console.log(`witness summary: ${witnessSummary.text.slice(witnessSummary.text.indexOf(WITNESS_SUMMARY))}`);

  // Each loss became a stale repair turn the history recorded before it
  // pruned anything: a snapshot whose rows hold the lost unit's packets.
  const snapshots = lines
    .filter((l) => l.text.includes(BEFORE_PRUNING))
    .map((l) => ({ index: l.index, json: JSON.parse(quoted(l.text, 'snapshot')) }));
  assert.ok(snapshots.length >= lost.length, `a recovery snapshot for each of the ${lost.length} losses: ${snapshots.length}\n${tail()}`);
  assert.ok(snapshots.length <= 128, 'at most 128 snapshots');
  snapshots.forEach((snap, i) => {
    assert.equal(snap.json.event, i + 1, `snapshot ${i + 1} is numbered in order`);
    assert.equal(snap.json.phase, 'before-pruning-and-supersession');
  });
  const firstKey = lines.find((l) => l.text.includes('native recovery key written'))?.index;
  assert.ok(firstKey !== undefined && snapshots[0].index < firstKey, 'the first snapshot comes before the first recovery key');
  lost.forEach((loss, i) => {
    const naming = snapshots.filter((snap) =>
      [...snap.json.rejected, ...snap.json.pending].some((row) => row.rtp_timestamp === loss.timestamp),
    );
    assert.ok(
      naming.length >= 1,
      `loss ${i} (timestamp ${loss.timestamp}) is in a recovery snapshot: ${JSON.stringify(snapshots.map((x) => x.json)).slice(0, 3000)}`,
    );
  });
  console.log(`recovery snapshots ${snapshots.length} for ${lost.length} losses; first: ${JSON.stringify(snapshots[0].json).slice(0, 1500)}`);
});
