// Bytes sent answering 10 picture-loss requests on a still screen, with idle
// picture-loss trials on (TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL=1) beside the
// same run with them off, one run after the other on the same scene.
//
// tavric-app starts as scripts/run.sh does (the release profile's switches)
// and serves its scripted 1280x720 display, which moves for 3 s and then
// holds still until 16 s. python3-aiortc is the native viewer
// (host/sessions/signaling/testing/aiortc_host_viewer.py --native): it
// reports every picture it presents and sends 10 PLIs of its own, the first
// 5.9 s after its first picture, one every 1.01 s (the controller forwards at
// most one a second), all within the 10 s its presented anchor is offered.
// With trials on the first PLI's trial waits for the change at 16 s and
// holds every later claim with its own; with them off every PLI is a key.
//
// The figure is the payload bytes of the units the pump sent from the first
// forwarded PLI to the end of the run ("native RTP AU send" lines), its
// keys counted beside; each run prints both, and the end prints the medians
// and the ratio trials on / off against the goal (≤ 0.2×).
// TAVRIC_IDLE_PLI_BYTES_LOG names a file that takes every line the hosts write.
//
//   node bench/link_cap/idle_pli_bytes.mjs <tavric-app> [runs]
import { execFile, spawnSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HUNG, startHost } from '../../tests/browser/host.mjs';

const [appPath, runsArg] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node bench/link_cap/idle_pli_bytes.mjs <tavric-app> [runs]');
  process.exit(2);
}
if (spawnSync('/usr/bin/python3', ['-c', 'import aiortc'], { stdio: 'ignore' }).status !== 0) {
  console.log('skipped: no python3-aiortc');
  process.exit(77);
}
const RUNS = Number(runsArg ?? 3);
const PLIS = 10;
const VIEWER = join(dirname(fileURLToPath(import.meta.url)), '../../host/sessions/signaling/testing/aiortc_host_viewer.py');

function fields(line) {
  const out = {};
  for (const m of line.matchAll(/(\w+)=(\d+)/g)) out[m[1]] = Number(m[2]);
  return out;
}

async function run(trials, work) {
  const host = await startHost(appPath, {
    work,
    release: true,
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_IDLE_PLI_DELTA_TRIAL: trials ? '1' : '0',
      TAVRIC_SCRIPTED_DISPLAY: '1280x720',
      TAVRIC_TEST_SCRIPTED_MOTION_FRAMES: '90',
      TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES: '390',
      TAVRIC_NATIVE_RTP_TRACE_MS: '0',
      TAVRIC_LOG: 'info,tavric_host::signaling=debug',
    },
  });
  let seen;
  try {
    const { stdout } = await new Promise((resolve, reject) =>
      execFile('/usr/bin/python3',
        [VIEWER, String(host.port), join(work, 'session-password'), '10', '--native', '17', '--present',
          '--plis', String(PLIS), '--pli-after', '5.9', '--pli-every', '1.01'],
        { timeout: HUNG.timeout + 20_000, maxBuffer: 16 << 20 },
        (err, out, errOut) => (err ? reject(new Error(`${err.message}\n${out}\n${errOut}`)) : resolve({ stdout: out }))),
    );
    seen = JSON.parse(stdout.trim().split('\n').at(-1));
  } finally {
    host.child.kill('SIGINT');
    await host.exited;
  }
  const lines = (host.out + host.err).split('\n');
  if (process.env.TAVRIC_IDLE_PLI_BYTES_LOG) appendFileSync(process.env.TAVRIC_IDLE_PLI_BYTES_LOG, host.out + host.err);
  const first = lines.findIndex((l) => l.includes('PLI received — resolving recovery request'));
  const units = first < 0 ? [] : lines.slice(first).filter((l) => l.includes('native RTP AU send'));
  return {
    bytes: units.reduce((sum, l) => sum + (fields(l).bytes ?? 0), 0),
    units: units.length,
    keys: units.filter((l) => l.includes(' key=true')).length,
    forwarded: lines.filter((l) => l.includes('PLI received — resolving recovery request')).length,
    asked: seen.video.asked.length,
    answered: lines.filter((l) => l.includes('native idle PLI delta presented; no key needed')).length,
    absorbed: lines.filter((l) => l.includes('native idle PLI retry coalesced with current waiting claim')).length,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), 'tavric-idle-pli-bytes-'));
const on = [];
const off = [];
try {
  for (let i = 0; i < RUNS; i++) {
    for (const trials of [true, false]) {
      const r = await run(trials, work);
      (trials ? on : off).push(r);
      console.log(`run ${i + 1} trials ${trials ? 'on ' : 'off'}: ${r.bytes} bytes in ${r.units} units (${r.keys} keys) ` +
        `after ${r.forwarded}/${r.asked} PLIs forwarded; ${r.answered} answered by a presented delta`);
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
const a = median(on.map((r) => r.bytes));
const b = median(off.map((r) => r.bytes));
const ratio = b ? a / b : Infinity;
console.log(`median bytes answering ${PLIS} PLIs: trials on ${a}, off ${b}; on / off = ${ratio.toFixed(3)}x (goal <= 0.2x: ${ratio <= 0.2 ? 'met' : 'not met'})`);
