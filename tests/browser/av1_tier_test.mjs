// The AV1 tier end to end in the composed host: a viewer whose page decodes
// AV1 is moved to the AV1 tier (the test switch TAVRIC_TEST_TIER=av1 holds
// every session there while AV1 is available), its page reconfigures its
// decoder for the host's "av01" units and keeps painting the moving picture;
// then the AV1 encoder fails (TAVRIC_TEST_AV1_FAIL_AFTER_UNITS), tier
// selection sends the session back to the main tier and the page goes on
// painting H.264. A second case closes an AV1 viewer's tab: its session
// ends and gives back what it took, and the next viewer, whose page decodes
// no AV1, is served H.264 only. A third joins a viewer without AV1 beside one
// that stays on the AV1 tier: from its first unit the newcomer is served
// H.264 only, and the AV1 viewer goes on painting.
// The three cases run side by side, each on a host of its own (its own home
// and password), as most of each is spent waiting for tier selection's passes.
//
//   node tests/browser/av1_tier_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { HUNG, launchChromium, lineLog, signIn, startHost } from './host.mjs';

import { instrument, readPicture } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node av1_tier_test.mjs <tavric-app>');
  process.exit(2);
}

// AV1 units published before the encoder "fails": about 10 s of the AV1
// tier at its 8 fps under a 1 Mbit/s budget, for the checks made on it
// (some 20 paints after the decoder took AV1, a second or two), which must
// all come before the page is back on H.264.
const AV1_UNITS = 80;
// Tier selection runs once a link pass (5 s), the chains' ladders follow at
// once; generous bounds for a loaded machine.
const SWITCH = { timeout: 90_000 };

const work = mkdtempSync(join(tmpdir(), 'tavric-av1-tier-'));
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Before any page script: every decoder configuration, with the paints counted when it was made, and
 * the chunks each configured codec was given to decode (`window.__decoded`, by codec).
 */
function recordConfigures() {
  const configured = [];
  const decoded = {};
  window.__configured = configured;
  window.__decoded = decoded;
  const configure = VideoDecoder.prototype.configure;
  VideoDecoder.prototype.configure = function (config) {
    configured.push({ codec: config.codec, paints: window.__marks?.paints.length ?? 0, at: performance.now() });
    this.__codec = config.codec;
    return configure.call(this, config);
  };
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    const codec = this.__codec ?? 'unconfigured';
    decoded[codec] = (decoded[codec] ?? 0) + 1;
    return decode.call(this, chunk);
  };
}

/** Before any page script: the page's decoder reports no AV1, so its caps say av1=false. */
function refuseAv1() {
  const supported = VideoDecoder.isConfigSupported.bind(VideoDecoder);
  VideoDecoder.isConfigSupported = (config) =>
    config.codec.startsWith('av01') ? Promise.resolve({ supported: false, config }) : supported(config);
}

// Waits until `n` more pictures were painted after `seen` and the bar moved.
async function keepsPainting(tab, what) {
  const a = await tab.evaluate(readPicture);
  const seen = await tab.evaluate(() => window.__marks.paints.length);
  await tab.waitForFunction((n) => window.__marks.paints.length >= n + 10, seen, HUNG);
  const b = await tab.evaluate(readPicture);
  assert.notEqual(b.barFrom, a.barFrom, `the bar moved ${what}`);
  assert.ok(b.left[0] > 150 && b.left[1] < 90 && b.left[2] < 90, `left half red ${what}: ${b.left}`);
}

/**
 * A tab in `context` with the picture probe, the decoder record and `scripts` before any page script, its page
 * errors collected, signed in.
 */
async function openViewer(context, host, scripts = []) {
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  for (const script of [instrument, recordConfigures, ...scripts]) await tab.addInitScript(script);
  await signIn(tab, host);
  return { tab, errors };
}

/**
 * One case on a host of its own that holds its sessions on the AV1 tier under a 1 Mbit/s top (`env` added to its
 * switches): `body({ host, log, mark, heard, newContext })` runs once it serves, where `mark()` is the number of lines
 * the host has said so far, `heard(re, from)` resolves once it has said a line matching `re` (from line `from` on,
 * waiting on its lines) and `newContext()` opens a browser profile that is closed when the case ends. A failed case
 * prints what `report()` answers and the newest `most` of the host's lines that `said` matches, and stops the host,
 * or the run would wait on it until the test's time is up; a passed one drains the host, which must exit cleanly.
 */
