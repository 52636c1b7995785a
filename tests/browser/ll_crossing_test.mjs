// The full-resolution base crossing the low-latency threshold on a live
// link: tavric-app runs in a network namespace the test makes, reached over a
// veth pair whose host side is shaped with `tc qdisc … tbf`; headless
// Chromium watches from the viewers' namespace. The run holds the link free for
// 20 s, caps it at 3 Mbit/s for 40 s (the primary chain's encoder target goes
// below 6,000,000 bit/s, where low-latency rate control pays), then lifts the
// cap for 90 s. The host serves a private X desktop that never rests
// (x_scene.mjs), so the video binds the cap.
//
// It asserts what the crossing must give: under the cap the host logs
// "full-res base LL crossing — encoder swapped on SCK queue" with ll=true, the
// stream is never rebuilt (one "SCK(zc) stream built" for the whole run),
// the watchdog keeps writing its health line, and the page's painted frame
// ids keep rising across the swap; once the lifted link takes the target
// back above the threshold, the swap back (ll=false) is logged too. It prints
// the swaps, the encoder targets, the watchdog's lines and the paints per
// 5 s. Needs root (ip netns, tc); not part of scripts/test.sh.
//
//   node tests/browser/ll_crossing_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { cappedLink, sleep } from './capped_link.mjs';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { startXScene } from './x_scene.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node ll_crossing_test.mjs <tavric-app>');
  process.exit(2);
}

const link = cappedLink({ name: 'tavric-ll', prefix: 'tl', subnet: '10.78.0' });
// TAVRIC_LL_CROSSING_LOG names a file that takes every line the host writes.
const LOG = process.env.TAVRIC_LL_CROSSING_LOG;
const CAP_KBPS = Number(process.env.TAVRIC_LL_CROSSING_KBPS ?? 3000);
const LL_THRESHOLD_KBPS = 6000;
const WIDTH = 1280;
const HEIGHT = 720;
const FREE_S = 20;
const CAPPED_S = 40;
const LIFTED_S = 90;

const work = mkdtempSync(join(tmpdir(), 'tavric-ll-crossing-'));
let browser;
let scene;

before(async () => {
  link.up();
  scene = await startXScene({ width: WIDTH, height: HEIGHT });
  browser = await launchChromium({ netns: link.viewNs });
});

after(async () => {
  await browser?.close();
  scene?.stop();
  link.down();
  rmSync(work, { recursive: true, force: true });
});

