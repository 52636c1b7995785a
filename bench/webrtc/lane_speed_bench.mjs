// The same scripted 1080p units over both carriers' lanes in one run of
// tavric-app: watched first by the WebTransport page ("/"), then by the
// data-channel page ("webrtc", its "video-N" lanes), each for the same time.
// The scripted display ticks at --fps (60 unless given: TAVRIC_SCRIPTED_FPS).
// Per transport it prints the host's CPU time (user + system, all threads,
// from /proc) per GiB the loopback carried in the window (the page, the
// host and every datagram of the session cross it once), the units painted,
// unit-complete p50 / p99 and arrival-to-paint p50 / p99, then the data
// channels' ratios beside the goals (CPU per GiB ≤ 1.0× WebTransport's,
// unit-complete p99 no later). A benchmark: it checks nothing.
//
// The loopback counter is the machine's: on a shared machine other programs'
// loopback traffic lands in it, so each carrier's carrying CPU is also given
// per unit painted (both carriers carry the same scripted units for the same
// time), which nobody else's traffic moves.
//
// Unit-complete is from the unit's capture instant (its media head's time
// stamp in µs) to the page's arrival mark (the unit's last byte reassembled)
// on the machine's wall clock: the page's marks are taken to it through its
// time origin (a stamp on the monotonic clock would be moved by the offset
// node reads between the two). The capture stamp is
// the one instant both carriers' units carry; between it and the lane's send
// start lies only the encoder, the same for both.
//
//   node bench/webrtc/lane_speed_bench.mjs <tavric-app> [--seconds 30] [--fps 60] [--grain] [--only wt|dc]
//
// --only watches through one carrier (to profile its send path: the host's
// pid is printed as "host pid N" once the page watches).
// Build tavric-app with the release preset for figures that mean something.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { HUNG, launchChromium, signIn, startHost } from '../../tests/browser/host.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    seconds: { type: 'string', default: '30' },
    fps: { type: 'string', default: '60' },
    grain: { type: 'boolean', default: false },
    only: { type: 'string' },
  },
});
const appPath = positionals[0];
const seconds = Number(values.seconds);
const fps = Number(values.fps);
if (!appPath || !(seconds > 0) || !Number.isInteger(fps) || fps < 1 || fps > 60 || ![undefined, 'wt', 'dc'].includes(values.only)) {
  console.error('usage: node lane_speed_bench.mjs <tavric-app> [--seconds N] [--fps 1..60] [--grain] [--only wt|dc]');
  process.exit(2);
}
const WARMUP_MS = 3000;
// The threads that carry the session (the runtime's workers, the QUIC driver
// and the ICE loop): the capture and the encoder, the same for both
// carriers, are left out of the second figure.
const CARRYING = new Set(['tavric-runtime', 'quic-driver', 'ice-loop']);
// Linux reports process times in clock ticks of 1/100 s.
const TICKS_PER_S = 100;

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** The host's user + system CPU seconds so far (every thread). */
function hostCpu(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S;
}

/** The host's CPU seconds so far by thread name (threads of one name summed). */
function threadCpu(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[0-9]+$/, '#');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(name, (out.get(name) ?? 0) + (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S);
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return out;
}

/** Microseconds the wall clock is ahead of the monotonic one (the best of a few reads). */
function wallAheadOfMonotonicUs() {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const m0 = process.hrtime.bigint();
    const wall = Date.now();
    const m1 = process.hrtime.bigint();
    const spread = Number(m1 - m0);
    const mono = Number((m0 + m1) / 2n) / 1000;
    if (!best || spread < best.spread) best = { spread, ahead: wall * 1000 - mono };
  }
  return best.ahead;
}

/** Bytes the loopback interface has sent so far. */
function loopbackBytes() {
  for (const line of readFileSync('/proc/net/dev', 'utf8').split('\n')) {
    const m = /^\s*lo:\s*(.*)$/.exec(line);
    if (m) return Number(m[1].trim().split(/\s+/)[8]);
  }
  throw new Error('no loopback interface in /proc/net/dev');
}

