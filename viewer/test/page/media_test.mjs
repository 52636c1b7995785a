// The page's decode-and-paint path in headless Chromium, with real encoded
// video: ffmpeg encodes a scripted pattern (left half red, right half blue)
// as H.264 (x264, Annex B, as the host sends it) and as AV1 (SVT-AV1), the
// test frames it as a lane (INIT, one KEY, DELTAs with frame id and time
// stamp) and the page's own LaneReader and VideoPipeline decode it with
// WebCodecs and paint it. A pixel check on the canvas proves the picture.
//
// The second part runs the whole WtSession against a fake transport (the
// host's side played by test/page/session_harness.ts): greeting, lease,
// frame-stream units out of order with a tombstone, the picture, link
// feedback, a dropped connection resumed with the same token, sign-out.
//
//   node test/page/media_test.mjs <unit-tests folder holding the *_harness.js bundles>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const harnessDir = process.argv[2];
if (!harnessDir) {
  console.error('usage: node media_test.mjs <folder with decode_harness.js>');
  process.exit(2);
}

const WIDTH = 320;
const HEIGHT = 240;
const FRAMES = 12;
const PATTERN = `color=c=red:s=${WIDTH / 2}x${HEIGHT}:r=30[a];color=c=blue:s=${WIDTH / 2}x${HEIGHT}:r=30[b];[a][b]hstack`;

// What the host's H.264 stand-in does: no B-frames, one key, Annex B with delimiters.
const H264 = ['-c:v', 'libx264', '-profile:v', 'high', '-bf', '0', '-g', '600', '-tune', 'zerolatency', '-x264-params', 'aud=1', '-f', 'h264'];

let work;
let server;
let browser;

function encode(args, out) {
  // stderr is kept for the error a failing run throws, not printed.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', PATTERN, '-frames:v', String(FRAMES), '-pix_fmt', 'yuv420p', ...args, '-y', out], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return readFileSync(out);
}

/** H.264 Annex B split into access units at the access unit delimiters x264 writes. */
function h264Units(bytes) {
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 && (bytes[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((s, k) => bytes.subarray(s, starts[k + 1] ?? bytes.length));
}

/** The "avc1.PPCCLL" string of the first sequence parameter set. */
function avcCodec(bytes) {
  for (let i = 0; i + 7 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      return `avc1.${[bytes[i + 4], bytes[i + 5], bytes[i + 6]].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('')}`;
    }
  }
  throw new Error('no sequence parameter set');
}

/** AV1 low-overhead OBUs split into temporal units at each temporal delimiter. */
function av1Units(bytes) {
  const units = [];
  let at = 0;
  let start = -1;
  while (at < bytes.length) {
    const header = bytes[at];
    const type = (header >> 3) & 15;
    let p = at + 1 + ((header >> 2) & 1);
    assert.ok((header >> 1) & 1, 'OBUs carry their size');
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const b = bytes[p++];
      size += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) break;
    }
    if (type === 2) {
      if (start >= 0) units.push(bytes.subarray(start, at));
      start = at;
    }
    at = p + size;
  }
  if (start >= 0) units.push(bytes.subarray(start));
  return units;
}

function laneUnit(kind, payload) {
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

/** INIT, then each access unit behind its frame id and microsecond time stamp; the first is the key. */
function lane(codec, units, firstFid = 0) {
  const init = JSON.stringify({ role: 'base', codec, codedWidth: WIDTH, codedHeight: HEIGHT, sid: 0, epoch: 1 });
  const parts = [laneUnit(0, Buffer.from(init))];
  units.forEach((au, i) => {
    const fid = firstFid + i;
    const head = Buffer.alloc(12);
    head.writeUInt32BE(fid, 0);
    head.writeBigUInt64BE(1_765_000_000_000_000n + BigInt(fid) * 33_333n, 4);
    parts.push(laneUnit(fid === 0 ? 1 : 2, Buffer.concat([head, au])));
  });
  return Buffer.concat(parts);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tavric-viewer-decode-'));
  server = createServer((req, res) => {
    const harness = /^\/(decode|session)_harness\.js$/.exec(req.url ?? '');
    if (harness) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, `${harness[1]}_harness.js`)));
    } else {
      const name = req.url === '/session' ? 'session' : 'decode';
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><meta charset="utf-8"><body><script src="/${name}_harness.js"></script></body>`);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (work) rmSync(work, { recursive: true, force: true });
});

async function paint(laneBytes, options = {}) {
  const tab = await browser.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  await tab.goto(`http://localhost:${server.address().port}/`);
  const result = await tab.evaluate(
    ([hex, points, opts]) => window.runLane(hex, points, opts),
    [laneBytes.toString('hex'), [[WIDTH / 4, HEIGHT / 2], [(3 * WIDTH) / 4, HEIGHT / 2]], options],
  );
  await tab.close();
  assert.deepEqual(errors, []);
  return result;
}

