// No torn picture on the data-channel page with its CPU slowed down: the
// composed host's scripted display writes each frame's number into the
// picture (TAVRIC_SCRIPTED_COUNTER=1: the same number in a strip below the
// bar's band and in one along the bottom, and the bar's place follows it),
// and the "webrtc" page watches it at 1080p with its CPU throttled 4× over
// the DevTools protocol. Every painted picture must read one frame number
// in both strips, agreeing with the bar, never going back. Beside the
// picture, what came over the lanes is counted as it arrived (each unit's
// chunks by sequence number) and held against the page's own counters, read
// in the same turn of its event loop: every unit the page put together had
// all its chunks, every unit that came whole but was not put together, and
// every unit still missing chunks long after its first came, was given up
// whole, and a key-frame request was made only for a unit given up (one
// that a later KEY had already superseded needs none: asking then froze the
// picture, the host seeing no damage to recover from).
//
// At 1080p the throttled page's decoder falls behind now and then: it skips to
// the next key and asks for one naming the unit it skipped, and the picture
// must go on within a few seconds (a request naming nothing is one the host
// refuses, and the picture then waited for a key the host sent of its own).
//
//   node tests/browser/webrtc_torn_frame_test.mjs <tavric-app> [--seconds N] [--size WxH] [--throttle RATE]
//     [--page webrtc|webtransport]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
const secondsAt = process.argv.indexOf('--seconds');
const SECONDS = secondsAt > 0 ? Number(process.argv[secondsAt + 1]) : 20;
const throttleAt = process.argv.indexOf('--throttle');
const THROTTLE = throttleAt > 0 ? Number(process.argv[throttleAt + 1]) : 4;
const sizeAt = process.argv.indexOf('--size');
const [WIDTH, HEIGHT] = (sizeAt > 0 ? process.argv[sizeAt + 1] : '1920x1080').split('x').map(Number);
const pageAt = process.argv.indexOf('--page');
const PAGES = pageAt > 0 ? [process.argv[pageAt + 1]] : ['webrtc', 'webtransport'];
if (!appPath || !(SECONDS > 0) || !(WIDTH >= 64 && HEIGHT >= 64) || !(THROTTLE >= 1) || PAGES.some((p) => p !== 'webrtc' && p !== 'webtransport')) {
  console.error('usage: node webrtc_torn_frame_test.mjs <tavric-app> [--seconds N] [--size WxH] [--throttle RATE] [--page webrtc|webtransport]');
  process.exit(2);
}

/** A unit still missing chunks this long after its first came must have been given up (lifetime 1 s, repair hold 0.75 s). */
const GIVEN_UP_AFTER_MS = 5000;
/** The longest the picture may stand still: a skip to the next key costs a key request and its answer. */
const LONGEST_STILL_MS = 5000;

const work = mkdtempSync(join(tmpdir(), 'tavric-torn-frame-'));
let browser;

before(async () => {
  // Plain host candidates instead of mDNS names the host cannot resolve.
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * In the page before its scripts: after every paint of the main picture, its frame number read back (the
 * geometry of the scripted display's counter strips); and every lane's chunks counted by unit as they arrive.
 */
function instrumentFrames() {
  const frames = { paints: 0, torn: [], unreadable: 0, backwards: 0, last: -1, first: null, paintedAt: 0, longestStillMs: 0 };
  window.__frames = frames;
  const bright = (d, x) => d[4 * x] + d[4 * x + 1] + d[4 * x + 2];
  const strip = (g, w, y) => {
    const d = g.getImageData(0, y, w, 1).data;
    const cell = Math.floor(w / 16);
    let v = 0;
    for (let bit = 0; bit < 16; bit++) {
      const s = bright(d, bit * cell + (cell >> 1));
      if (s > 510) v = v * 2 + 1;
      else if (s < 255) v = v * 2;
      else return null;
    }
    return v;
  };
  const read = (g, w, h) => {
    const band = Math.floor(h / 4);
    const rows = Math.max(4, Math.floor(h / 16) & ~1);
    const top = strip(g, w, band + (rows >> 1));
    const bottom = strip(g, w, h - rows + (rows >> 1));
    const d = g.getImageData(0, Math.floor(h / 8), w, 1).data;
    let bar = -1;
    for (let x = 0; x < w && bar < 0; x++) if (bright(d, x) > 480) bar = x;
    return { top, bottom, bar };
  };
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...args) {
      const r = paint.apply(this, args);
      if (this.canvas.id !== 'screen' || this.canvas.width < 64) return r;
      const w = this.canvas.width;
      const h = this.canvas.height;
      const f = read(this, w, h);
      frames.paints++;
      const now = performance.now();
      if (frames.paintedAt > 0) frames.longestStillMs = Math.max(frames.longestStillMs, now - frames.paintedAt);
      frames.paintedAt = now;
      const barWidth = Math.max(16, Math.floor(w / 16));
      const want = f.top === null ? null : (f.top * 8) % (w - barWidth);
      if (f.top === null || f.bottom === null) frames.unreadable++;
      if (f.top === null || f.bottom === null || f.top !== f.bottom || Math.abs(f.bar - want) > 3) {
        if (frames.torn.length < 8) frames.torn.push({ ...f, want, way: name, at: frames.paints });
        else frames.torn.push(null);
        return r;
      }
      frames.first ??= f.top;
      if (f.top < frames.last) frames.backwards++;
      frames.last = f.top;
      return r;
    };
  }

  // The lanes as they arrive: [u32 sequence][u16 index][u16 count] in front of every chunk. A unit is
  // known by its channel and sequence: a channel of a later connection (the page reconnects) or a lane
  // opened again numbers its units afresh.
  const wire = { complete: 0, partial: new Map(), done: new Set(), chunks: 0 };
  window.__wire = wire;
  let channels = 0;
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => {
        const ch = e.channel;
        if (!/^video-\d+$/.test(ch.label) || ch.ordered) return;
        const channel = ++channels;
        ch.addEventListener('message', (m) => {
          if (!(m.data instanceof ArrayBuffer) || m.data.byteLength < 8) return;
          const v = new DataView(m.data);
          const key = `${channel}/${v.getUint32(0)}`;
          const index = v.getUint16(4);
          const count = v.getUint16(6);
          wire.chunks++;
          if (wire.done.has(key) || count === 0 || index >= count) return;
          let u = wire.partial.get(key);
          if (!u) wire.partial.set(key, (u = { count, got: new Set(), first: performance.now() }));
          u.got.add(index);
          if (u.got.size < u.count) return;
          wire.partial.delete(key);
          wire.done.add(key);
          wire.complete++;
        });
      });
    }
  };
}

