// Page open to the first 4:4:4 paint, beside page open to the first base
// paint, in the same page loads: tavric-app serving a still private X screen
// of red 1-px strokes on blue (the sharp text tests' scene), the page in
// headless Chromium with Sharp text remembered on, on both carriers.
//
// Each load records, in page time (performance.now(), 0 at navigation):
//   submit   the sign-in click
//   base     the first base paint (the page's paint marks)
//   unit     the first chroma unit's arrival
//   sharp    the first animation frame whose canvas shows the strokes' edges
//            within a few codes of the screen (4:2:0 alone smears them far more)
// and prints base and sharp from navigation and from the sign-in click, and
// their ratio. The chroma encoders run at the sharp text test's QP ceiling
// of 4 so the read-back can tell 4:4:4 from 4:2:0.
//
//   flock /tmp/tavric-helper-browser.lock node bench/chroma_lane/first_paint.mjs <tavric-app> [loads per carrier]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, lineLog, signIn, startHost } from '../../tests/browser/host.mjs';
import { paintRoot } from '../../tests/browser/x_paint.mjs';
import { startXvfb } from '../../tests/browser/x_scene.mjs';

const appPath = process.argv[2];
const LOADS = Number(process.argv[3] ?? 5);
if (!appPath) {
  console.error('usage: node first_paint.mjs <tavric-app> [loads per carrier]');
  process.exit(2);
}

const W = 640;
const H = 352;
const RED = 0xff0000;
const BLUE = 0x0000ff;
// How near the screen the edges must come to count as 4:4:4: the sharp text
// test's 3 codes is sometimes missed by one at the stand-in encoder's noise,
// while 4:2:0 alone is off by far more (its first base paint's figure is
// printed beside each load).
const CODES = Number(process.env.TAVRIC_FIRST_PAINT_CODES ?? 6);

/** 1-px red strokes as small text draws them (the sharp text test's glyph cells). */
function isRed(x, y) {
  if (y < 40 || y >= 120 || x < 40 || x >= 600) return false;
  const cx = x % 12;
  const cy = y % 16;
  return cx === 2 || (cy === 8 && cx >= 2 && cx <= 7) || (cx === 9 && cy === 3);
}

/** Stroke pixels and the blue ones beside them, as [x, y, red]. */
function edges() {
  const out = [];
  for (let y = 40; y < 120; y += 1) {
    for (let x = 40; x < 200; x += 1) {
      const near = isRed(x - 1, y) || isRed(x + 1, y) || isRed(x, y - 1) || isRed(x, y + 1);
      if (isRed(x, y) || near) out.push([x, y, isRed(x, y)]);
    }
  }
  return out;
}

