// "Sharp text" in headless Chromium with real encoded video: red 1-px strokes
// on blue, coded by ffmpeg as the host codes them (the base picture as 4:2:0
// H.264; the chroma enhancement as a monochrome H.264 plane of the picture's
// Cb rows over its Cr rows, packed here with the host's integer formulas),
// framed as two lanes and fed through the page's own lane reader, picture
// pipeline and chroma lane. The canvas read back at the strokes' edges shows
// the recombination; the hostile and the degraded cases show the base picture
// and say why.
//
//   node test/page/chroma_test.mjs <unit-tests folder holding chroma_harness.js>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const harnessDir = process.argv[2];
if (!harnessDir) {
  console.error('usage: node chroma_test.mjs <folder with chroma_harness.js>');
  process.exit(2);
}

const W = 96;
const H = 64;
const FRAMES = 3;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
// What the host's H.264 stand-in does: no B-frames, one key, Annex B with delimiters.
const H264 = ['-c:v', 'libx264', '-profile:v', 'high', '-bf', '0', '-g', '600', '-tune', 'zerolatency', '-x264-params', 'aud=1', '-f', 'h264'];

/** The source picture: blue, with 1-px red strokes as small text draws them. */
function source() {
  const red = new Uint8Array(W * H);
  const stroke = (x0, y0, x1, y1) => {
    const n = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0));
    for (let i = 0; i <= n; i++) red[Math.round(y0 + ((y1 - y0) * i) / n) * W + Math.round(x0 + ((x1 - x0) * i) / n)] = 1;
  };
  // An "H", a "T", an "x" and a run of single dots, one pixel wide each.
  stroke(8, 10, 8, 30);
  stroke(15, 10, 15, 30);
  stroke(8, 20, 15, 20);
  stroke(24, 10, 34, 10);
  stroke(29, 10, 29, 30);
  stroke(42, 12, 56, 30);
  stroke(56, 12, 42, 30);
  for (let x = 62; x < 90; x += 3) stroke(x, 40, x, 40);
  for (let x = 10; x < 86; x += 2) stroke(x, 50, x, 52);
  const rgb = Buffer.alloc(W * H * 3);
  for (let i = 0; i < W * H; i++) rgb.set(red[i] ? RED : BLUE, i * 3);
  return { red, rgb };
}

/** The chroma plane as the host packs it: Cb rows over Cr rows, full range, BT.709, 14-bit fixed point. */
function packChroma(rgb) {
  const plane = Buffer.alloc(W * H * 2);
  for (let i = 0; i < W * H; i++) {
    const [R, G, B] = [rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]];
    const cb = ((8192 * B - 6314 * G - 1878 * R + 8192) >> 14) + 128;
    const cr = ((8192 * R - 7442 * G - 750 * B + 8192) >> 14) + 128;
    plane[i] = Math.min(255, cb);
    plane[W * H + i] = Math.min(255, cr);
  }
  return plane;
}

let work;
let server;
let browser;
let page;
let lanes;

function ffmpeg(args, out) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args, '-y', out], { stdio: ['ignore', 'ignore', 'pipe'] });
  return readFileSync(out);
}

function h264Units(bytes) {
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((s, k) => bytes.subarray(s, starts[k + 1] ?? bytes.length));
}

function avcCodec(bytes) {
  for (let i = 0; i + 7 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      return `avc1.${[bytes[i + 4], bytes[i + 5], bytes[i + 6]].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('')}`;
    }
  }
  throw new Error('no sequence parameter set');
}

