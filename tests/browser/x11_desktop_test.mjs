// tavric-app serving a real X desktop: a fresh Xvfb with a solid-colour root,
// selected with TAVRIC_X11_DISPLAY; headless Chromium signs in and the page's
// picture shows the root's colour within ±4 per channel, then the new colour
// once the root is repainted. The colours are greys: a saturated colour
// (#3366cc) arrives as about 50,102,199 in headless Chromium, so it is checked
// by which channel leads. The stream is right (Y 101, Cb 178, Cr 101, BT.709
// limited range, as converted and as decoded back by ffmpeg); Chromium without
// a GPU converts on the CPU with libyuv, whose BT.709 table caps the blue
// coefficient at 2.0 (128/64) instead of 2.112: 50 steps of Cb then add 100
// to blue, not 105.6, which is the 5 missing. Then the X server is killed mid-session: capture
// ends with the stand-in's error stop and the host keeps serving (a new page
// still gets the sign-in); a new server on the same display number is picked
// up again, and the page that watched the old one shows it, until SIGINT
// drains the host.
//
// And with a terminal on the desktop (an xterm whose shell keeps its history
// in a file): through the viewer's own keyboard and pointer paths the page
// types a line that the shell reads (back from its history file), clicks
// where the X pointer then is within a pixel of the scaled position
// (xdotool), sees the pointer over the terminal's text become the I-beam,
// and trades clipboard text with X both ways (xclip), each copy once; an
// image pasted in the page, a PNG as large as a pasted image may be (32 MiB),
// is the X CLIPBOARD's image/png byte for byte; long after the session's
// first key frame the page still shows what is typed.
//
// With TAVRIC_HOST_CONTROL_MODE=reference in its environment the same runs
// against the host with every session decided in process, but for the pasted
// image (that host has no bulk lane yet); it has no actor, so it ends with
// "Tavric Desktop stopped." and no exit kind.
//
//   node tests/browser/x11_desktop_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, dataChannelPage, launchChromium, signIn, startHost } from './host.mjs';
import { startXvfb } from './x_scene.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node x11_desktop_test.mjs <tavric-app>');
  process.exit(2);
}

const WIDTH = 640;
const HEIGHT = 352;
const REFERENCE = process.env.TAVRIC_HOST_CONTROL_MODE === 'reference';
// The line the host ends with once drained.
const STOPPED = REFERENCE
  ? /Tavric Desktop stopped\./
  : /Tavric Desktop stopped \(exit kind halted\)\./;

const work = mkdtempSync(join(tmpdir(), 'tavric-x11-desktop-'));
let browser;
let xvfb;
const children = [];

/** Starts Xvfb on `display`, else a free one; resolves with ":N" once it accepts connections. */
async function startX(display) {
  const started = await startXvfb({ width: WIDTH, height: HEIGHT, display });
  xvfb = started.xvfb;
  children.push(xvfb);
  return started.display;
}

function setRoot(display, colour) {
  execFileSync('xsetroot', ['-display', display, '-solid', colour]);
}

/** Polls `check` every 20 ms until it answers true; fails naming `what` after `ms`. */
async function until(check, what, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** A terminal at the top left, its shell writing each command line to `history` as it runs it. */
function startTerminal(display, history) {
  const rc = join(work, 'bashrc');
  writeFileSync(rc, `HISTFILE=${history}\nPROMPT_COMMAND='history -a'\nPS1='$ '\n`);
  const child = spawn('xterm', ['-geometry', '80x20+0+0', '-e', 'bash', '--rcfile', rc, '-i'], {
    stdio: 'ignore',
    // A themed cursor is a named one (XFixes): what a desktop's theme setting gives every program.
    env: { ...process.env, DISPLAY: display, XCURSOR_THEME: 'Adwaita' },
  });
  children.push(child);
  return child;
}

/** The xterm's window, once mapped: [x, y, width, height] in root pixels. */
function terminalFrame(display) {
  try {
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env: { ...process.env, DISPLAY: display } })
      .toString()
      .trim()
      .split('\n')[0];
    const geo = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { env: { ...process.env, DISPLAY: display } }).toString();
    const v = Object.fromEntries(geo.trim().split('\n').map((l) => l.split('=')));
    return [Number(v.X), Number(v.Y), Number(v.WIDTH), Number(v.HEIGHT)];
  } catch {
    return undefined;
  }
}

function pointerAt(display) {
  const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display } }).toString();
  const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
  return [Number(v.X), Number(v.Y)];
}