/** The wire's count and the page's counters, in one turn of the page's event loop. */
function snapshot(givenUpAfterMs) {
  const box = document.getElementById('stats');
  const button = document.getElementById('btn-stats');
  // Turned on, the overlay is written at once from the session's counters.
  if (!box.hidden) button.click();
  button.click();
  const text = box.textContent;
  const num = (re) => Number(re.exec(text)?.[1] ?? NaN);
  const now = performance.now();
  const wire = window.__wire;
  let stale = 0;
  for (const u of wire.partial.values()) if (now - u.first > givenUpAfterMs) stale++;
  return {
    text,
    units: num(/units (\d+)/),
    lost: num(/lost (\d+)/),
    refused: num(/refused (\d+)/),
    keys: num(/key frames asked after a loss (\d+)/),
    complete: wire.complete,
    stale,
    chunks: wire.chunks,
    frames: window.__frames,
    // Standing still now counts too: a picture that stopped for good has no gap closed by a later paint.
    longestStillMs: Math.max(window.__frames.longestStillMs, now - window.__frames.paintedAt),
  };
}

/** What the host answered the page's key requests (reported, not judged: a request may come too soon). */
function keyAnswers(host) {
  const decisions = (host.out + host.err).split('\n').filter((l) => /recovery decision .*reason="ClientRequest"/.test(l));
  const refused = decisions.filter((l) => /decision="Refused"/.test(l)).length;
  return { served: decisions.length - refused, refused };
}

/**
 * The host with its scripted counter display, one page signed in with its CPU throttled: answers the
 * snapshots at the start and after SECONDS, and what the host answered its key requests.
 */
async function watchThrottled(page, check) {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_COUNTER: '1', TAVRIC_SCRIPTED_GRAIN: '1', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}` },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.addInitScript(instrument);
    await tab.addInitScript(instrumentFrames);
    const cdp = await context.newCDPSession(tab);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
    await signIn(tab, host, HUNG, page);
    await tab.waitForFunction(() => window.__frames.paints > 0, null, HUNG);

    const startedAt = Date.now();
    const start = await tab.evaluate(snapshot, GIVEN_UP_AFTER_MS);
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const end = await tab.evaluate(snapshot, GIVEN_UP_AFTER_MS);
    const f = end.frames;
    const askedKeys = keyAnswers(host);
    const summary = JSON.stringify({ ...end, frames: { ...f, torn: f.torn.length }, askedKeys, seconds: (Date.now() - startedAt) / 1000 });
    console.log(`# ${page || 'webtransport'} ${summary}`);

    assert.ok(f.paints - start.frames.paints >= 2 * SECONDS, `the page went on painting: ${summary}`);
    assert.deepEqual(f.torn, [], `every painted picture is one frame: ${summary}`);
    assert.equal(f.backwards, 0, 'no older frame painted after a newer one');
    assert.ok(f.last > f.first, 'the frame numbers move on');
    assert.ok(end.longestStillMs <= LONGEST_STILL_MS, `the picture never stood still for long: ${summary}`);
    check(end, summary);
    assert.deepEqual(errors, []);
  } catch (e) {
    console.log((host.out + host.err).split('\n').filter((l) => /warn|error|key|datachannel|recovery|IDR|repair/i.test(l) && !/release_profile/.test(l)).slice(-80).join('\n'));
    throw e;
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

test('with its CPU throttled 4×, the data-channel page paints whole frames only and gives up broken units whole', { timeout: 600_000, skip: !PAGES.includes('webrtc') }, async () => {
  await watchThrottled('webrtc', (end, summary) => {
    assert.equal(end.refused, 0, `nothing the host sent was refused: ${end.text}`);
    assert.ok(end.units <= end.complete, `no unit put together without all its chunks: ${summary}`);
    assert.ok(end.complete - end.units + end.stale <= end.lost, `every unit not put together was given up whole: ${summary}`);
    // A unit given up asks for a key frame, unless a later KEY had already started the picture afresh.
    assert.ok(end.keys <= end.lost, `a key frame is asked for a unit given up only: ${summary}`);
  });
});

// The WebTransport page shares the decoder: when it falls behind it skips to the next key and asks for one.
test('with its CPU throttled 4×, the WebTransport page paints whole frames only and its picture goes on', { timeout: 600_000, skip: !PAGES.includes('webtransport') }, async () => {
  await watchThrottled('', () => {});
});
