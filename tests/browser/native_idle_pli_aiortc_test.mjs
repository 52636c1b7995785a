// python3-aiortc as a native viewer of a still screen with idle
// picture-loss trials on (TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL=1): the scripted
// display moves for its first 90 frames (3 s at 30 a second) and then holds
// still, changing in one frame of every 90, and aiortc asks for pictures
// itself (`_send_rtcp_pli`) while the screen is still.
//
// What the host must show:
// - a viewer that reports every picture it presents ("native_presented", the
//   native page's legacy receipt) has its PLIs answered by the next changed
//   delta: each trial ends "native idle PLI delta presented; no key needed"
//   and no key follows its PLIs;
// - a viewer that reports nothing gets a key for each PLI: its trials are
//   refused for want of a presented anchor and the ordinary key is sent.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is
// empty), so nothing is sent beyond this machine.
//
//   node tests/browser/native_idle_pli_aiortc_test.mjs <tavric-app> [--host-log FILE] [--plis N] [--log FILTER]
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';
import { HUNG, startHost } from './host.mjs';

const [appPath, ...rest] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node native_idle_pli_aiortc_test.mjs <tavric-app> [--host-log FILE] [--plis N] [--log FILTER]');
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
const HOST_LOG = opt('--host-log', undefined);
const PLIS = Number(opt('--plis', 2));
const HANDED_BACK = 'native idle PLI claim handed back; a capture submission is in flight';
const RESOLVED_BY_CAPTURE = 'native idle PLI pending claim resolved before capture key check';
const LOG_FILTER = opt('--log', 'info,tavric_host::signaling=debug,tavric_host::capture_mac::idle_pli=debug');
const VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');

const work = mkdtempSync(join(tmpdir(), 'tavric-idle-pli-aiortc-'));
after(() => rmSync(work, { recursive: true, force: true }));

// The picture moves for 3 s and then changes once every 4.4 s (at 7.4 s,
// 11.8 s, ...); with nothing changing, an unchanged delta (the idle refresh)
// goes out 2 s after the last unit, at about 5 s. aiortc's PLIs fall at 5.8 s
// and 6.9 s: the first trial holds its claim until the change at 7.4 s, and
// the second PLI meets it waiting. The change comes within the pump's 3 s
// key cadence of the refresh, so the trial's delta is not followed by a
// periodic key.
const MOTION_FRAMES = 90;
const CHANGE_FRAMES = 132;
const PLI_AFTER_S = 5.8;
const PLI_EVERY_S = 1.1;

/** The numbers a log line names, by field. */
function fields(line) {
  const out = {};
  for (const m of line.matchAll(/(\w+)=(\d+)/g)) out[m[1]] = Number(m[2]);
  return out;
}