async function watch(browser, host, page) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1920, height: 1080 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(() => {
      window.__tavricPaintMarks = [];
    });
    await signIn(tab, host, HUNG, page);
    await tab.waitForFunction(() => window.__tavricPaintMarks.length > 0, null, HUNG);
    await new Promise((r) => setTimeout(r, WARMUP_MS));
    await tab.evaluate(() => window.__tavricPaintMarks.splice(0));
    if (values.only) console.log(`host pid ${host.child.pid}`);
    const cpu0 = hostCpu(host.child.pid);
    const threads0 = threadCpu(host.child.pid);
    const lo0 = loopbackBytes();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const cpu = hostCpu(host.child.pid) - cpu0;
    const threads = [...threadCpu(host.child.pid)]
      .map(([name, t]) => [name, t - (threads0.get(name) ?? 0)])
      .filter(([, t]) => t > 0)
      .sort((a, b) => b[1] - a[1]);
    const bytes = loopbackBytes() - lo0;
    const { marks, origin } = await tab.evaluate(() => ({
      marks: window.__tavricPaintMarks.splice(0),
      origin: performance.timeOrigin,
    }));
    // A stamp past 2001 in µs is the wall clock's, else the monotonic clock's.
    const ahead = marks.length > 0 && marks[0].tsUs > 1e15 ? 0 : wallAheadOfMonotonicUs();
    const latency = marks.map((m) => m.painted - m.arrival).sort((a, b) => a - b);
    const complete = marks.map((m) => ((origin + m.arrival) * 1000 - ahead - m.tsUs) / 1000).sort((a, b) => a - b);
    return {
      transport: page === 'webrtc' ? 'data channels' : 'WebTransport',
      painted: marks.length,
      p50: percentile(latency, 50),
      p99: percentile(latency, 99),
      c50: percentile(complete, 50),
      c99: percentile(complete, 99),
      cmin: complete[0],
      cpu,
      threads,
      bytes,
      cpuPerGiB: cpu / (bytes / 2 ** 30),
      carrying: threads.filter(([n]) => CARRYING.has(n)).reduce((a, [, t]) => a + t, 0),
      carryingPerGiB: threads.filter(([n]) => CARRYING.has(n)).reduce((a, [, t]) => a + t, 0) / (bytes / 2 ** 30),
    };
  } finally {
    await context.close();
  }
}

const work = mkdtempSync(join(tmpdir(), 'tavric-lane-speed-'));
const browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
const env = {
  TAVRIC_ICE_STUN: '',
  TAVRIC_SCRIPTED_DISPLAY: '1920x1080',
  TAVRIC_SCRIPTED_FPS: String(fps),
  TAVRIC_SCRIPTED_COUNTER: '1',
};
if (values.grain) env.TAVRIC_SCRIPTED_GRAIN = '1';
const host = await startHost(appPath, { work, env, settings: { page_port: 0 }, keepLog: false });
try {
  const wt = values.only === 'dc' ? null : await watch(browser, host, '');
  const dc = values.only === 'wt' ? null : await watch(browser, host, 'webrtc');
  const line = (r) =>
    `${r.transport.padEnd(14)} host CPU ${r.cpu.toFixed(2)} s for ${(r.bytes / 2 ** 20).toFixed(1)} MiB = ` +
    `${r.cpuPerGiB.toFixed(1)} s/GiB (carrying threads ${r.carryingPerGiB.toFixed(1)} s/GiB, ${r.carrying.toFixed(2)} s = ` +
    `${((r.carrying * 1000) / Math.max(1, r.painted)).toFixed(3)} ms per unit painted) · painted ${r.painted} (${(r.painted / seconds).toFixed(1)} fps) · ` +
    `unit complete p50 ${r.c50.toFixed(1)} ms p99 ${r.c99.toFixed(1)} ms (least ${r.cmin.toFixed(1)}) · ` +
    `arrival→paint p50 ${r.p50.toFixed(1)} ms p99 ${r.p99.toFixed(1)} ms`;
  console.log(`1080p${fps} scripted display${values.grain ? ' with grain' : ''}, ${seconds} s each`);
  const byThread = (r) =>
    `  by thread: ${r.threads
      .slice(0, 8)
      .map(([name, t]) => `${name} ${t.toFixed(2)} s`)
      .join(', ')}`;
  for (const r of [wt, dc].filter((x) => x)) {
    console.log(line(r));
    console.log(byThread(r));
  }
  if (wt && dc) console.log(
    `data channels / WebTransport: host CPU per GiB ${(dc.cpuPerGiB / wt.cpuPerGiB).toFixed(3)}× (goal ≤ 1.0), ` +
      `carrying threads ${(dc.carryingPerGiB / wt.carryingPerGiB).toFixed(3)}× per GiB, ` +
      `${(dc.carrying / Math.max(1, dc.painted) / (wt.carrying / Math.max(1, wt.painted))).toFixed(3)}× per unit painted, ` +
      `unit-complete p99 ${(dc.c99 / wt.c99).toFixed(3)}× (goal ≤ 1.0), arrival→paint p99 ${(dc.p99 / wt.p99).toFixed(3)}×`,
  );
} finally {
  host.child.kill('SIGINT');
  await host.exited;
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