function assertPattern(r) {
  assert.deepEqual(r.problems, []);
  assert.equal(r.painted + r.dropped, FRAMES, 'every frame decoded');
  assert.ok(r.painted >= 1);
  assert.equal(r.keyRequests, 0, 'a clean lane needs no key-frame request');
  assert.deepEqual([r.width, r.height], [WIDTH, HEIGHT]);
  const [left, right] = r.pixels;
  const near = (px, want) => px.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 40);
  assert.ok(near(left, [255, 0, 0]), `left half is red: ${left}`);
  assert.ok(near(right, [0, 0, 255]), `right half is blue: ${right}`);
}

describe('decode and paint in Chromium', () => {
  test('H.264 in Annex B form, as the host sends it', async () => {
    const raw = encode(H264, join(work, 'p.h264'));
    const units = h264Units(raw);
    assert.equal(units.length, FRAMES);
    assertPattern(await paint(lane(avcCodec(raw), units)));
  });

  test('AV1 with the host encoder\'s codec string', async () => {
    // Low delay, as a live encoder runs: no frames held back for reordering.
    const raw = encode(['-c:v', 'libsvtav1', '-g', '600', '-preset', '12', '-svtav1-params', 'pred-struct=1', '-f', 'obu'], join(work, 'p.obu'));
    const units = av1Units(raw);
    assert.equal(units.length, FRAMES);
    assertPattern(await paint(lane('av01.0.13M.08', units)));
  });

  test('drawn or copied out, a frame paints the same picture; where copies fail every frame is drawn', async () => {
    const raw = encode(H264, join(work, 'w.h264'));
    const bytes = lane(avcCodec(raw), h264Units(raw));
    const drawn = await paint(bytes, { way: 'draw' });
    const copied = await paint(bytes, { way: 'copy' });
    const rejected = await paint(bytes, { way: 'copy', oldCopy: 'rejects' });
    const ignored = await paint(bytes, { way: 'copy', oldCopy: 'ignores-options' });
    const chosen = await paint(bytes);
    for (const r of [drawn, copied, rejected, ignored, chosen]) assertPattern(r);
    assert.deepEqual([drawn.ways.copy, drawn.lastWay], [0, 'draw']);
    assert.deepEqual([copied.ways.draw, copied.lastWay], [0, 'copy']);
    // A browser without RGB copies: the failed copy is drawn instead, and nothing is copied after it.
    assert.deepEqual([rejected.ways.copy, rejected.ways.draw], [0, rejected.painted]);
    assert.deepEqual([ignored.ways.copy, ignored.ways.draw], [0, ignored.painted]);
    assert.ok(chosen.ways.draw >= 1 && chosen.ways.copy >= 1, `the first frames try both ways: ${JSON.stringify(chosen.ways)}`);
    // The same colour conversion either way, not merely red and blue.
    for (const [i, px] of copied.pixels.entries()) {
      const want = drawn.pixels[i];
      assert.ok(px.slice(0, 3).every((v, c) => Math.abs(v - want[c]) <= 6), `copied ${px} drawn ${want}`);
    }
  });

  test('deltas before the first key are not decoded; the page asks for a key frame instead', async () => {
    const raw = encode(H264, join(work, 'q.h264'));
    const units = h264Units(raw);
    // The lane lost its key: it starts with deltas only.
    const r = await paint(lane(avcCodec(raw), units.slice(1), 1));
    assert.deepEqual(r.problems, []);
    assert.equal(r.painted + r.dropped, 0, 'no delta reached the decoder');
    // Requests are spaced (500 ms); only a machine stalled between deltas would see a second one.
    assert.ok(r.keyRequests >= 1 && r.keyRequests < FRAMES - 1, `key requests are rate-limited: ${r.keyRequests}`);
  });
});