async function onAv1Host({ env = {}, said, most = 40, report }, body) {
  const hostLog = lineLog();
  const { lines } = hostLog;
  const host = await startHost(appPath, {
    work: mkdtempSync(join(work, 'case-')),
    // A 1 Mbit/s top: the AV1 tier's range, where it runs at 8 fps.
    settings: { page_port: 0, base_mbps: 1 },
    env: { TAVRIC_TEST_TIER: 'av1', ...env },
    onLine: (line) => hostLog.push(line),
  });
  const log = () => lines.join('\n');
  const mark = () => lines.length;
  const contexts = [];
  const newContext = async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    return context;
  };
  try {
    await body({ host, log, mark, heard: (re, from) => hostLog.waitFor(re, from), newContext });
  } catch (e) {
    const note = await report?.();
    if (note) console.log(note);
    // What the host said about the tier, for the failure's report.
    console.log(lines.filter((l) => said.test(l)).slice(-most).join('\n'));
    host.child.kill('SIGKILL');
    throw e;
  } finally {
    for (const c of contexts) await c.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, log().slice(-20_000));
}

describe('the AV1 tier', { concurrency: true }, () => {
  test('a viewer that decodes AV1 is moved to the AV1 tier, paints it, and is moved back when AV1 fails', async () => {
    const env = { TAVRIC_TEST_AV1_FAIL_AFTER_UNITS: String(AV1_UNITS) };
    const said = /tier select|SVT-AV1|chain ladder decision|published tier/;
    await onAv1Host({ env, said }, async ({ host, log, heard, newContext }) => {
      const { tab, errors } = await openViewer(await newContext(), host);
      await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
      const first = await tab.evaluate(() => window.__configured.map((c) => c.codec));
      assert.ok(first.length > 0 && first[0].startsWith('avc1'), `the session starts on H.264: ${first}`);

      // The AV1 tier: the page is told of the new codec and decodes its units.
      await tab.waitForFunction(() => window.__configured.some((c) => c.codec.startsWith('av01')), null, SWITCH);
      assert.ok(/tier select.*Accepted to=Av1/.test(log()), 'tier selection committed the AV1 tier');
      assert.ok(/SVT-AV1 \(re\)created for AV1 rung/.test(log()), 'the AV1 encoder was made');
      await keepsPainting(tab, 'on the AV1 tier');
      const av1 = await tab.evaluate(() => window.__configured.find((c) => c.codec.startsWith('av01')));
      assert.equal(av1.codec, 'av01.0.13M.08');
      // The switch froze nothing: paints went on from before the decoder was
      // reconfigured to well after it, never more than a second apart. The AV1
      // encoder is made when the tier is committed (160 ms here, 360 ms on a
      // loaded machine) and its rung runs at 8 fps, so the wait across the
      // switch is some 350 ms at rest and over 500 ms under load; a switch
      // that waits on a later key or a repair request takes seconds.
      const gap = await tab.evaluate((at) => {
        const p = window.__marks.paints;
        let most = 0;
        for (let i = Math.max(1, at - 5); i < Math.min(p.length, at + 10); i++) most = Math.max(most, p[i] - p[i - 1]);
        const c = window.__configured;
        const back = c.slice(c.findIndex((x) => x.codec.startsWith('av01')) + 1).some((x) => x.codec.startsWith('avc1'));
        return { most, at, painted: p.length, back };
      }, av1.paints);
      console.log(`the switch to AV1: the longest wait between paints ${Math.round(gap.most)} ms`);
      assert.ok(gap.painted >= av1.paints + 10, `paints after the switch: ${JSON.stringify(gap)}`);
      assert.ok(!gap.back, `the checks on the AV1 tier were made before the encoder failed: ${JSON.stringify(gap)}`);
      assert.ok(gap.most <= 1000, `the picture froze across the switch to AV1: ${JSON.stringify(gap)}`);

      // The encoder fails: back to the main tier, and the page paints H.264 again.
      await tab.waitForFunction(
        () => {
          const c = window.__configured;
          const i = c.findIndex((x) => x.codec.startsWith('av01'));
          return i >= 0 && c.slice(i + 1).some((x) => x.codec.startsWith('avc1'));
        },
        null,
        SWITCH,
      );
      assert.ok(/SVT-AV1 encoder create failed: .* — falling back to H\.264/.test(log()), 'the encoder failed');
      // The chain's ladder stops publishing AV1 as soon as the encoder is
      // unhealthy; the session's tier selection leaves the tier at its next pass.
      await heard(/tier select.*Left from=Av1 why=AV1 unavailable/);
      await keepsPainting(tab, 'back on the main tier');
      assert.deepEqual(errors, []);
    });
  });

  test('a closed AV1 tab gives its tier back: the next viewer without AV1 is served H.264 only', async () => {
    const said = /tier select|session allocator|chain ladder decision|viewer caps|root ending/;
    await onAv1Host({ said }, async ({ host, log, mark, heard, newContext }) => {
      const { tab: first } = await openViewer(await newContext(), host);
      await first.waitForFunction(() => window.__configured.some((c) => c.codec.startsWith('av01')), null, SWITCH);

      // Closing the tab ends the session at once (the page closes its
      // connection); its allocation leaves with it.
      const from = mark();
      await first.close();
      await heard(/session allocator dropped/, from);

      // A new browser profile: the next viewer signs in for itself.
      const { tab: next, errors } = await openViewer(await newContext(), host, [refuseAv1]);
      await next.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
      await heard(/viewer caps .*av1=false/);
      await keepsPainting(next, 'for the viewer without AV1');
      // Past at least one full link pass of the new session.
      await heard(/link_tick: ladder step=/, mark());
      await keepsPainting(next, 'after a link pass');
      const codecs = await next.evaluate(() => window.__configured.map((c) => c.codec));
      assert.ok(codecs.length > 0 && codecs.every((c) => c.startsWith('avc1')), `H.264 only: ${codecs}`);
      assert.deepEqual(errors, []);
    });
  });

  test('a viewer without AV1 joining beside one on the AV1 tier is served H.264 from its first unit', async () => {
    let next;
    const said = /tier select|session allocator|chain ladder decision|viewer caps|lane set changed|SVT-AV1/;
    const report = async () => {
      const seen = await next
        ?.evaluate(() => ({ configured: window.__configured, decoded: window.__decoded }))
        .catch(() => null);
      return seen && `the newcomer saw: ${JSON.stringify(seen)}`;
    };
    await onAv1Host({ said, most: 60, report }, async ({ host, log, mark, heard, newContext }) => {
      const { tab: first, errors: firstErrors } = await openViewer(await newContext(), host);
      await first.waitForFunction(() => window.__configured.some((c) => c.codec.startsWith('av01')), null, SWITCH);
      await keepsPainting(first, 'on the AV1 tier');

      // The AV1 viewer stays; a second profile without AV1 signs in beside it.
      const viewer = await openViewer(await newContext(), host, [refuseAv1]);
      next = viewer.tab;
      const errors = viewer.errors;
      await next.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
      await heard(/viewer caps .*av1=false/);
      await keepsPainting(next, 'for the viewer without AV1');
      // Past at least one full link pass of the new session.
      await heard(/link_tick: ladder step=/, mark());
      await keepsPainting(next, 'after a link pass');
      const seen = await next.evaluate(() => ({ configured: window.__configured, decoded: window.__decoded }));
      const codecs = seen.configured.map((c) => c.codec);
      assert.ok(
        codecs.length > 0 && codecs.every((c) => c.startsWith('avc1')),
        `H.264 only for the newcomer: ${JSON.stringify(seen)}`,
      );
      // The viewer that stayed is served too, whatever its codec now.
      await keepsPainting(first, 'for the AV1 viewer beside the newcomer');
      assert.deepEqual(errors, []);
      assert.deepEqual(firstErrors, []);
    });
  });
});