function laneUnit(kind, payload) {
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

/** INIT, then each unit as the host frames it: frame id, eight zero bytes, the data; the first is the key. */
function lane(init, units, { skipKey = false } = {}) {
  const initBytes = Buffer.isBuffer(init) ? init : Buffer.from(typeof init === 'string' ? init : JSON.stringify(init));
  const parts = [laneUnit(0, initBytes)];
  units.forEach((au, fid) => {
    if (skipKey && fid === 0) return;
    const head = Buffer.alloc(12);
    head.writeUInt32BE(fid, 0);
    parts.push(laneUnit(fid === 0 ? 1 : 2, Buffer.concat([head, au])));
  });
  return Buffer.concat(parts).toString('hex');
}

/** Stroke pixels and the blue pixels beside them: where 4:2:0 smears the colour. */
function glyphEdges(red) {
  const out = [];
  for (let y = 1; y < H - 1; y++) {
    for (let x = 1; x < W - 1; x++) {
      const near = red[y * W + x - 1] || red[y * W + x + 1] || red[(y - 1) * W + x] || red[(y + 1) * W + x];
      if (red[y * W + x] || near) out.push([x, y]);
    }
  }
  return out;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tavric-viewer-chroma-'));
  const { red, rgb } = source();
  const rgbFile = join(work, 'src.rgb');
  writeFileSync(rgbFile, Buffer.concat(Array(FRAMES).fill(rgb)));
  const base = ffmpeg(
    ['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${W}x${H}`, '-i', rgbFile, '-vf', 'scale=out_color_matrix=bt709:out_range=tv,format=yuv420p',
      '-colorspace', 'bt709', '-color_primaries', 'bt709', '-color_trc', 'bt709', '-color_range', 'tv', '-qp', '12', ...H264],
    join(work, 'base.h264'),
  );
  // The plane is the luma of a 4:2:0 picture whose own chroma is neutral.
  const plane = packChroma(rgb);
  const neutral = Buffer.alloc((W / 2) * H * 2, 128);
  const yuvFile = join(work, 'plane.yuv');
  writeFileSync(yuvFile, Buffer.concat(Array(FRAMES).fill(Buffer.concat([plane, neutral]))));
  const chroma = ffmpeg(['-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', `${W}x${2 * H}`, '-i', yuvFile, '-color_range', 'pc', '-qp', '12', ...H264], join(work, 'chroma.h264'));
  const chromaInit = { chromaRecovery: '7', codec: avcCodec(chroma), codedHeight: 2 * H, codedWidth: W, epoch: 1, role: 'chroma', sid: 0, srcHeight: H, srcWidth: W };
  const baseInit = { role: 'base', codec: avcCodec(base), codedWidth: W, codedHeight: H, sid: 0, epoch: 1 };
  const chromaUnits = h264Units(chroma);
  lanes = {
    red,
    rgb,
    edges: glyphEdges(red),
    base: lane(baseInit, h264Units(base)),
    chroma: lane(chromaInit, chromaUnits),
    chromaNoKey: lane(chromaInit, chromaUnits, { skipKey: true }),
    chromaInit,
    chromaUnits,
  };
  server = createServer((req, res) => {
    if (req.url === '/chroma_harness.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, 'chroma_harness.js')));
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><body><script src="/chroma_harness.js"></script></body>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // WebGL2 without a GPU: ANGLE on SwiftShader.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => typeof window.runChroma === 'function');
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The largest difference from the source over the points, in codes of any channel. */
function worst(pixels, points) {
  let max = 0;
  pixels.forEach((p, k) => {
    const [x, y] = points[k];
    const i = (y * W + x) * 3;
    for (let c = 0; c < 3; c++) max = Math.max(max, Math.abs(p[c] - lanes.rgb[i + c]));
  });
  return max;
}

function run(options) {
  return page.evaluate(([base, points, o]) => window.runChroma(base, points, o), [lanes.base, lanes.edges, options]);
}

describe('Sharp text', () => {
  test('the recombined picture is the source within 3 codes at the glyph edges; the base alone is not', async () => {
    const sharp = await run({ chroma: lanes.chroma });
    assert.equal(sharp.text, '4:4:4', sharp.text);
    assert.ok(sharp.pairs > 0);
    assert.deepEqual(sharp.problems, []);
    const baseOnly = await run({});
    assert.ok(worst(baseOnly.pixels, lanes.edges) >= 40, `the base alone is off by ${worst(baseOnly.pixels, lanes.edges)}`);
    assert.ok(worst(sharp.pixels, lanes.edges) <= 3, `the recombined picture is off by ${worst(sharp.pixels, lanes.edges)} (${JSON.stringify({ ...sharp, pixels: undefined })})`);
    // Nothing was asked of the host: the key came first.
    assert.deepEqual(sharp.sent.filter((m) => m.t === 'request_chroma_keyframe'), []);
  });

  test('on a still screen the chroma key that comes after the only base picture is recombined with it', async () => {
    // The base key is painted before the chroma lane's INIT: the page kept that picture for it.
    const still = await run({ chroma: lanes.chroma, still: true });
    assert.equal(still.text, '4:4:4', still.text);
    assert.equal(still.pairs, 1);
    assert.ok(worst(still.pixels, lanes.edges) <= 3, `the recombined picture is off by ${worst(still.pixels, lanes.edges)}`);
  });

  test('on a still screen Sharp text switched off and on again pairs the next chroma key with the picture shown', async () => {
    // Switched off, the page still keeps the newest base picture: no other comes on a still screen.
    const toggled = await run({ chroma: lanes.chroma, still: true, toggled: true });
    assert.equal(toggled.text, '4:4:4', toggled.text);
    assert.equal(toggled.pairs, 1);
    assert.ok(worst(toggled.pixels, lanes.edges) <= 3, `the recombined picture is off by ${worst(toggled.pixels, lanes.edges)}`);
    assert.deepEqual(
      toggled.sent.filter((m) => m.t === 'chroma').map((m) => m.on),
      [false, true],
    );
  });

  test('hostile or broken chroma lanes leave the base picture shown and say why', async () => {
    const baseOnly = await run({});
    const bad = (init) => lane(init, lanes.chromaUnits);
    const cases = [
      { name: 'not JSON', chroma: bad('{"role":"chroma","codec":'), why: /INIT could not be read/ },
      { name: 'not UTF-8', chroma: bad(Buffer.from([0xff, 0xfe, 0x7b])), why: /INIT could not be read/ },
      { name: 'a plane that does not fit', chroma: bad({ ...lanes.chromaInit, codedHeight: 2 * H + 6 }), why: /does not fit/ },
      { name: 'an absurd size', chroma: bad({ ...lanes.chromaInit, codedWidth: 100000 }), why: /cannot be shown/ },
      { name: 'a numeric recovery token', chroma: bad({ ...lanes.chromaInit, chromaRecovery: 7 }), why: /recovery token/ },
      { name: 'an unknown codec', chroma: bad({ ...lanes.chromaInit, codec: 'vp09.00.10.08' }), why: /does not know/ },
    ];
    for (const c of cases) {
      const r = await run({ chroma: c.chroma });
      assert.match(r.text, c.why, c.name);
      assert.match(r.text, /^4:2:0/, c.name);
      assert.equal(r.pairs, 0, c.name);
      assert.ok(r.painted > 0, `${c.name}: the base picture is painted`);
      assert.deepEqual(r.pixels, baseOnly.pixels, `${c.name}: the canvas shows the base picture`);
    }
  });

  test('deltas without their key ask the host for one with the lane\'s recovery token', async () => {
    const r = await run({ chroma: lanes.chromaNoKey });
    const asks = r.sent.filter((m) => m.t === 'request_chroma_keyframe');
    assert.ok(asks.length >= 1);
    assert.deepEqual(asks[0], { t: 'request_chroma_keyframe', sid: 0, epoch: 1, token: '7', seq: 1 });
    assert.match(r.text, /waiting for a chroma key/);
    assert.equal(r.pairs, 0);
  });

  test('switched off, the page tells the host and shows the base picture', async () => {
    const baseOnly = await run({});
    const r = await run({ chroma: lanes.chroma, off: true });
    assert.deepEqual(r.sent, [{ t: 'chroma', on: false }]);
    assert.match(r.text, /Sharp text is off/);
    assert.equal(r.pairs, 0);
    assert.deepEqual(r.pixels, baseOnly.pixels);
  });
});

describe('Sharp text switched mid-session', () => {
  // A WtSession over a fake transport: opened with Sharp text off on the multistream wire with a second
  // screen open, turned on, off, and on again on a host that no longer gives the multistream wire.
  test('moves the session to a connection on the wire that carries it, at once, without a failure', async () => {
    const r = await page.evaluate(() => window.runRewire());
    if (r.skipped) {
      assert.fail(`this browser cannot show 4:4:4 here: ${r.skipped}`);
    }
    // Each connection asked for the wire the switch wanted as it greeted.
    assert.deepEqual(r.asked, [true, false, true]);
    // Turned on: the host heard the switch and the second screen's closing before the connection went.
    const tail = r.firstTail.map((m) => m.t);
    assert.ok(tail.includes('chroma'), `the first connection's last messages: ${tail}`);
    assert.ok(r.firstTail.some((m) => m.t === 'stream_remove' && m.sid === 3), `stream 3 removed: ${JSON.stringify(r.firstTail)}`);
    assert.ok(r.firstTail.some((m) => m.t === 'stream_sub' && JSON.stringify(m.sids) === '[0]'));
    // The new connections resume what the page shows: the primary alone.
    for (const sub of r.subs.slice(1)) {
      assert.match(String(sub.op), /^resume-/);
      assert.deepEqual(sub.sids, [0]);
    }
    // Chroma asked for on each connection as the switch stood; on the last, the switch came on the same connection.
    assert.deepEqual(r.chroma, [[false, true], [true, false], [false, true]]);
    assert.deepEqual(r.closedByViewer, [true, true, false]);
    // No failure: never "reconnecting" (the transport's failed tries), and each new connection a reconnect at once.
    assert.deepEqual(r.states, ['connecting 1', 'live', 'connecting 2', 'live', 'connecting 2', 'live']);
    assert.equal(r.tickets, 3, 'one ticket per connection, no sign-in');
    assert.equal(r.notices.length, 2);
    assert.match(r.notices[0], /Sharp text is on: reconnecting.*Screens opened beside this one close/);
    assert.match(r.notices[1], /Sharp text is off: reconnecting/);
    assert.deepEqual(r.problems, []);
  });
});
