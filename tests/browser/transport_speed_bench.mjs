// The same stream over both transports, in one run of tavric-app: the
// scripted display at 1080p30 watched first by the WebTransport page ("/"),
// then by the data-channel page ("webrtc"), each for the same time. A
// benchmark: it prints, per transport, the frames painted, arrival-to-paint
// p50 and p99 (from the page's own paint marks: when the unit's last byte
// came to when its picture was on the canvas), frames decoded but not
// painted, and units lost, then the data channels' ratios to WebTransport
// beside the goals (frames painted ≥ 1.0×, p99 ≤ 1.1×, none dropped). It
// checks nothing.
//
//   node tests/browser/transport_speed_bench.mjs <tavric-app> [--seconds 60] [--grain]
//
// `--grain` adds the scripted picture's noise (every frame a unit of several
// chunks). Build tavric-app with the release preset for figures that mean
// something; the ci preset's sanitizers slow the host several times over.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { seconds: { type: 'string', default: '60' }, grain: { type: 'boolean', default: false } },
});
const appPath = positionals[0];
const seconds = Number(values.seconds);
if (!appPath || !(seconds > 0)) {
  console.error('usage: node transport_speed_bench.mjs <tavric-app> [--seconds N] [--grain]');
  process.exit(2);
}
const WARMUP_MS = 3000;

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** The overlay's counters, written at once by turning it on. */
function overlay() {
  const box = document.getElementById('stats');
  if (!box.hidden) document.getElementById('btn-stats').click();
  document.getElementById('btn-stats').click();
  const text = box.textContent;
  const num = (re) => Number(re.exec(text)?.[1] ?? 0);
  return { text, dropped: num(/dropped (\d+)/), lost: num(/lost (\d+)/) };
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
    const before = await tab.evaluate(overlay);
    await tab.evaluate(() => window.__tavricPaintMarks.splice(0));
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const marks = await tab.evaluate(() => window.__tavricPaintMarks.splice(0));
    const after = await tab.evaluate(overlay);
    const latency = marks.map((m) => m.painted - m.arrival).sort((a, b) => a - b);
    return {
      transport: page === 'webrtc' ? 'data channels' : 'WebTransport',
      painted: marks.length,
      fps: marks.length / seconds,
      p50: percentile(latency, 50),
      p99: percentile(latency, 99),
      dropped: after.dropped - before.dropped,
      lost: after.lost - before.lost,
    };
  } finally {
    await context.close();
  }
}

const work = mkdtempSync(join(tmpdir(), 'tavric-transport-speed-'));
const browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
const env = { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY: '1920x1080', TAVRIC_SCRIPTED_COUNTER: '1' };
if (values.grain) env.TAVRIC_SCRIPTED_GRAIN = '1';
const host = await startHost(appPath, { work, env, settings: { page_port: 0 }, keepLog: false });
try {
  const wt = await watch(browser, host, '');
  const dc = await watch(browser, host, 'webrtc');
  const line = (r) =>
    `${r.transport.padEnd(14)} painted ${r.painted} (${r.fps.toFixed(1)} fps) · arrival→paint p50 ${r.p50.toFixed(1)} ms p99 ${r.p99.toFixed(1)} ms · dropped ${r.dropped} · lost ${r.lost}`;
  console.log(`1080p30${values.grain ? ' with grain' : ''}, ${seconds} s each`);
  console.log(line(wt));
  console.log(line(dc));
  console.log(`data channels / WebTransport: frames painted ${(dc.painted / wt.painted).toFixed(3)}× (goal ≥ 1.0), p99 ${(dc.p99 / wt.p99).toFixed(3)}× (goal ≤ 1.1), dropped ${dc.dropped} (goal 0)`);
} finally {
  host.child.kill('SIGINT');
  await host.exited;
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
