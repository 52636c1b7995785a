// Joining a still screen against a cold start, side by side in one run. A
// benchmark: it prints figures beside the goal and checks nothing.
//
// The host, started with the release profile's switches as scripts/run.sh
// starts it, serves the scripted display still (TAVRIC_SCRIPTED_DISPLAY_STILL=1)
// at 1920 × 1080 over WebTransport.
// - cold start: a first viewer on a host just started (no capture chain
//   running), from its session opening to its first painted picture; a host
//   of its own for each try.
// - join: a second viewer beside a first one that watches, on the same still
//   screen: its chain runs and captures nothing new, so the host keys the
//   joining viewer from its newest image.
// Goal: the join's p50 and p99 at most 1.0 × the cold start's.
//
//   node tests/browser/join_speed_bench.mjs <tavric-app> [--tries 20] [--size 1920x1080]
//
// Build tavric-app with the release preset for figures that mean something.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, startHost } from './host.mjs';
import { percentile, viewer } from './join_probe.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { tries: { type: 'string', default: '20' }, size: { type: 'string', default: '1920x1080' } },
});
const appPath = positionals[0];
const TRIES = Number(values.tries);
if (!appPath || !Number.isInteger(TRIES) || TRIES < 1 || !/^\d+x\d+$/.test(values.size)) {
  console.error('usage: node join_speed_bench.mjs <tavric-app> [--tries N] [--size WxH]');
  process.exit(2);
}

async function withHost(body) {
  const work = mkdtempSync(join(tmpdir(), 'tavric-join-bench-'));
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY: values.size, TAVRIC_SCRIPTED_DISPLAY_STILL: '1' },
    keepLog: false,
    release: true,
  });
  try {
    return await body(host);
  } finally {
    host.child.kill('SIGINT');
    await host.exited;
    rmSync(work, { recursive: true, force: true });
  }
}

const figures = (xs) => `p50 ${percentile(xs, 50).toFixed(0)} ms, p99 ${percentile(xs, 99).toFixed(0)} ms`;

const browser = await launchChromium();
try {
  const cold = [];
  for (let i = 0; i < TRIES; i++) {
    cold.push(
      await withHost(async (host) => {
        const first = await viewer(browser, host);
        await first.context.close();
        return first.firstMs;
      }),
    );
  }
  const joins = await withHost(async (host) => {
    const first = await viewer(browser, host);
    const times = [];
    for (let i = 0; i < TRIES; i++) {
      const second = await viewer(browser, host);
      times.push(second.firstMs);
      await second.context.close();
    }
    await first.context.close();
    return times;
  });
  console.log(`still ${values.size} screen, WebTransport, ${TRIES} tries each`);
  console.log(`  cold start: session open → first picture ${figures(cold)}`);
  console.log(`  join:       session open → first picture ${figures(joins)}`);
  const ratio = (p) => (percentile(joins, p) / percentile(cold, p)).toFixed(2);
  console.log(`  join / cold start: p50 ${ratio(50)}×, p99 ${ratio(99)}× (goal ≤ 1.0×)`);
} finally {
  await browser.close();
}