function xClipboard(display) {
  try {
    return execFileSync('xclip', ['-display', display, '-selection', 'clipboard', '-o'], { timeout: 5_000 }).toString();
  } catch {
    return undefined;
  }
}

/** The CLIPBOARD's image/png as X programs read it, or undefined. */
function xClipboardImage(display) {
  try {
    return execFileSync('xclip', ['-display', display, '-selection', 'clipboard', '-o', '-target', 'image/png'], {
      timeout: 20_000,
      maxBuffer: 64 * 1024 * 1024,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return undefined;
  }
}

function b3sum(bytes) {
  return execFileSync('b3sum', ['--no-names'], { input: bytes, maxBuffer: 1024 }).toString().trim();
}

/**
 * A PNG that any decoder takes, of exactly `size` bytes: a 2048-pixel-wide RGBA
 * image of 32-bit xorshift noise (each row filter 0) in stored deflate blocks,
 * and a tEXt comment making up the size. Self-contained, so the page makes the
 * same bytes from its text (`String(pngOfSize)`) without 32 MiB passing through
 * the test's connection to it.
 */
function pngOfSize(size) {
  const width = 2048;
  const row = 1 + width * 4;
  const crcTable = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  const zlibLength = (raw) => 2 + raw + 5 * Math.ceil(raw / 65535) + 4;
  // Signature, IHDR, and the lengths, types and CRCs of tEXt, IDAT and IEND.
  const fixed = 8 + 25 + 12 + 12 + 12;
  const keyword = 'Comment\0';
  let height = Math.floor((size - fixed - keyword.length) / (row + 1));
  while (fixed + keyword.length + zlibLength(height * row) > size) height--;
  const raw = height * row;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  const chunk = (type, length, fill) => {
    view.setUint32(at, length);
    for (let i = 0; i < 4; i++) out[at + 4 + i] = type.charCodeAt(i);
    fill(at + 8);
    let c = 0xffffffff;
    for (let i = at + 4, end = at + 8 + length; i < end; i++) c = crcTable[(c ^ out[i]) & 0xff] ^ (c >>> 8);
    view.setUint32(at + 8 + length, (c ^ 0xffffffff) >>> 0);
    at += 12 + length;
  };
  out.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  at = 8;
  chunk('IHDR', 13, (p) => {
    view.setUint32(p, width);
    view.setUint32(p + 4, height);
    out.set([8, 6, 0, 0, 0], p + 8);
  });
  const textLength = size - fixed - zlibLength(raw);
  chunk('tEXt', textLength, (p) => {
    for (let i = 0; i < keyword.length; i++) out[p + i] = keyword.charCodeAt(i);
    out.fill(0x2e, p + keyword.length, p + textLength);
  });
  chunk('IDAT', zlibLength(raw), (p) => {
    out[p] = 0x78;
    out[p + 1] = 0x01;
    let q = p + 2;
    let x = 0x2545f491;
    let a = 1;
    let b = 0;
    for (let done = 0; done < raw; ) {
      const n = Math.min(65535, raw - done);
      out[q] = done + n === raw ? 1 : 0;
      view.setUint16(q + 1, n, true);
      view.setUint16(q + 3, ~n & 0xffff, true);
      q += 5;
      for (let i = 0; i < n; i++, done++) {
        let v = 0;
        if (done % row !== 0) {
          x ^= x << 13;
          x ^= x >>> 17;
          x ^= x << 5;
          v = x & 0xff;
        }
        out[q++] = v;
        a += v;
        if (a >= 65521) a -= 65521;
        b += a;
        if (b >= 65521) b -= 65521;
      }
    }
    view.setUint32(q, ((b << 16) | a) >>> 0);
  });
  chunk('IEND', 0, () => {});
  return out;
}

/** Another X program copies `text`; xclip serves it until another takes the selection. */
function xCopies(display, text) {
  const child = spawn('xclip', ['-display', display, '-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
  children.push(child);
  child.stdin.end(text);
}

// Records what the page writes to its clipboard (headless Chromium has no
// system clipboard to read back).
function recordClipboard() {
  window.__clipboardWrites = [];
  if (!navigator.clipboard) return;
  navigator.clipboard.writeText = async (text) => {
    window.__clipboardWrites.push(text);
  };
}

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

/** Page side: whether every probe point of the canvas is within ±4 of [r, g, b]. */
function showsColour(want) {
  const c = document.getElementById('screen');
  if (!c || c.width === 0) return false;
  const g = c.getContext('2d');
  for (const [fx, fy] of [[0.1, 0.1], [0.5, 0.5], [0.9, 0.9], [0.25, 0.75], [0.75, 0.25]]) {
    const p = g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data;
    for (let i = 0; i < 3; i++) if (Math.abs(p[i] - want[i]) > 4) return false;
  }
  return true;
}

async function signedInTab(context, host) {
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  await signIn(tab, host);
  return tab;
}

test('a real X desktop arrives in the page in its colours, and the host outlives its X server', async () => {
  const display = await startX();
  setRoot(display, '#5a5a5a');
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display } });
  assert.ok(host.port > 0, host.out);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await signedInTab(context, host);
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
    const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
    assert.deepEqual(size, [WIDTH, HEIGHT], 'the canvas has the X screen size');
    await tab.waitForFunction(showsColour, [0x5a, 0x5a, 0x5a], HUNG);

    // Repainted: what the damage reports is captured and sent.
    setRoot(display, '#c8c8c8');
    await tab.waitForFunction(showsColour, [0xc8, 0xc8, 0xc8], HUNG);
    setRoot(display, '#3366cc');
    await tab.waitForFunction(() => {
      const p = document.getElementById('screen').getContext('2d').getImageData(320, 176, 1, 1).data;
      return p[2] > 180 && p[1] > 80 && p[1] < 125 && p[0] < 70;
    }, null, HUNG);
    assert.deepEqual(errors, []);

    // The X server goes away mid-session: capture ends with the stand-in's
    // error stop naming the display, and the chain retries while it is gone.
    xvfb.kill('SIGKILL');
    const lost = new RegExp(`did_stop_with_error.*X display ${display} was lost`);
    await until(() => lost.test(host.out), `the capture's error stop naming ${display}`, HUNG.timeout);
    const retries = () => host.out.split('\n').filter((l) => l.includes('SCK shareable content failed') && l.includes(display)).length;
    await until(() => retries() >= 1, `a retry that finds ${display} gone`, HUNG.timeout);
    const fresh = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const again = await fresh.newPage();
      await again.goto(`https://localhost:${host.port}/`);
      await again.waitForSelector('body[data-state="signin"]', { timeout: 30_000 });
    } finally {
      await fresh.close();
    }
    assert.equal(host.child.exitCode, null, 'the host is still running: ' + host.out + host.err);

    // The display comes back (a new server on the same number): the page
    // that watched the old one shows it without signing in again.
    await startX(display);
    setRoot(display, '#7a7a7a');
    await tab.waitForFunction(showsColour, [0x7a, 0x7a, 0x7a], HUNG);
    assert.equal(await tab.evaluate(() => document.body.dataset.state), 'picture');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  assert.match(host.out, STOPPED);
});

