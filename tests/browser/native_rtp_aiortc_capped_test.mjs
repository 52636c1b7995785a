// python3-aiortc as a native RTP viewer behind a capped link: tavric-app runs
// in a network namespace of the test's own, reached over a veth pair whose
// host side is shaped with `tc qdisc … tbf rate 2mbit`, and the aiortc viewer
// (host/sessions/signaling/testing/aiortc_host_viewer.py --native --host)
// watches from the viewers' namespace. aiortc sends no transport-wide feedback
// and no presentation receipts, so the host's rate machine has only its
// receiver reports and NACKs to go by.
//
// The host serves a private X desktop that never rests (x_scene.mjs, paced:
// fresh text every 10 ms, so the terminal and the X server leave the cores to
// the host's encoder) from a start rate of 6 Mbit/s, so the cap binds. The link is free for FREE_S,
// capped for CAPPED_S, then free again for LIFTED_S. What the host's log must
// show: the rate it aims at goes under the cap while the cap holds (the loss
// the receiver reports, or its NACK flood, steps the fallback ladder down,
// and the rate machine takes the lower rate as the caller's), and after the
// lift the rate machine probes upward from there ("probe-start" with a probe
// rate above the target). With no transport-wide feedback no probe can be
// confirmed: each ends "probe-inconclusive" at its 2 s expiry and, outside
// Game mode, the target stays where the cap left it. Every step is printed
// with the test's own clock. The viewer's session lasts the whole run: the
// pump ends only when the viewer leaves, not at a full socket buffer behind
// the cap, nor when a recovery key it cannot vouch for (aiortc reports no
// presentation) reaches its claim deadline.
//
// Needs root (ip netns, tc), Xvfb and python3-aiortc; skipped without them.
//
//   node tests/browser/native_rtp_aiortc_capped_test.mjs <tavric-app> [--ns NAME] [--host-log FILE]
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';
import { cappedLink, sleep } from './capped_link.mjs';
import { HUNG, startHost } from './host.mjs';
import { startXScene } from './x_scene.mjs';

const [appPath, ...rest] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node native_rtp_aiortc_capped_test.mjs <tavric-app> [--ns NAME] [--host-log FILE]');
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
if (process.getuid?.() !== 0 || spawnSync('ip', ['netns', 'list'], { stdio: 'ignore' }).status !== 0 ||
    spawnSync('tc', ['-V'], { stdio: 'ignore' }).status !== 0) {
  console.log('skipped: needs root with ip netns and tc');
  process.exit(77);
}
if (spawnSync('Xvfb', ['-help'], { stdio: 'ignore' }).error) {
  console.log('skipped: no Xvfb');
  process.exit(77);
}
if (spawnSync('/usr/bin/python3', ['-c', 'import aiortc'], { stdio: 'ignore' }).status !== 0) {
  console.log('skipped: no python3-aiortc');
  process.exit(77);
}
// The host's whole log goes to --host-log when given; without it, a run
// that fails keeps it beside the temporary files and names it, so a failure
// seen once in a pass can be read afterwards.
const HOST_LOG = opt('--host-log', undefined);
const KEPT_LOG = HOST_LOG ?? join(tmpdir(), `tavric-aiortc-capped-${process.pid}.host.log`);
let passed = false;
const VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');

const CAP_KBPS = 2000;
const START_KBPS = 6000;
const WIDTH = 1280;
const HEIGHT = 720;
// Free: past the start-up (its sparse start is over within about 3 s) and some probes on the free link.
const FREE_S = 10;
const CAPPED_S = 12;
// Lifted: longer than the 15 s a recovery key sent as the cap ends has to be claimed, which must not end the
// session, and room for several probes (one starts every 4 to 5 s).
const LIFTED_S = 16;

const link = cappedLink({ name: opt('--ns', 'tavric-rcap'), prefix: 'tr', subnet: '10.93.0' });
const work = mkdtempSync(join(tmpdir(), 'tavric-aiortc-capped-'));
after(() => {
  rmSync(work, { recursive: true, force: true });
  if (HOST_LOG === undefined && passed) rmSync(KEPT_LOG, { force: true });
  else if (existsSync(KEPT_LOG)) console.log(`host log: ${KEPT_LOG}`);
});

