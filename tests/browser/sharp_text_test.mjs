// "Sharp text" end to end: tavric-app serving a private X screen of red 1-px
// strokes on blue (painted through the X protocol, x_paint.mjs), and the
// page in headless Chromium (WebGL2 on SwiftShader) on both of its carriers.
// With Sharp text on (as this browser remembers it) the statistics say
// "4:4:4" and the canvas read back at the strokes' edges is the X screen within
// 3 codes, where 4:2:0 alone smears the colour by far more; switched off, the
// host hears it and the chroma units stop within 1 s.
//
// The host sends the primary's chroma lane only on the single-stream wire,
// which the page asks for while Sharp text is wanted. The chroma encoders run
// here with a QP ceiling of 2 (TAVRIC_CHROMA_MAX_QP) so the read-back shows
// the recombination itself: at the default ceiling of 16 the stand-in
// encoder's chroma alone is off by up to 8 codes at the strokes' edges, and
// the base's luma takes up to 2 of the 3 codes allowed. At a ceiling of 4 the
// margin left depends on the encoder's history: on a busy machine the chroma
// encoder may see the screen's first picture, then the next one (a delta),
// before the lane's INIT changes and asks for a key of that picture again;
// the rate then gives that key quantiser 3, whose Cb is off by 1.5 codes at a
// stroke's edge where the first key's (quantiser 4) is off by 0.5, and the
// picture by 4 codes. The page's own half is checked with real H.264 in
// viewer/test/page/chroma_test.mjs.
//
// Screenshots of the 4:4:4 picture with its statistics, and of the page once
// switched off, are saved to look at: TAVRIC_SCREENSHOTS, else
// screenshots/sharp_text beside the tavric-app given.
//
// Given "reference", the host runs in reference mode
// (TAVRIC_HOST_CONTROL_MODE=reference): every session decided in process,
// the primary's chroma lane beside it, on both carriers. Over data channels
// the unsupervised primary (TAVRIC_MULTISTREAM=0) opens that lane only once
// the page turned Sharp text on, so the host's log shows the viewer's
// "chroma" before the lane's opening; with workspaces on
// (TAVRIC_MULTISTREAM=1, as the release profile sets it) the primary is the
// supervised forwarder set's, which opens its chroma lane beside the base
// lane on the single-stream wire, and the session's link estimator, beside
// the set, permits the chroma ("ladder" rows with chroma=true).
//
//   node tests/browser/sharp_text_test.mjs <tavric-app> [reference]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, lineLog, screenshots, signIn, startHost } from './host.mjs';
import { paintRoot } from './x_paint.mjs';
import { startXvfb } from './x_scene.mjs';

const appPath = process.argv[2];
const mode = process.argv[3];
if (!appPath || (mode !== undefined && mode !== 'reference')) {
  console.error('usage: node sharp_text_test.mjs <tavric-app> [reference]');
  process.exit(2);
}
const modeEnv = mode === 'reference' ? { TAVRIC_HOST_CONTROL_MODE: 'reference' } : {};

const W = 640;
const H = 352;
const RED = 0xff0000;
const BLUE = 0x0000ff;
const work = mkdtempSync(join(tmpdir(), 'tavric-sharp-text-'));
const shoot = screenshots('sharp_text', appPath);
let browser;

/** 1-px red strokes as small text draws them: columns, rows and dots, over a band of the screen. */
function isRed(x, y) {
  if (y < 40 || y >= 120 || x < 40 || x >= 600) return false;
  const cx = x % 12;
  const cy = y % 16;
  // A glyph cell of 12 × 16: a stem, a bar across its middle, a dot beside it.
  return cx === 2 || (cy === 8 && cx >= 2 && cx <= 7) || (cx === 9 && cy === 3);
}

/** Stroke pixels and the blue pixels right beside them: where 4:2:0 smears the colour. */
function glyphEdges() {
  const out = [];
  for (let y = 40; y < 120; y += 1) {
    for (let x = 40; x < 200; x += 1) {
      const near = isRed(x - 1, y) || isRed(x + 1, y) || isRed(x, y - 1) || isRed(x, y + 1);
      if (isRed(x, y) || near) out.push([x, y]);
    }
  }
  return out;
}

const EDGES = glyphEdges();

/** Page side: the largest difference from the source over the points, or null before a picture. */
function worstAt([points, red, blue]) {
  const c = document.getElementById('screen');
  if (!c || document.body.dataset.state !== 'picture' || c.width === 0) return null;
  const g = c.getContext('2d', { willReadFrequently: true });
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let worst = 0;
  for (const [x, y, isRed] of points) {
    const want = isRed ? red : blue;
    const i = (y * c.width + x) * 4;
    for (let k = 0; k < 3; k++) worst = Math.max(worst, Math.abs(d[i + k] - ((want >> (16 - 8 * k)) & 0xff)));
  }
  return worst;
}