/** Page side, before the page's scripts: the marks, and a per-frame read-back of the edges once a picture shows. */
function watch([points, red, blue, codes]) {
  window.__tavricPaintMarks = [];
  window.__tavricChromaUnits = [];
  const t = (window.__firstPaint = { submit: null, base: null, unit: null, sharp: null, worst: null, worstBase: null });
  addEventListener(
    'click',
    (e) => {
      if (t.submit === null && e.target?.id === 'signin-submit') t.submit = performance.now();
    },
    true,
  );
  const frame = () => {
    if (t.base === null && window.__tavricPaintMarks.length > 0) t.base = window.__tavricPaintMarks[0].painted;
    window.__tavricPaintMarks.length = 0;
    if (t.unit === null && window.__tavricChromaUnits.length > 0) t.unit = window.__tavricChromaUnits[0].at;
    const c = document.getElementById('screen');
    if (t.base !== null && c && c.width > 0) {
      const g = c.getContext('2d', { willReadFrequently: true });
      const d = g.getImageData(0, 0, 200, 120).data;
      let worst = 0;
      for (const [x, y, isRed] of points) {
        const want = isRed ? red : blue;
        const i = (y * 200 + x) * 4;
        for (let k = 0; k < 3; k++) worst = Math.max(worst, Math.abs(d[i + k] - ((want >> (16 - 8 * k)) & 0xff)));
      }
      t.worst = worst;
      if (t.worstBase === null) t.worstBase = worst;
      if (worst <= codes) t.sharp = performance.now();
    }
    if (t.sharp === null) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

const work = mkdtempSync(join(tmpdir(), 'tavric-first-paint-'));
const browser = await launchChromium({ args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-webgl'] });
const points = edges();
const summary = [];
try {
  for (const [carrier, page] of [['WebTransport', ''], ['data channels', 'webrtc']]) {
    const { xvfb, display } = await startXvfb({ width: W, height: H });
    const painter = await paintRoot(display, W, H, (x, y) => (isRed(x, y) ? RED : BLUE));
    const log = lineLog();
    const host = await startHost(appPath, {
      work,
      env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${W}x${H}`, TAVRIC_X11_DISPLAY: display, TAVRIC_CHROMA_MAX_QP: '4' },
      release: true,
      keepLog: false,
      onLine: (l) => log.push(l),
    });
    const rows = [];
    const from = log.lines.length;
    try {
      for (let i = 0; i < LOADS; i++) {
        const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
        try {
          const tab = await context.newPage();
          await tab.addInitScript(() => localStorage.setItem('tavric.sharpText', 'on'));
          await tab.addInitScript(watch, [points, RED, BLUE, CODES]);
          await signIn(tab, host, HUNG, page);
          const shown = await tab
            .waitForFunction(() => window.__firstPaint?.sharp !== null, null, { timeout: 15_000, polling: 100 })
            .then(() => true, () => false);
          const t = await tab.evaluate(() => window.__firstPaint);
          if (!shown) {
            console.log(`${carrier} load ${i + 1}: no 4:4:4 paint within 15 s (base ${t.base}, worst ${t.worst}); left out`);
            continue;
          }
          const row = { ...t };
          const submit = row.submit;
          rows.push(row);
          console.log(
            `${carrier} load ${i + 1}: from navigation base ${row.base.toFixed(0)} ms, 4:4:4 ${row.sharp.toFixed(0)} ms ` +
              `(chroma unit ${row.unit?.toFixed(0)} ms); from sign-in base ${(row.base - submit).toFixed(0)} ms, ` +
              `4:4:4 ${(row.sharp - submit).toFixed(0)} ms; ratio ${(row.sharp / row.base).toFixed(2)} / ` +
              `${((row.sharp - submit) / (row.base - submit)).toFixed(2)}; edges off by ${row.worstBase} codes at the base paint, ${row.worst} at 4:4:4`,
          );
        } finally {
          await context.close();
        }
      }
      // TAVRIC_FIRST_PAINT_LOG=1: the host's chroma lane lines of the loads, to see where the time went.
      if (process.env.TAVRIC_FIRST_PAINT_LOG === '1') {
        for (const l of log.lines.slice(from).filter((l) => /chroma|key|settle|demand|request/i.test(l)).slice(0, 120)) console.log(`  host: ${l}`);
      }
    } finally {
      host.child.kill('SIGINT');
      await host.exited;
      painter.close();
      xvfb.kill('SIGKILL');
    }
    const base = median(rows.map((r) => r.base));
    const sharp = median(rows.map((r) => r.sharp));
    const baseS = median(rows.map((r) => r.base - r.submit));
    const sharpS = median(rows.map((r) => r.sharp - r.submit));
    const ratios = rows.map((r) => r.sharp / r.base);
    summary.push(
      `${carrier}: median over ${rows.length} loads, from navigation base ${base.toFixed(0)} ms, 4:4:4 ${sharp.toFixed(0)} ms, ` +
        `ratio ${(sharp / base).toFixed(2)} (per load ${Math.min(...ratios).toFixed(2)}..${Math.max(...ratios).toFixed(2)}); ` +
        `from sign-in base ${baseS.toFixed(0)} ms, 4:4:4 ${sharpS.toFixed(0)} ms, ratio ${(sharpS / baseS).toFixed(2)} (goal <= 1.5); ` +
        // The first load meets a chain that has just started, the later ones a running chain.
        `first load ratio ${rows[0] ? (rows[0].sharp / rows[0].base).toFixed(2) : '-'}, ` +
        `later loads median ${rows.length > 1 ? (median(rows.slice(1).map((r) => r.sharp)) / median(rows.slice(1).map((r) => r.base))).toFixed(2) : '-'}`,
    );
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
for (const line of summary) console.log(line);