/** A still-screen run of the viewer; the host's lines and aiortc's figures. */
async function run({ present, trials = true, name }) {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL: trials ? '1' : '0',
      TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: String(MOTION_FRAMES),
      TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES: String(CHANGE_FRAMES),
      // Every unit the pump sends is logged, with its frame id, key flag and size.
      TAVRIC_NATIVE_RTP_TRACE_MS: '0',
      TAVRIC_LOG: LOG_FILTER,
    },
  });
  const lines = () => (host.out + host.err).split('\n');
  const tail = () => lines().filter((l) => !l.includes('link_tick')).slice(-80).join('\n');
  const watch = 10;
  let seen;
  try {
    const args = [VIEWER, String(host.port), join(work, 'session-password'), '10', '--native', String(watch),
      '--plis', String(PLIS), '--pli-after', String(PLI_AFTER_S), '--pli-every', String(PLI_EVERY_S)];
    if (present) args.push('--present');
    const { stdout } = await new Promise((resolve, reject) =>
      execFile('/usr/bin/python3', args, { timeout: HUNG.timeout + watch * 1000, maxBuffer: 16 << 20 },
        (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${tail()}`)) : resolve({ stdout: out }))),
    );
    seen = JSON.parse(stdout.trim().split('\n').at(-1));
  } finally {
    host.child.kill('SIGINT');
    await host.exited;
    if (HOST_LOG) writeFileSync(`${HOST_LOG}.${name}`, host.out + host.err);
  }
  const exit = await host.exited;
  assert.equal(seen.status, 200, JSON.stringify(seen));
  assert.deepEqual(exit, { code: 0, signal: null }, tail());
  return { lines: lines(), tail, video: seen.video };
}

/** The units the pump sent from the first forwarded PLI on: [{fid, key, bytes}]. */
function sentAfterFirstPli(lines) {
  const first = lines.findIndex((l) => l.includes('PLI received — resolving recovery request'));
  return first < 0 ? [] : lines.slice(first).filter((l) => l.includes('native RTP AU send')).map((l) => ({
    fid: fields(l).fid, key: l.includes(' key=true'), bytes: fields(l).bytes,
  }));
}

/**
 * Whether the first PLI met a capture submission in flight: the baseline policy then keys it without a trial (the
 * claim handed back, or left pending for the capture path to resolve), which spends the run's one trial.
 */
function firstPliRaced(lines) {
  const first = lines.findIndex((l) => l.includes('PLI received — resolving recovery request'));
  if (first < 0) return false;
  const next = lines.findIndex((l, i) => i > first && l.includes('PLI received — resolving recovery request'));
  return lines.slice(first, next < 0 ? undefined : next).some((l) => l.includes(HANDED_BACK) || l.includes(RESOLVED_BY_CAPTURE));
}

/** Whether any PLI of the run met a capture submission in flight (keyed by the baseline policy, or not coalesced). */
function anyPliRaced(lines) {
  return lines.some((l) => l.includes(HANDED_BACK) || l.includes(RESOLVED_BY_CAPTURE) ||
    (l.includes('native idle PLI retry not coalesced; key requested') && l.includes('submit_inflight=true')));
}

test('a still screen with idle trials on: a viewer that reports its pictures presented has its PLIs answered by the next delta, one that does not gets a key', async () => {
  // A still screen's capture callback runs 30 times a second under the submission guard, so now and then a PLI
  // meets it; that run shows the baseline's key, not the trial's answer, and is run again (at most twice more).
  let reported = await run({ present: true, name: 'present' });
  for (let again = 0; again < 2 && anyPliRaced(reported.lines); again++) {
    console.log('reported: a PLI met a capture submission in flight; running the case again');
    reported = await run({ present: true, name: 'present' });
  }
  const answered = reported.lines.filter((l) => l.includes('native idle PLI delta presented; no key needed'));
  const waited = reported.lines.filter((l) => l.includes('native idle PLI delta trial waiting for changed content'));
  const submitted = reported.lines.filter((l) => l.includes('native idle PLI changed-delta trial submitted'));
  const forwarded = reported.lines.filter((l) => l.includes('PLI received — resolving recovery request'));
  const keysAfter = sentAfterFirstPli(reported.lines).filter((u) => u.key);
  console.log(`reported: aiortc ${reported.video.frames} pictures, ${reported.video.presented} receipts, ` +
    `${reported.video.asked.length} PLIs; host: ${forwarded.length} forwarded, ${waited.length} trials waited, ` +
    `${answered.length} answered by a delta, ${keysAfter.length} keys after the first PLI`);
  assert.equal(reported.video.asked.length, PLIS, JSON.stringify(reported.video));
  assert.equal(forwarded.length, PLIS, `every PLI reached the controller\n${reported.tail()}`);
  // One trial waits for the change and holds every later PLI's claim with
  // its own; the change goes out as a delta, aiortc reports it, no key.
  assert.equal(waited.length, 1, `one trial waited for changed content\n${reported.tail()}`);
  assert.equal(submitted.length, 1, `the change went out as the trial's delta\n${reported.tail()}`);
  assert.equal(answered.length, 1, `the presented delta answered the PLIs\n${reported.tail()}`);
  assert.deepEqual(keysAfter, [], `no key after the first PLI\n${reported.tail()}`);
  assert.ok(!reported.lines.some((l) => l.includes('rejected invalid media sample time')), `every unit went out\n${reported.tail()}`);

  let silent = await run({ present: false, name: 'silent' });
  for (let again = 0; again < 2 && firstPliRaced(silent.lines); again++) {
    console.log('silent: the first PLI met a capture submission in flight; running the case again');
    silent = await run({ present: false, name: 'silent' });
  }
  const refused = silent.lines.filter((l) => l.includes('native idle PLI delta trial ineligible; baseline key retained'));
  const silentForwarded = silent.lines.filter((l) => l.includes('PLI received — resolving recovery request'));
  const silentKeys = sentAfterFirstPli(silent.lines).filter((u) => u.key);
  const silentWaited = silent.lines.filter((l) => l.includes('native idle PLI delta trial waiting for changed content'));
  const silentBaseline = silent.lines.filter((l) => l.includes(HANDED_BACK) || l.includes(RESOLVED_BY_CAPTURE));
  console.log(`silent: aiortc ${silent.video.frames} pictures, ${silent.video.asked.length} PLIs; host: ` +
    `${silentForwarded.length} forwarded, ${refused.length} trials refused, ${silentKeys.length} keys after the first PLI`);
  assert.equal(silent.video.asked.length, PLIS, JSON.stringify(silent.video));
  assert.equal(silentForwarded.length, PLIS, `every PLI reached the controller\n${silent.tail()}`);
  // Nothing presented, so no anchor: no trial waits, each PLI's claim comes back and its key goes out (a later PLI
  // that meets a capture submission in flight is keyed by the baseline policy instead, and says so).
  assert.deepEqual(silentWaited, [], `no trial waited\n${silent.tail()}`);
  assert.equal(refused.length + silentBaseline.length, PLIS, `each trial was refused\n${silent.tail()}`);
  assert.ok(refused.every((l) => l.includes('reason="no-presented-anchor"')), refused.join('\n'));
  assert.ok(!silent.lines.some((l) => l.includes('native idle PLI delta presented; no key needed')), 'no delta answered');
  assert.equal(silentKeys.length, PLIS, `a key answered each PLI: ${JSON.stringify(silentKeys)}\n${silent.tail()}`);
});
