// The composed host behind a capped link: tavric-app runs in a network
// namespace the test makes, reached over a veth pair whose host side is
// shaped with `tc qdisc … tbf`; headless Chromium watches from the
// viewers' namespace. The run holds the link free for 20 s, caps it at 2 Mbit/s for
// 40 s, then lifts the cap for 60 s, and prints what the host's link
// estimator logged (its rung and the delivery rate the viewer's reports show),
// the primary chain's encoder target (its ladder's published decision) and
// the page's paints per second, every 5 s.
//
// It runs three ways: with capacity probes on and a viewer that answers their
// markers; with probes on and a viewer that sends no probe receipts (as a
// first-cut viewer does: the probes must back off without harm); and with
// TAVRIC_WT_CAPACITY_PROBE=0. Each asserts what a capped link must give: the
// estimator reads a delivery rate from the viewer's reports before, under and
// after the cap, under the cap no more than the cap, and the picture keeps
// changing throughout; the lane's shedding at the cap steps the encoder
// target under the cap within 10 s. With the answering viewer the target
// climbs after the lift, a capacity probe confirming a rung; without receipts
// no probe confirms, and with probes off no train begins. Beside it each run
// prints, every 5 s, what the page received (the viewer side of the veth),
// the paint gaps over 200 ms and the largest arrival-to-paint time.
// TAVRIC_LINK_CAP_RUNS picks runs by name (answering, silent, off). The host
// serves a private X desktop that never rests (x_scene.mjs) at 1280x720,
// which binds a 2 Mbit/s cap; TAVRIC_LINK_CAP_SCENE=scripted serves the
// scripted display instead (under 50 kbit/s: TAVRIC_LINK_CAP_KBPS=40 makes
// it bind). Needs root (ip netns, tc); not part of scripts/test.sh.
//
//   node tests/browser/link_cap_test.mjs <tavric-app>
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
  console.error('usage: node link_cap_test.mjs <tavric-app>');
  process.exit(2);
}

const link = cappedLink({ name: 'tavric-cap', prefix: 'tv', subnet: '10.77.0' });
// TAVRIC_LINK_CAP_KBPS names another cap; TAVRIC_LINK_CAP_LOG a file that
// takes every line the host writes.
const CAP_KBPS = Number(process.env.TAVRIC_LINK_CAP_KBPS ?? 2000);
const LOG = process.env.TAVRIC_LINK_CAP_LOG;
const SCENE = process.env.TAVRIC_LINK_CAP_SCENE ?? 'x11';
const WIDTH = 1280;
const HEIGHT = 720;
const FREE_S = 20;
const CAPPED_S = 40;
const LIFTED_S = 60;

const work = mkdtempSync(join(tmpdir(), 'tavric-link-cap-'));
let browser;
let scene;

before(async () => {
  link.up();
  if (SCENE === 'x11') scene = await startXScene({ width: WIDTH, height: HEIGHT });
  browser = await launchChromium({ netns: link.viewNs });
});

after(async () => {
  await browser?.close();
  scene?.stop();
  link.down();
  rmSync(work, { recursive: true, force: true });
});

// A first-cut viewer: every probe receipt it would write on the control
// stream is dropped (one write is one length-prefixed JSON frame).
function dropProbeReceipts() {
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  window.__droppedReceipts = 0;
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof Uint8Array && chunk.length > 4) {
      const body = text.decode(chunk.subarray(4, Math.min(chunk.length, 64)));
      if (/"t":"(?:wt_frame_)?probe_receipt"/.test(body)) {
        window.__droppedReceipts += 1;
        return Promise.resolve();
      }
    }
    return write.call(this, chunk);
  };
}

const RUNS = [
  { name: 'answering', what: 'probes on, the viewer answers their markers', env: {}, receipts: true },
  { name: 'silent', what: 'probes on, a viewer that sends no probe receipts', env: {}, receipts: false },
  { name: 'off', what: 'probes off (TAVRIC_WT_CAPACITY_PROBE=0)', env: { TAVRIC_WT_CAPACITY_PROBE: '0' }, receipts: true },
];
const picked = (process.env.TAVRIC_LINK_CAP_RUNS ?? 'answering,silent,off').split(',');

