// Where the first 4:4:4 picture's error at the strokes' edges comes from.
//
// tavric-app serves the sharp text tests' still scene (red 1-px strokes on
// blue, 640 × 352, the chroma encoders at a QP ceiling of 4) to headless
// Chromium with Sharp text on. The page's decoders are watched: every unit
// handed to a VideoDecoder is copied out, so the base picture and the chroma
// plane the page decoded can be decoded again here (ffmpeg) exactly as the
// page had them. Once the page shows 4:4:4 and the screen has been still a
// while, the canvas is read back. Then, per load:
//
//   page      the canvas's largest difference from the screen at the edges
//             (what tests/browser/sharp_text_test.mjs asks to be ≤ 3)
//   replay    the page's formulas redone here on the decoded base luma and
//             chroma plane, and its largest difference from the canvas
//             anywhere: 0 or 1 means the page recombines what it was given
//             as its formulas say (no edge or row mapping fault)
//   exact     the same formulas on the uncoded luma and plane: what the
//             8-bit sampling alone costs
//   base only the coded base luma with the uncoded plane
//   chroma only the uncoded luma with the coded plane
// and, at the worst edge point, the coded and uncoded Y, Cb and Cr.
//
//   flock /tmp/tavric-helper-browser.lock node bench/chroma_lane/edge_error.mjs <tavric-app> [loads] [carrier: wt|dc]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, lineLog, signIn, startHost } from '../../tests/browser/host.mjs';
import { paintRoot } from '../../tests/browser/x_paint.mjs';
import { startXvfb } from '../../tests/browser/x_scene.mjs';

const appPath = process.argv[2];
const LOADS = Number(process.argv[3] ?? 4);
const CARRIER = process.argv[4] ?? 'wt';
if (!appPath) {
  console.error('usage: node edge_error.mjs <tavric-app> [loads] [wt|dc]');
  process.exit(2);
}

const W = 640;
const H = 352;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];

function isRed(x, y) {
  if (y < 40 || y >= 120 || x < 40 || x >= 600) return false;
  const cx = x % 12;
  const cy = y % 16;
  return cx === 2 || (cy === 8 && cx >= 2 && cx <= 7) || (cx === 9 && cy === 3);
}

// The sharp text test's points: stroke pixels and the blue ones beside them.
const EDGES = [];
for (let y = 40; y < 120; y += 1) {
  for (let x = 40; x < 200; x += 1) {
    const near = isRed(x - 1, y) || isRed(x + 1, y) || isRed(x, y - 1) || isRed(x, y + 1);
    if (isRed(x, y) || near) EDGES.push([x, y]);
  }
}

const rgbAt = (x, y) => (isRed(x, y) ? RED : BLUE);

// The uncoded planes: limited-range BT.709 luma, and the host's chroma plane
// (Cb rows over Cr rows, full range, 14-bit fixed point, clamped at 255).
function exactLuma() {
  const y8 = new Uint8Array(W * H);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [R, G, B] = rgbAt(x, y);
      y8[y * W + x] = Math.round(16 + (219 * (0.2126 * R + 0.7152 * G + 0.0722 * B)) / 255);
    }
  }
  return y8;
}

function exactPlane() {
  const p = new Uint8Array(W * H * 2);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [R, G, B] = rgbAt(x, y);
      p[y * W + x] = Math.min(255, ((8192 * B - 6314 * G - 1878 * R + 8192) >> 14) + 128);
      p[W * H + y * W + x] = Math.min(255, ((8192 * R - 7442 * G - 750 * B + 8192) >> 14) + 128);
    }
  }
  return p;
}

// The page's shader, in doubles, rounded as an 8-bit target rounds.
function recombine(luma, plane) {
  const out = new Uint8Array(W * H * 3);
  const c8 = (v) => Math.round(Math.min(1, Math.max(0, v)) * 255);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const Y = (luma[y * W + x] - 16) / 219;
      const cb = (plane[y * W + x] - 128) / 255;
      const cr = (plane[W * H + y * W + x] - 128) / 255;
      const i = (y * W + x) * 3;
      out[i] = c8(Y + 1.5748 * cr);
      out[i + 1] = c8(Y - 0.18733 * cb - 0.46812 * cr);
      out[i + 2] = c8(Y + 1.8556 * cb);
    }
  }
  return out;
}