// One rate line of the host's log: the target it set (kbit/s), why, and the
// probe rate it planned, or null for another line.
function rateLine(line) {
  const correlated = /gcc correlated.*?target_kbps=(\d+).*?state="?([a-z-]+)/.exec(line);
  if (correlated) {
    const probe = Number(/probe_kbps=(\d+)/.exec(line)?.[1] ?? 0);
    return { target: Number(correlated[1]), state: correlated[2], probe };
  }
  const ladder = /native RTP: (loss|NACK flood) — stepping down a rung.*?kbps=(\d+)/.exec(line);
  if (ladder) return { target: Number(ladder[2]), state: `ladder-${ladder[1] === 'loss' ? 'loss' : 'nack-flood'}`, probe: 0 };
  const expired = /gcc probe expired without feedback.*?target_kbps=(\d+).*?state="?([a-z-]+)/.exec(line);
  if (expired) return { target: Number(expired[1]), state: expired[2], probe: 0 };
  return null;
}

// What the host's log says of the viewer's requests, for a failure's
// message: how each NACKed number was judged (resend, stale, miss), the
// keys written and the picture-loss requests taken or absorbed. A viewer
// that decodes nothing either lost the parameter sets of every key it got
// or never had them repaired; these counts say which.
function repairStory(log) {
  const count = (re) => (log.match(re) ?? []).length;
  const decisions = {};
  for (const m of log.matchAll(/native nack rx .*?decision="?([a-z]+)/g)) decisions[m[1]] = (decisions[m[1]] ?? 0) + 1;
  return `host: NACK decisions ${JSON.stringify(decisions)}, keys emitted ${count(/VT: IDR emitted/g)}, ` +
    `stale-NACK keys ${count(/native stale nack key/g)}, PLIs absorbed ${count(/native key PLI coalesced/g)}, ` +
    `units withheld ${count(/native RTP unit withheld/g)}`;
}

test('aiortc behind a 2 Mbit/s cap: the host steps its rate under the cap, and probes back up after the lift', async (t) => {
  let started;
  const steps = [];
  let phase = 'free';
  const scene = await startXScene({ width: WIDTH, height: HEIGHT, paced: true });
  link.up();
  try {
    const host = await startHost(link.wrap(appPath, work), {
      work,
      settings: { page_port: 0 },
      env: {
        TAVRIC_ICE_STUN: '',
        TAVRIC_RTP_START_KBPS: String(START_KBPS),
        TAVRIC_X11_DISPLAY: scene.display,
        TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`,
      },
      onLine: (line) => {
        const step = rateLine(line);
        if (step && started !== undefined) steps.push({ t: (Date.now() - started) / 1000, phase, ...step });
      },
    });
    const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n') +
      `\n${repairStory(host.out + host.err)}`;
    // A host that exits before the test stops it (a sanitizer's abort, a
    // crash) leaves a viewer that still ends its watch "200": the exit is
    // kept, with the test's clock, so it fails as what it is.
    let stopping = false;
    let exitedEarly;
    host.exited.then((r) => {
      if (!stopping) exitedEarly = { ...r, t: started === undefined ? 0 : (Date.now() - started) / 1000 };
    });
    let seen;
    try {
      // The phases run on the test's clock from the viewer's start.
      started = Date.now();
      const watching = new Promise((resolve, reject) =>
        execFile(
          ...link.viewerCommand('/usr/bin/python3', [VIEWER, String(host.port), join(work, 'session-password'), '10',
            '--native', String(FREE_S + CAPPED_S + LIFTED_S), '--host', link.hostIp]),
          { timeout: HUNG.timeout + (FREE_S + CAPPED_S + LIFTED_S) * 1000 + 30_000, maxBuffer: 16 << 20 },
          (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}\n${tail()}`)) : resolve(out)),
        ),
      );
      await sleep(FREE_S * 1000);
      link.cap(CAP_KBPS);
      phase = 'capped';
      console.log(`t=${FREE_S}s capped at ${CAP_KBPS} kbit/s`);
      await sleep(CAPPED_S * 1000);
      link.lift();
      phase = 'lifted';
      console.log(`t=${FREE_S + CAPPED_S}s lifted`);
      seen = JSON.parse((await watching).trim().split('\n').at(-1));
    } finally {
      stopping = true;
      host.child.kill('SIGINT');
      await host.exited;
      writeFileSync(KEPT_LOG, host.out + host.err);
    }
    console.log(`aiortc: ${seen.video?.frames} pictures, ${seen.video?.empty} of padding alone kept from its decoder; ` +
      repairStory(host.out + host.err));
    for (const s of steps) console.log(`t=${s.t.toFixed(1)}s ${s.phase} target=${s.target} kbit/s ${s.state}${s.probe ? ` probe=${s.probe}` : ''}`);
    // Its log is on stdout, a sanitizer's report on stderr: both are shown.
    assert.equal(exitedEarly, undefined, `the host ran until the test stopped it: ${JSON.stringify(exitedEarly)}\n` +
      `${host.err.split('\n').slice(-120).join('\n')}\n${tail()}`);
    assert.equal(seen.status, 200, JSON.stringify(seen));
    assert.ok(seen.video.frames > 0, `aiortc decoded pictures\n${tail()}`);

    // The session lasted: its pump ended only with the viewer, not on the way.
    // Once the host has seen the viewer leave ("transport closed"), a write
    // already under way meets the closed connection and says so: that is the
    // viewer leaving, not the pump failing on the way.
    const hostLines = (host.out + host.err).split('\n');
    const left = hostLines.findIndex((l) => /webrtc: transport closed/.test(l));
    const lost = (left < 0 ? hostLines : hostLines.slice(0, left))
      .filter((l) => /egress lane ended TransportFailed|native RTP pump error|native RTP pump failed/.test(l));
    assert.deepEqual(lost, [], 'the native pump ran until the viewer left');

    // A host that never sent past the cap (an instrumented build on a busy
    // machine stays application-limited under 2 Mbit/s) gives the cap nothing
    // to bind: the rate machine then has nothing to step down from, and the
    // run shows nothing of what this test is about.
    const capped = steps.filter((s) => s.phase === 'capped');
    if (capped.every((s) => /^(app-limited|probe-start|probe-inconclusive)$/.test(s.state))) {
      t.skip(`the host stayed application-limited under the ${CAP_KBPS} kbit/s cap, which never bound`);
      // Said as a skip (77) to ctest too, which would otherwise count a run that checked none of this as passed.
      process.exitCode = 77;
      passed = true;
      return;
    }

    // Under the cap: a step down that leaves the target below the cap.
    const down = capped.find((s) => /^ladder-|congestion-backoff|stale-backoff/.test(s.state) && s.target < CAP_KBPS);
    assert.ok(down, `a step under ${CAP_KBPS} kbit/s while capped:\n${JSON.stringify(capped)}`);

    // After the lift: the rate machine probes above the rate the cap left.
    // Outside a probe it logs a step at every evaluation (each half second)
    // and a probe ends within its 2 s life, so a lifted phase without a
    // single step is not a probe rule at work but a rate controller that
    // ended or stopped: say so, with what the host said of it.
    const lifted = steps.filter((s) => s.phase === 'lifted');
    const controllerEnd = hostLines.filter((l) =>
      /native RTP controller ended|reaping dead session|AddressSanitizer|runtime error:/.test(l));
    assert.ok(lifted.length > 0, `the rate machine still evaluated after the lift (last step at ` +
      `t=${steps.at(-1)?.t.toFixed(1)}s):\n${controllerEnd.join('\n')}\n${tail()}`);
    const probe = lifted.find((s) => s.state === 'probe-start' && s.probe > s.target && s.target < CAP_KBPS);
    assert.ok(probe, `a probe upward from under the cap after the lift:\n${JSON.stringify(lifted)}`);
    passed = true;

  } finally {
    link.down();
    scene.stop();
  }
});