// Over both carriers: the data-channel page's receipts and key requests come
// on its "feedback" channel, the WebTransport page's on the control stream.
for (const [carrier, pagePath] of [['WebTransport', ''], ['data channels', 'webrtc']]) test(`keys, clicks, the cursor and the clipboard go between the page and a real X desktop (${carrier})`, async () => {
  const display = await startX();
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  const history = join(work, 'history');
  startTerminal(display, history);
  await until(() => terminalFrame(display) !== undefined, 'the terminal window');
  const [tx, ty, tw, th] = terminalFrame(display);
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`, TAVRIC_X11_DISPLAY: display } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(recordClipboard);
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.goto(`https://localhost:${host.port}/${dataChannelPage(pagePath)}`);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    await tab.waitForFunction(() => {
      const c = document.getElementById('screen');
      return c && c.width > 0 && c.getBoundingClientRect().width > 0;
    }, null, HUNG);
    await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    // The session's first key frame was due before this.
    const pictured = Date.now();
    const box = await tab.locator('#screen').boundingBox();
    // A root pixel's place on the page.
    const page = (x, y) => [box.x + ((x + 0.5) * box.width) / WIDTH, box.y + ((y + 0.5) * box.height) / HEIGHT];

    // A click lands at the scaled position (within a pixel).
    for (const [x, y] of [[tx + Math.floor(tw / 3), ty + Math.floor(th / 2)], [WIDTH - 40, HEIGHT - 30]]) {
      const [px, py] = page(x, y);
      await tab.mouse.click(px, py);
      await until(() => {
        const [ax, ay] = pointerAt(display);
        return Math.abs(ax - x) <= 1 && Math.abs(ay - y) <= 1;
      }, `the X pointer at (${x}, ${y}); it is at ${pointerAt(display)}`);
    }

    // Over the terminal's text the page shows the I-beam; over the bare root, the arrow.
    await tab.mouse.move(...page(tx + Math.floor(tw / 2), ty + Math.floor(th / 2)));
    await tab.waitForFunction(() => document.getElementById('screen').style.cursor === 'text', null, HUNG);
    await tab.mouse.move(...page(WIDTH - 20, HEIGHT - 20));
    await tab.waitForFunction(() => document.getElementById('screen').style.cursor === 'default', null, HUNG);

    // A line typed in the page runs in the terminal's shell.
    const word = 'tavric-' + randomBytes(6).toString('hex');
    await tab.mouse.click(...page(tx + Math.floor(tw / 2), ty + Math.floor(th / 2)));
    await tab.keyboard.type(`echo ${word}`);
    await tab.keyboard.press('Enter');
    await until(() => existsSync(history) && readFileSync(history, 'utf8').split('\n').includes(`echo ${word}`),
      `the shell's history to hold "echo ${word}": ${existsSync(history) ? readFileSync(history, 'utf8') : '(none)'}`);

    // Copied in X: the page's clipboard gets it, once.
    const copied = 'from X ' + randomBytes(4).toString('hex');
    xCopies(display, copied);
    await tab.waitForFunction((t) => window.__clipboardWrites.includes(t), copied, HUNG);
    const copiedAgain = 'and then ' + randomBytes(4).toString('hex');
    xCopies(display, copiedAgain);
    await tab.waitForFunction((t) => window.__clipboardWrites.includes(t), copiedAgain, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__clipboardWrites), [copied, copiedAgain]);

    // Pasted in the page: X programs read it, and it does not come back.
    const pasted = 'pasted ' + randomBytes(4).toString('hex');
    await tab.evaluate((t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      document.getElementById('keys').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, pasted);
    await until(() => xClipboard(display) === pasted, `the X clipboard to hold "${pasted}": ${xClipboard(display)}`);
    const third = 'last ' + randomBytes(4).toString('hex');
    xCopies(display, third);
    await tab.waitForFunction((t) => window.__clipboardWrites.includes(t), third, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__clipboardWrites), [copied, copiedAgain, third]);

    // Large text both ways, as large as a control message carries (65,536
    // bytes of JSON each way).
    const large = (tag) => tag + ' ' + randomBytes(4).toString('hex') + ' ' + 'é✓ text '.repeat(5_400);
    const bigCopy = large('copied');
    xCopies(display, bigCopy);
    await tab.waitForFunction(() => window.__clipboardWrites.length > 3, null, HUNG);
    const got = await tab.evaluate(() => window.__clipboardWrites[3]);
    assert.ok(got === bigCopy, `${got.length} characters arrived of ${bigCopy.length}`);
    const bigPaste = large('pasted');
    await tab.evaluate((t) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      document.getElementById('keys').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, bigPaste);
    await until(() => xClipboard(display) === bigPaste, `the X clipboard to hold the ${Buffer.byteLength(bigPaste)} bytes pasted`);

    // An image pasted in the page, a PNG as large as a pasted image may be, is
    // the X CLIPBOARD's image/png, byte for byte. Not in reference mode: that
    // host opens no bulk lane yet (no files either way, no pasted images).
    if (!REFERENCE) {
      const IMAGE = 32 * 1024 * 1024;
      await tab.evaluate(({ size, make }) => {
        const bytes = new Function(`return (${make})`)()(size);
        const data = new DataTransfer();
        data.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
        document.getElementById('keys').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, { size: IMAGE, make: String(pngOfSize) });
      const wantImage = b3sum(Buffer.from(pngOfSize(IMAGE)));
      await until(() => {
        const got = xClipboardImage(display);
        return got?.length === IMAGE && b3sum(got) === wantImage;
      }, `the X clipboard's image/png to be the ${IMAGE} bytes pasted`, 60_000);
    }

    // Long after the session's first key frame was due to be decoded (8 s;
    // here 9 s after the picture first showed, the steps above counted in
    // them), the picture still follows the desktop: what is typed shows in
    // the page.
    await new Promise((r) => setTimeout(r, Math.max(0, pictured + 9_000 - Date.now())));
    const terminalPixels = () => tab.evaluate(([x, y, w, h]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(x, y, w, h).data).join(), [tx, ty, tw, th]);
    const before = await terminalPixels();
    await tab.keyboard.type('echo still');
    const shown = Date.now() + HUNG.timeout;
    while ((await terminalPixels()) === before) {
      assert.ok(Date.now() < shown, `the typed text never showed in the page\n${(host.out + host.err).split('\n').slice(-80).join('\n')}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  host.child.kill('SIGINT');
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
});