/** The largest difference from the screen at the edge points, and where. */
function worstAtEdges(rgb) {
  let worst = { codes: -1 };
  for (const [x, y] of EDGES) {
    const want = rgbAt(x, y);
    for (let k = 0; k < 3; k++) {
      const d = Math.abs(rgb[(y * W + x) * 3 + k] - want[k]);
      if (d > worst.codes) worst = { codes: d, x, y, channel: 'RGB'[k] };
    }
  }
  return worst;
}

function decodeLast(chunks, pixFmt, frameBytes, dir, name) {
  const file = join(dir, `${name}.h264`);
  writeFileSync(file, Buffer.concat(chunks.map((c) => Buffer.from(c, 'base64'))));
  const out = join(dir, `${name}.raw`);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'h264', '-i', file, '-f', 'rawvideo', '-pix_fmt', pixFmt, '-y', out]);
  const all = readFileSync(out);
  const frames = Math.floor(all.length / frameBytes);
  return { frames, last: all.subarray((frames - 1) * frameBytes, frames * frameBytes) };
}

/** Page side, before its scripts: Sharp text on, and a copy of every unit each decoder is given. */
function watchDecoders() {
  localStorage.setItem('tavric.sharpText', 'on');
  const decoders = (window.__decoders = []);
  const configure = VideoDecoder.prototype.configure;
  VideoDecoder.prototype.configure = function (c) {
    this.__seen = { codec: c.codec, width: c.codedWidth, height: c.codedHeight, chunks: [] };
    decoders.push(this.__seen);
    return configure.call(this, c);
  };
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    const seen = this.__seen;
    if (seen && seen.chunks.length < 256) {
      const b = new Uint8Array(chunk.byteLength);
      chunk.copyTo(b);
      let s = '';
      for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
      seen.chunks.push(btoa(s));
    }
    return decode.call(this, chunk);
  };
}

function readBack() {
  const c = document.getElementById('screen');
  const d = c.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, c.width, c.height).data;
  const rgb = new Array(c.width * c.height * 3);
  for (let i = 0, j = 0; i < d.length; i += 4, j += 3) {
    rgb[j] = d[i];
    rgb[j + 1] = d[i + 1];
    rgb[j + 2] = d[i + 2];
  }
  return { width: c.width, height: c.height, rgb, decoders: window.__decoders };
}