describe('the whole session against a fake transport', () => {
  test('this browser decodes AV1 but not HEVC, and the page says so in "caps"', async () => {
    const tab = await browser.newPage();
    await tab.goto(`http://localhost:${server.address().port}/session`);
    const caps = await tab.evaluate(() => window.decodeCaps());
    await tab.close();
    // Debian's chromium: AV1 through dav1d, no HEVC decoder.
    assert.deepEqual(caps, { av1: true, hevc: false });
  });

  test('a session the host refuses or closes before a word says why in the host\'s words, and the waits go on growing', async () => {
    const busy = 'a Native session is already active; native RTP and datachannel video cannot run at the same time';
    const cases = [
      // [how the host ends the connection, what the page says]
      [{ closeCode: 1, reason: busy, streamsFirst: false }, `The host refused the session: ${busy}.`],
      // The streams' end is seen first: the close's words still win.
      [{ closeCode: 1, reason: 'PoP claim deadline elapsed', streamsFirst: true }, 'The host refused the session: PoP claim deadline elapsed.'],
      [{ closeCode: 1, reason: 'remote access to this Mac is paused.', streamsFirst: true }, 'The host refused the session: remote access to this Mac is paused.'],
      // A close that is no refusal still gives its reason, and counts as a drop after a live session (the host spoke).
      [{ closeCode: 0, reason: 'session resumed by a newer connection', streamsFirst: true, spoke: true }, 'The host closed the session (session resumed by a newer connection).'],
      // Closed at once, before the host said a word: no live session, so the waits grow again.
      [{ closeCode: 0, reason: '', streamsFirst: false }, 'The host closed the session.'],
      [{ closeCode: 0, reason: '', streamsFirst: false }, 'The host closed the session.'],
    ];
    const tab = await browser.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await tab.goto(`http://localhost:${server.address().port}/session`);
    const said = await tab.evaluate((ends) => window.runRefusal(ends), cases.map(([end]) => end));
    await tab.close();
    assert.deepEqual(errors, []);
    assert.deepEqual(said.map((s) => s.reason), cases.map(([, words]) => words));
    // Three refusals in a row back off as failures do (0.5, 1, 2 s); the live session's drop starts again;
    // the sessions closed before a word back off from there.
    assert.deepEqual(said.map((s) => s.retryInMs), [500, 1000, 2000, 500, 1000, 2000]);
  });

  // The units' streams race each other: the INIT's can arrive after the key's.
  const orders = [
    { name: '', keyBeforeInit: false },
    { name: ' (the key\'s stream overtakes the INIT\'s)', keyBeforeInit: true },
  ];
  for (const order of orders) test(`greets, answers the lease, reorders frame-stream units, paints, reports, resumes after a drop and signs out${order.name}`, async () => {
    const raw = encode(H264, join(work, 's.h264'));
    const units = h264Units(raw);
    const tab = await browser.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await tab.goto(`http://localhost:${server.address().port}/session`);
    const r = await tab.evaluate((sc) => window.runSession(sc), {
      codec: avcCodec(raw),
      width: WIDTH,
      height: HEIGHT,
      aus: units.map((u) => Buffer.from(u).toString('hex')),
      points: [[WIDTH / 4, HEIGHT / 2], [(3 * WIDTH) / 4, HEIGHT / 2]],
      keyBeforeInit: order.keyBeforeInit,
    });
    await tab.close();
    assert.deepEqual(errors, []);
    // Unreadable control messages: each connection says its first, the good role after them is taken.
    assert.deepEqual(r.problems, [
      'The host sent a message this page cannot read (control message is not JSON: unexpected character at offset 0); it was passed over and the session goes on.',
      'The host sent a message this page cannot read (control message without a "t" tag); it was passed over and the session goes on.',
    ]);

    assert.deepEqual(r.urls, [`https://studio.local:8443/wt?ticket=${'c'.repeat(64)}`, `https://studio.local:8443/wt?ticket=${'c'.repeat(64)}`]);
    assert.equal(r.pinned, 32, 'the certificate hash is pinned');
    assert.deepEqual(r.greeting, [
      { t: 'hello', mode: 'b3', caps_pending: true },
      { t: 'caps', av1: true, hevc: false, max_streams: 4, multistream: true, probe_units: true, wt_frame_probe_units: true },
      { t: 'stream_sub', op: 'workspace-1', sids: [0] },
      { t: 'audio', on: false },
    ]);
    assert.deepEqual(r.ready, { t: 'control_ready', version: 1, binding: 'b1' });
    assert.deepEqual(r.pong, { t: 'control_pong', binding: 'b1', id: '7' });
    assert.deepEqual(r.roles, ['controller']);

    assert.equal(r.painted, FRAMES, 'every unit decoded, through the reordering and the tombstone');
    assert.deepEqual([r.width, r.height], [WIDTH, HEIGHT]);
    const near = (px, want) => px.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 40);
    assert.ok(near(r.pixels[0], [255, 0, 0]) && near(r.pixels[1], [0, 0, 255]), JSON.stringify(r.pixels));
    assert.equal(r.linkFb.rfid, FRAMES - 1);
    assert.equal(r.linkFb.dfid, FRAMES - 1);
    assert.ok(r.linkFb.pts > 0 && r.linkFb.rcts > 0);
    assert.ok(r.reportGapMs < 1000, `link reports ${r.reportGapMs} ms apart: the host holds frames after a second`);
    assert.ok(r.keyReportMs < 150, `a key reported ${r.keyReportMs} ms after it came, not at once: the host holds the deltas after it`);
    assert.equal(r.cancelled, 0, 'the viewer never stops a unit stream');

    // Probe receipts: every probe unit of this stream with a nonzero epoch and id, in order, on the
    // page's microsecond clock; a probe on its own stream answered as a frame-stream receipt, stream 0.
    // The two streams are read side by side, so only each stream's own receipts keep their order.
    const stripped = r.receipts.map(({ recv_us, ...m }) => m);
    assert.deepEqual(stripped.filter((m) => m.t === 'probe_receipt'), [
      { t: 'probe_receipt', sid: 0, epoch: 3, id: 9, seq: 0 },
      { t: 'probe_receipt', sid: 0, epoch: 3, id: 9, seq: 4 },
    ]);
    assert.deepEqual(stripped.filter((m) => m.t !== 'probe_receipt'), [{ t: 'wt_frame_probe_receipt', sid: 0, epoch: 3, id: 11, seq: 0 }]);
    assert.ok(r.receipts.every((m) => Number.isInteger(m.recv_us) && m.recv_us > 0));
    // Sound: the packets of the lane after its header, the empty one left out; the wish for sound
    // goes out when the person asks and again on the resumed connection.
    assert.deepEqual(r.sound, ['fc0102', 'fc030405']);
    assert.deepEqual(r.soundOn, { t: 'audio', on: true });
    assert.deepEqual(r.muted, { t: 'audio', on: false });
    assert.deepEqual(r.reopened, { t: 'audio', on: true });
    assert.match(r.resub.op, /^resume-\d+$/);
    assert.deepEqual(r.resub.sids, [0]);
    assert.deepEqual(r.fetched, ['GET wt-ticket?resume=resume_token-1', 'GET wt-ticket?resume=resume_token-1', 'POST logout']);
    assert.equal(r.closedByViewer, true);
    assert.deepEqual(r.states, ['connecting', 'live', 'reconnecting', 'connecting', 'live', 'signed-out']);
  });
});