for (const run of RUNS.filter((r) => picked.includes(r.name))) {
  test(`a capped viewer link, ${run.what}: the estimator reads the delivery the cap allows and the picture keeps changing`, async () => {
    const rows = [];
    // The primary chain's encoder target, as its ladder decides it.
    const targets = [];
    // When the link estimator's capacity probes confirmed a rung, and every
    // capacity event and train outcome it logged.
    const confirmed = [];
    let capacityRows = 0;
    const env = { ...run.env, ...(scene ? { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` } : {}) };
    // The host runs inside the namespace.
    const host = await startHost(link.wrap(appPath, work), {
      work,
      home: join(work, `home-${run.name}`),
      settings: { page_port: 0 },
      env,
      keepLog: false,
      onLine: (line) => {
        if (LOG) appendFileSync(LOG, line + '\n');
        const ladder = / ladder step=(\d+) rung_kbps=(\d+) .*rate_kbps=(\d+)/.exec(line);
        if (ladder) rows.push({ at: Date.now(), step: +ladder[1], rung: +ladder[2], rate: +ladder[3] });
        const decision = /chain ladder (?:decision|armed) sid=0 (?:kbps|top_kbps)=(\d+)/.exec(line);
        if (decision) targets.push({ at: Date.now(), kbps: +decision[1] });
        if (/ladder probe probe="Confirmed/.test(line)) confirmed.push(Date.now());
        if (/WT capacity event|capacity train outcome|ladder probe/.test(line)) capacityRows += 1;
        if (/WT recovery cut before key arm|ladder probe|tier select|capacity train outcome/.test(line)) {
          console.log(`  host: ${line.slice(0, 240)}`);
        }
      },
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      const tab = await context.newPage();
      await tab.addInitScript(instrument);
      await tab.addInitScript(() => {
        window.__tavricPaintMarks = [];
      });
      if (!run.receipts) await tab.addInitScript(dropProbeReceipts);
      await link.signIn(tab, host);
      await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);

      const start = Date.now();
      const phase = (t) => (t < start + FREE_S * 1000 ? 'free' : t < start + (FREE_S + CAPPED_S) * 1000 ? 'capped' : 'lifted');
      const samples = [];
      let lastPaints = await tab.evaluate(() => window.__marks.paints.length);
      let lastRx = link.rxBytes();
      let capped = false;
      let lifted = false;
      for (let s = 5; s <= FREE_S + CAPPED_S + LIFTED_S; s += 5) {
        await sleep(start + s * 1000 - Date.now());
        if (!capped && s >= FREE_S) {
          link.cap(CAP_KBPS);
          capped = true;
        }
        if (!lifted && s >= FREE_S + CAPPED_S) {
          link.lift();
          lifted = true;
        }
        const { paints, gaps, lag } = await tab.evaluate((from) => {
          const p = window.__marks.paints;
          let over = 0;
          let longest = 0;
          for (let i = Math.max(from, 1); i < p.length; i++) {
            const gap = p[i] - p[i - 1];
            if (gap > 200) over += 1;
            longest = Math.max(longest, gap);
          }
          const marks = window.__tavricPaintMarks.splice(0);
          const lags = marks.map((m) => m.painted - m.arrival);
          return { paints: p.length, gaps: { over, longest: Math.round(longest) }, lag: lags.length ? Math.round(Math.max(...lags)) : null };
        }, lastPaints);
        const rx = link.rxBytes();
        const row = rows.at(-1);
        const sample = {
          s,
          phase: phase(start + (s - 5) * 1000),
          fps: (paints - lastPaints) / 5,
          rung: row?.rung,
          rate: row?.rate,
          target: targets.at(-1)?.kbps,
          rxKbps: Math.round(((rx - lastRx) * 8) / 5 / 1000),
          gaps,
          lag,
        };
        lastPaints = paints;
        lastRx = rx;
        samples.push(sample);
        console.log(
          `  t=${s}s ${sample.phase} paints/s=${sample.fps} rung_kbps=${sample.rung} rate_kbps=${sample.rate} encoder_kbps=${sample.target}` +
            ` page_rx_kbps=${sample.rxKbps} gaps_over_200ms=${gaps.over} longest_gap_ms=${gaps.longest} arrival_to_paint_max_ms=${lag}`,
        );
      }
      // A pass reads the reports of the 10 s before it: the rows from 10 s
      // into the cap on see only capped delivery.
      const settled = (r) => r.at > start + (FREE_S + 10) * 1000 && r.at <= start + (FREE_S + CAPPED_S) * 1000;
      const cappedRows = rows.filter(settled);
      assert.ok(cappedRows.length > 0, 'the estimator logged its passes under the cap');
      for (const r of cappedRows) {
        assert.ok(r.rate > 0 && r.rate <= CAP_KBPS * 1.1, `a delivery rate within the cap: ${JSON.stringify(r)}`);
      }
      const free = rows.filter((r) => r.at <= start + FREE_S * 1000);
      const afterLift = rows.filter((r) => r.at > start + (FREE_S + CAPPED_S + 15) * 1000);
      assert.ok(free.some((r) => r.rate > 0), `a delivery rate before the cap: ${JSON.stringify(free)}`);
      assert.ok(afterLift.some((r) => r.rate > 0), `a delivery rate after the cap: ${JSON.stringify(afterLift)}`);
      for (const x of samples) assert.ok(x.fps > 0, `the picture keeps changing (t=${x.s}s, ${x.phase})`);
      // What the encoder was told: the first target under the cap, the target
      // at the lift and at the end. The lane sheds what the capped carrier
      // cannot take, and each shed tells the ladder the link is over.
      const targetAt = (t) => targets.filter((x) => x.at <= t).at(-1)?.kbps;
      const capAt = start + FREE_S * 1000;
      const liftAt = start + (FREE_S + CAPPED_S) * 1000;
      const firstUnder = targets.find((x) => x.at > capAt && x.kbps < CAP_KBPS);
      const atLift = targetAt(liftAt);
      const atEnd = targetAt(Date.now());
      const confirmedAfterLift = confirmed.filter((t) => t > liftAt).length;
      const lastCapped = samples.filter((x) => x.phase === 'capped').at(-1);
      const dropped = await tab.evaluate(() => window.__droppedReceipts ?? 0);
      console.log(`  capacity rows: ${capacityRows}; probes confirmed after the lift: ${confirmedAfterLift}; receipts held back: ${dropped}`);
      console.log(
        `  encoder target: under the cap ${firstUnder ? `${((firstUnder.at - capAt) / 1000).toFixed(1)} s after it` : 'never'},` +
          ` ${atLift} kbit/s at the lift, ${atEnd} kbit/s at the end;` +
          ` arrival-to-paint at the end of the cap ${lastCapped?.lag} ms (goal under 500)`,
      );
      assert.ok(firstUnder && firstUnder.at - capAt <= 10_000, `the target goes under the cap within 10 s: ${JSON.stringify(firstUnder)}`);
      assert.ok(atLift < CAP_KBPS, `the target is under the cap when it is lifted: ${atLift}`);
      if (run.env.TAVRIC_WT_CAPACITY_PROBE === '0') {
        assert.equal(capacityRows, 0, 'with probes off no capacity train begins');
      } else if (run.receipts) {
        assert.ok(atEnd > atLift, `the target climbs after the lift: ${atLift} -> ${atEnd}`);
        // The viewer answers the capacity trains' markers: once the link is
        // free a train's window shows the rate it offered and the probe confirms.
        assert.ok(confirmedAfterLift > 0, 'a capacity probe confirms after the lift');
      } else {
        assert.ok(dropped > 0, 'the host sent probe markers the viewer left unanswered');
        assert.equal(confirmed.length, 0, 'no probe confirms without receipts');
      }
    } finally {
      await context.close();
      host.child.kill('SIGINT');
      await host.exited;
    }
  });
}