async function until(check, what, ms = HUNG.timeout) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last.done) return last;
    if (Date.now() >= end) assert.fail(`timed out waiting for ${typeof what === 'function' ? what() : what} (${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  browser = await launchChromium({ args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-webgl'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Each case on both of the page's carriers: "/" (WebTransport) and "/webrtc" (data channels);
// in reference mode the data channels both with and without workspaces.
const carriers =
  mode === 'reference'
    ? [
        ['WebTransport', '', {}],
        ['data channels', 'webrtc', { TAVRIC_MULTISTREAM: '0' }],
        ['data channels with workspaces on', 'webrtc', { TAVRIC_MULTISTREAM: '1' }],
      ]
    : [
        ['WebTransport', '', {}],
        ['data channels', 'webrtc', {}],
      ];
for (const [carrier, page, carrierEnv] of carriers) {
  const shot = carrierEnv.TAVRIC_MULTISTREAM === '1' ? `${page}-workspaces` : page || 'wt';
  test(`red 1-px text on blue shows in 4:4:4, and switched off the chroma stops within 1 s, over ${carrier}`, async () => {
    const { xvfb, display } = await startXvfb({ width: W, height: H });
    const painter = await paintRoot(display, W, H, (x, y) => (isRed(x, y) ? RED : BLUE));
    const log = lineLog();
    const host = await startHost(appPath, {
      work,
      // A port of its own: another host on this machine may hold the default one.
      settings: { page_port: 0 },
      env: {
        TAVRIC_WEB_WT: '0',
        TAVRIC_SCRIPTED_DISPLAY: `${W}x${H}`,
        TAVRIC_X11_DISPLAY: display,
        TAVRIC_CHROMA_MAX_QP: '2',
        ...modeEnv,
        ...carrierEnv,
      },
      release: true,
      onLine: (l) => log.push(l),
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      const tab = await context.newPage();
      // The person turned Sharp text on in this browser before: the page asks for the single-stream wire.
      await tab.addInitScript(() => {
        window.__tavricChromaUnits = [];
        localStorage.setItem('tavric.sharpText', 'on');
      });
      await signIn(tab, host, HUNG, page);
      await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
      await tab.click('#btn-stats');
      assert.equal(await tab.isVisible('#btn-sharp'), true, 'Sharp text is offered');
      assert.equal(await tab.getAttribute('#btn-sharp', 'aria-pressed'), 'true', 'and on');
      const points = EDGES.map(([x, y]) => [x, y, isRed(x, y)]);
      const sharp = await until(async () => {
        const stats = await tab.textContent('#stats');
        const worst = await tab.evaluate(worstAt, [points, RED, BLUE]);
        return { done: /^4:4:4$/m.test(stats ?? '') && worst !== null && worst <= 3, worst, stats };
      }, () => `the 4:4:4 picture; the host's chroma lines:\n${log.lines.filter((l) => /chroma/i.test(l)).slice(-30).join('\n')}`);
      assert.ok(sharp.worst <= 3);
      if (mode === 'reference' && page === 'webrtc' && carrierEnv.TAVRIC_MULTISTREAM === '0') {
        const asked = log.lines.findIndex((l) => /control: chroma stream.*(on=true|"on":true)/.test(l));
        const opened = log.lines.findIndex((l) => /primary chroma lane opened/.test(l));
        assert.ok(asked >= 0 && opened > asked, 'the data-channel chroma lane opens once the page asks for Sharp text');
      }
      if (mode === 'reference' && page === 'webrtc' && carrierEnv.TAVRIC_MULTISTREAM === '1') {
        // Beside the forwarder set the session's link estimator runs as it does beside the single
        // primary lane: its full passes measure the primary's lane and permit the chroma shown.
        await log.waitFor(/session media: supervised/);
        await log.waitFor(/link_tick: ladder step=.* chroma=true/);
      }
      await shoot(tab, `${shot}-sharp`);

      // Off: the host is told, and within 1 s no chroma unit comes any more.
      const from = log.lines.length;
      const offAt = await tab.evaluate(() => {
        document.getElementById('btn-sharp').click();
        return performance.now();
      });
      await log.waitFor(/control: chroma stream.*on=false|control: chroma stream.*"on":false/, from);
      await new Promise((r) => setTimeout(r, 3000));
      const late = await tab.evaluate((t) => window.__tavricChromaUnits.filter((u) => u.at > t + 1000).length, offAt);
      assert.equal(late, 0, 'chroma units more than 1 s after the switch');
      assert.match(await tab.textContent('#stats'), /Sharp text is off/);
      await shoot(tab, `${shot}-off`);
    } finally {
      await context.close();
      host.child.kill('SIGINT');
      await host.exited;
      painter.close();
      xvfb.kill('SIGKILL');
    }
  });
}