test('a capped link takes the base across the low-latency threshold with an in-place swap and no rebuild', async () => {
  const swaps = [];
  const targets = [];
  const builds = [];
  const watchdog = { health: 0, stalled: 0, rebuilt: 0, idleRefresh: 0 };
  // The host runs inside the namespace.
  const host = await startHost(link.wrap(appPath, work), {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
    keepLog: false,
    onLine: (line) => {
      if (LOG) appendFileSync(LOG, line + '\n');
      const swap = /full-res base LL crossing — encoder swapped on SCK queue kbps=(\d+) ll=(true|false)/.exec(line);
      if (swap) {
        swaps.push({ at: Date.now(), kbps: +swap[1], ll: swap[2] === 'true' });
        console.log(`  host: ${line.slice(line.indexOf('full-res')).slice(0, 240)}`);
      }
      const decision = /chain ladder (?:decision|armed) sid=0 (?:kbps|top_kbps)=(\d+)/.exec(line);
      if (decision) targets.push({ at: Date.now(), kbps: +decision[1] });
      if (/SCK\(zc\) stream built/.test(line)) builds.push(Date.now());
      if (/SCK zero-copy health/.test(line)) watchdog.health += 1;
      if (/SCK\(zc\) stream stalled/.test(line)) watchdog.stalled += 1;
      if (/SCK\(zc\) (?:error stop|source change) — rebuilding|rebuilding encoder|rebuilding capture geometry/.test(line))
        watchdog.rebuilt += 1;
      if (/idle scaled session mode refresh/.test(line)) watchdog.idleRefresh += 1;
      if (/full-res LL|LL swap|SCK\(zc\) stream stalled|base codec renegotiated/.test(line) && !swap) {
        console.log(`  host: ${line.slice(0, 240)}`);
      }
    },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await tab.addInitScript(instrument);
    // Every painted frame's fid, as the viewer reports it to a page that asks.
    await tab.addInitScript(() => {
      window.__tavricPaintMarks = [];
    });
    await link.signIn(tab, host);
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);

    const paints = [];
    const readPaints = async () => {
      const marks = await tab.evaluate(() => window.__tavricPaintMarks.splice(0));
      const now = Date.now();
      for (const m of marks) paints.push({ at: now, fid: m.fid });
      return marks.length;
    };
    const start = Date.now();
    const capAt = start + FREE_S * 1000;
    const liftAt = start + (FREE_S + CAPPED_S) * 1000;
    let capped = false;
    let lifted = false;
    for (let s = 1; s <= FREE_S + CAPPED_S + LIFTED_S; s += 1) {
      await sleep(start + s * 1000 - Date.now());
      if (!capped && s >= FREE_S) {
        link.cap(CAP_KBPS);
        capped = true;
        console.log(`  t=${s}s cap ${CAP_KBPS} kbit/s`);
      }
      if (!lifted && s >= FREE_S + CAPPED_S) {
        link.lift();
        lifted = true;
        console.log(`  t=${s}s cap lifted`);
      }
      const n = await readPaints();
      if (s % 5 === 0) {
        console.log(
          `  t=${s}s paints(last 1 s)=${n} encoder_kbps=${targets.at(-1)?.kbps} swaps=${swaps.length} builds=${builds.length}` +
            ` health_lines=${watchdog.health}`,
        );
      }
    }
    console.log(`  swaps: ${JSON.stringify(swaps.map((x) => ({ t_s: (x.at - start) / 1000, kbps: x.kbps, ll: x.ll })))}`);
    console.log(`  watchdog: ${JSON.stringify(watchdog)}; stream builds: ${builds.length}`);

    const intoLl = swaps.find((x) => x.at > capAt && x.ll);
    assert.ok(intoLl, `a swap into low latency under the cap: ${JSON.stringify(swaps)}`);
    assert.ok(intoLl.kbps < LL_THRESHOLD_KBPS, `the swap came at a target below the threshold: ${JSON.stringify(intoLl)}`);
    assert.equal(builds.length, 1, 'the stream is built once and never rebuilt');
    assert.equal(watchdog.stalled, 0, 'no stall rebuild');
    assert.equal(watchdog.rebuilt, 0, 'no other rebuild');
    assert.ok(watchdog.health >= (FREE_S + CAPPED_S + LIFTED_S) / 2 - 2, `the watchdog's health line every 2 s: ${watchdog.health}`);
    // The painted fids keep rising across the swap, and the page keeps
    // painting after it.
    for (let i = 1; i < paints.length; i += 1) {
      assert.ok(paints[i].fid > paints[i - 1].fid, `painted fids rise: ${paints[i - 1].fid} then ${paints[i].fid}`);
    }
    const afterSwap = paints.filter((p) => p.at > intoLl.at + 1000 && p.at < liftAt);
    assert.ok(afterSwap.length > 0, 'the page paints after the swap, under the cap');
    const beforeSwap = paints.filter((p) => p.at <= intoLl.at);
    console.log(
      `  painted fids: last before the swap ${beforeSwap.at(-1)?.fid}, first after it ${
        paints.find((p) => p.at > intoLl.at)?.fid
      }, ${afterSwap.length} paints in the capped time after it`,
    );
    // Lifting the cap crosses back, once the target climbs past the threshold.
    const above = targets.find((x) => x.at > liftAt && x.kbps >= LL_THRESHOLD_KBPS);
    const back = swaps.find((x) => x.at > liftAt && !x.ll);
    console.log(
      `  after the lift: target above the threshold ${above ? `${((above.at - liftAt) / 1000).toFixed(1)} s after it` : 'never'},` +
        ` swap back ${back ? `${((back.at - liftAt) / 1000).toFixed(1)} s after it at ${back.kbps} kbit/s` : 'none'}`,
    );
    if (above) assert.ok(back, 'the target above the threshold swaps the session back out of low latency');
    assert.ok(above, `the lifted link takes the target back above ${LL_THRESHOLD_KBPS} kbit/s`);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
});