const work = mkdtempSync(join(tmpdir(), 'tavric-edge-error-'));
const browser = await launchChromium({ args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-webgl'] });
const luma0 = exactLuma();
const plane0 = exactPlane();
console.log(`exact planes: edges off by ${worstAtEdges(recombine(luma0, plane0)).codes} codes (8-bit sampling alone)`);
const { xvfb, display } = await startXvfb({ width: W, height: H });
const painter = await paintRoot(display, W, H, (x, y) => (isRed(x, y) ? 0xff0000 : 0x0000ff));
const log = lineLog();
const host = await startHost(appPath, {
  work,
  env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${W}x${H}`, TAVRIC_X11_DISPLAY: display, TAVRIC_CHROMA_MAX_QP: '4' },
  release: true,
  keepLog: false,
  onLine: (l) => log.push(l),
});
try {
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      const tab = await context.newPage();
      await tab.addInitScript(watchDecoders);
      await signIn(tab, host, HUNG, CARRIER === 'dc' ? 'webrtc' : '');
      await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
      await tab.click('#btn-stats');
      await tab.waitForFunction(() => /^4:4:4$/m.test(document.getElementById('stats')?.textContent ?? ''), null, HUNG);
      await new Promise((r) => setTimeout(r, 1500));
      const page = await tab.evaluate(readBack);
      const dir = mkdtempSync(join(work, 'load-'));
      const chroma = page.decoders.filter((d) => d.height === 2 * H && d.chunks.length > 0).at(-1);
      const base = page.decoders.filter((d) => d.height !== 2 * H && d.chunks.length > 0).at(-1);
      if (!chroma || !base || page.width !== W || page.height !== H) {
        console.log(`load ${i + 1}: decoders ${JSON.stringify(page.decoders.map((d) => [d.codec, d.width, d.height, d.chunks.length]))}, canvas ${page.width}×${page.height}; left out`);
        continue;
      }
      const b = decodeLast(base.chunks, 'yuv420p', (W * H * 3) / 2, dir, 'base');
      const c = decodeLast(chroma.chunks, 'gray', W * H * 2, dir, 'chroma');
      const luma = b.last.subarray(0, W * H);
      const plane = c.last;
      const replay = recombine(luma, plane);
      let replayOff = 0;
      for (let k = 0; k < replay.length; k++) replayOff = Math.max(replayOff, Math.abs(replay[k] - page.rgb[k]));
      const pageWorst = worstAtEdges(page.rgb);
      const both = worstAtEdges(replay);
      const baseOnly = worstAtEdges(recombine(luma, plane0));
      const chromaOnly = worstAtEdges(recombine(luma0, plane));
      let lumaErr = 0;
      let planeErr = 0;
      for (const [x, y] of EDGES) {
        lumaErr = Math.max(lumaErr, Math.abs(luma[y * W + x] - luma0[y * W + x]));
        planeErr = Math.max(planeErr, Math.abs(plane[y * W + x] - plane0[y * W + x]), Math.abs(plane[W * H + y * W + x] - plane0[W * H + y * W + x]));
      }
      // Coded values over the band's flat pixels (no edge within 2): a converter's bias shows as one
      // value everywhere, coding noise as a spread.
      const spread = (pick) => {
        const n = new Map();
        for (let y = 40; y < 120; y++) {
          for (let x = 40; x < 600; x++) {
            let flat = true;
            for (let dy = -2; dy <= 2 && flat; dy++) for (let dx = -2; dx <= 2; dx++) if (isRed(x + dx, y + dy) !== isRed(x, y)) flat = false;
            if (!flat) continue;
            const k = `${isRed(x, y) ? 'red' : 'blue'} ${pick(x, y)}`;
            n.set(k, (n.get(k) ?? 0) + 1);
          }
        }
        return [...n].sort().map(([k, v]) => `${k}:${v}`).join(' ');
      };
      const flats =
        `flat Y {${spread((x, y) => luma[y * W + x])}} Cb {${spread((x, y) => plane[y * W + x])}} ` +
        `Cr {${spread((x, y) => plane[W * H + y * W + x])}}`;
      const at = (p, x, y) => `Y ${luma[y * W + x]}/${luma0[y * W + x]} Cb ${p[y * W + x]}/${plane0[y * W + x]} Cr ${p[W * H + y * W + x]}/${plane0[W * H + y * W + x]}`;
      console.log(
        `${CARRIER} load ${i + 1}: page ${pageWorst.codes} codes at (${pageWorst.x},${pageWorst.y}) ${pageWorst.channel}; ` +
          `replay ${both.codes} (differs from the canvas by at most ${replayOff} anywhere); ` +
          `base only ${baseOnly.codes}, chroma only ${chromaOnly.codes}; ` +
          `largest sample errors at the edges: luma ${lumaErr}, chroma plane ${planeErr}; ` +
          `at the worst point coded/exact ${at(plane, pageWorst.x, pageWorst.y)}; ` +
          `decoded ${b.frames} base and ${c.frames} chroma pictures; ${flats}`,
      );
    } finally {
      await context.close();
    }
  }
} finally {
  host.child.kill('SIGINT');
  await host.exited;
  painter.close();
  xvfb.kill('SIGKILL');
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
