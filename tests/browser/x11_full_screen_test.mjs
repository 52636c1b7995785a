// tavric-app serving a real X desktop at sizes that are not whole 16-pixel
// blocks (1920 × 1080, 1366 × 768): the page's picture has the screen's own
// size, and one-pixel lines across the screen's last row, the row above it
// and a row further up show at those rows, so no row is dropped or stretched on the way. The root
// is tiled with a bitmap of the screen's size (xsetroot -bitmap), which puts
// the lines exactly where they are asked.
//
// A green ramp down a 1920 × 1080 root (painted through the X protocol,
// x_paint.mjs) comes one level a row: every row on its level within what
// 8-bit 4:2:0 colour rounds, and no band of rows shifted, as a dropped or
// squeezed row would shift every row after it.
//
// The pointer from the start: on a desktop without a cursor theme (openbox
// and an xterm whose cursors come unnamed from the core cursor font) the
// page shows the I-beam over the terminal and the arrow over its title bar.
//
// Screenshots of the lines, the ramp and the pointer (marked, since headless
// screenshots leave it out) are saved to look at: TAVRIC_SCREENSHOTS, else
// screenshots/x11_full_screen beside the tavric-app given.
//
// Every case runs on both of the page's carriers, WebTransport ("/") and
// data channels ("/webrtc?transport=dc").
//
// And the keys from the start: signed in with Enter in the password field,
// the page types at once, with no click on the picture, and the terminal
// under the X pointer reads the line: typed once the page holds the
// controller role, and typed as soon as the sign-in form goes, before the host
// has answered with any role (the page holds those keys until it has control).
//
//   node tests/browser/x11_full_screen_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, dataChannelPage, launchChromium, startHost } from './host.mjs';
import { paintRoot } from './x_paint.mjs';
import { startXvfb } from './x_scene.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node x11_full_screen_test.mjs <tavric-app>');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-x11-full-screen-'));
// Screenshots to look at (the picture's rows, the ramp, the pointer), kept
// beside the build's tavric-app unless TAVRIC_SCREENSHOTS names a folder.
const shots = process.env.TAVRIC_SCREENSHOTS ?? join(dirname(resolve(appPath)), 'screenshots', 'x11_full_screen');
mkdirSync(shots, { recursive: true });
let browser;
const children = [];

/** Starts Xvfb of `width` × `height` on a free display; resolves with ":N" and its process once it serves. */
async function startX(width, height) {
  const { xvfb: child, display } = await startXvfb({ width, height });
  children.push(child);
  return { display, child };
}

/** An X bitmap of `width` × `height` whose bits are set across `rows` only. */
function linesBitmap(width, height, rows) {
  const rowBytes = Math.ceil(width / 8);
  const bytes = [];
  for (let y = 0; y < height; y++) for (let i = 0; i < rowBytes; i++) bytes.push(rows.includes(y) ? '0xff' : '0x00');
  return `#define lines_width ${width}\n#define lines_height ${height}\nstatic unsigned char lines_bits[] = {\n${bytes.join(',')}};\n`;
}

async function until(check, what, ms = HUNG.timeout) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function signInWithEnter(tab, host, page) {
  await tab.goto(`https://localhost:${host.port}/${dataChannelPage(page)}`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.press('#password', 'Enter');
}

// Each case on both of the page's carriers: "/" (WebTransport) and "/webrtc" (data channels).
const CARRIERS = [['WebTransport', ''], ['data channels', 'webrtc']];

/** tavric-app serving `display` (`width` × `height`) to `page` signed in with Enter: `body(tab)` runs there, then both end. */
async function onSignedInPage(display, width, height, page, body) {
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${width}x${height}`, TAVRIC_X11_DISPLAY: display },
  });
  assert.ok(host.port > 0, host.out);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await signInWithEnter(tab, host, page);
    await body(tab);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
  }
}

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

/** Page side: the mean luma of each asked row of the canvas, or null before a picture. */
function rowLuma(rows) {
  const c = document.getElementById('screen');
  if (!c || document.body.dataset.state !== 'picture') return null;
  const g = c.getContext('2d', { willReadFrequently: true });
  return rows.map((y) => {
    const d = g.getImageData(0, y, c.width, 1).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
    return sum / c.width;
  });
}

/** Saves the page's canvas at its own size as `name` under the screenshots folder. */
async function saveCanvas(tab, name) {
  const url = await tab.evaluate(() => document.getElementById('screen').toDataURL('image/png'));
  writeFileSync(join(shots, name), Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
}

/** Page side: the mean green of every canvas row over columns [x0, x1). */
function rowGreen([x0, x1]) {
  const c = document.getElementById('screen');
  const d = c.getContext('2d', { willReadFrequently: true }).getImageData(x0, 0, x1 - x0, c.height).data;
  const out = [];
  for (let y = 0; y < c.height; y++) {
    let sum = 0;
    for (let x = 0; x < x1 - x0; x++) sum += d[(y * (x1 - x0) + x) * 4 + 1];
    out.push(sum / (x1 - x0));
  }
  return out;
}

for (const [carrier, page] of CARRIERS) for (const [width, height] of [[1920, 1080], [1366, 768]]) {
  test(`a ${width} × ${height} X screen shows whole in the page, its last row included, over ${carrier}`, async () => {
    const { display, child: xvfb } = await startX(width, height);
    // The last row, the one above it (row 1,079 of 1,080 counting from 1),
    // and one further up.
    const last = height - 1;
    const above = height - 2;
    const near = height - 9;
    const bitmap = join(work, `lines-${width}x${height}.xbm`);
    writeFileSync(bitmap, linesBitmap(width, height, [near, above, last]));
    execFileSync('xsetroot', ['-display', display, '-bitmap', bitmap, '-fg', 'white', '-bg', '#404040']);
    try {
      await onSignedInPage(display, width, height, page, async (tab) => {
        await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
        const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
        assert.deepEqual(size, [width, height], 'the picture has the X screen size');
        // Larger than the page: shown scaled down, smoothly, its aspect kept.
        const box = await tab.locator('#screen').boundingBox();
        assert.ok(box.width <= 1280 && box.height <= 800 && Math.abs(box.width / box.height - width / height) < 0.01, `shown at ${box.width} × ${box.height}`);
        assert.equal(await tab.evaluate(() => getComputedStyle(document.getElementById('screen')).imageRendering), 'auto');
        // The lines at their rows, bright across; the rows two away the root's grey.
        const rows = [near - 2, near, near + 2, above - 2, above, last];
        let seen;
        await until(async () => {
          seen = await tab.evaluate(rowLuma, rows);
          return seen && seen[1] > 170 && seen[4] > 170 && seen[5] > 170 && seen[0] < 110 && seen[2] < 110 && seen[3] < 110;
        }, `lines at rows ${near}, ${above} and ${last}: mean luma of rows ${rows} is ${seen}`);
        await saveCanvas(tab, `lines-${width}x${height}-${page || 'wt'}.png`);
      });
    } finally {
      xvfb.kill('SIGKILL');
    }
  });
}

for (const [carrier, page] of CARRIERS) test(`a green ramp down a 1920 × 1080 X screen comes one level a row, no row skipped, over ${carrier}`, async () => {
  const width = 1920;
  const height = 1080;
  const { display, child: xvfb } = await startX(width, height);
  // Green climbs by one a row and starts again every 256 rows: a dropped or
  // doubled row shows as a step of two or of none.
  const ramp = (y) => (y % 256);
  const painter = await paintRoot(display, width, height, (x, y) => ramp(y) << 8);
  try {
    await onSignedInPage(display, width, height, page, async (tab) => {
      await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
      let green;
      await until(async () => {
        green = await tab.evaluate(rowGreen, [width / 4, (3 * width) / 4]);
        return green.length === height && Math.abs(green[height - 1] - ramp(height - 1)) < 8 && Math.abs(green[300] - ramp(300)) < 8;
      }, `the ramp in the picture: rows 300 and ${height - 1} are ${green?.[300]} and ${green?.[height - 1]}`);
      await saveCanvas(tab, `ramp-${width}x${height}-${page || 'wt'}.png`);
      // Eight-bit 4:2:0 colour rounds each row's green to within a level or so
      // of its own (single-level steps come out as 0, 1 or 2 even when nothing
      // is lost), but it rounds as often up as down: over a band of rows the
      // mean stays on the ramp. A dropped row shifts every row after it by a
      // whole level, a squeezed picture by a growing fraction.
      const band = 64;
      const off = [];
      const drift = [];
      for (let y0 = 0; y0 + band <= height; y0 += band) {
        let sum = 0;
        let n = 0;
        for (let y = y0; y < y0 + band; y++) {
          if (y % 256 < 3 || y % 256 > 252) continue; // the wrap's edge rings
          const error = green[y] - ramp(y);
          if (Math.abs(error) > 1.5) off.push(`${y}: ${green[y].toFixed(1)}`);
          sum += error;
          n++;
        }
        if (Math.abs(sum / n) > 0.5) drift.push(`rows ${y0}-${y0 + band - 1}: ${(sum / n).toFixed(2)}`);
      }
      assert.deepEqual(off, [], 'rows whose green is more than a level and a half off the ramp');
      assert.deepEqual(drift, [], 'bands of rows whose mean green is off the ramp by half a level');
    });
  } finally {
    painter.close();
    xvfb.kill('SIGKILL');
  }
});

/** xdotool's answer on `display`, or undefined while it has none. */
function xdotool(display, ...args) {
  const p = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return p.status === 0 ? p.stdout.trim() : undefined;
}

for (const [carrier, page] of CARRIERS) test(`over a terminal without a cursor theme the page shows the I-beam, over its title bar the arrow, over ${carrier}`, async () => {
  const width = 640;
  const height = 352;
  const { display, child: xvfb } = await startX(width, height);
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  // No theme to be found: the window manager and the terminal make their
  // cursors from the core cursor font, unnamed, as on a bare X desktop.
  const noTheme = join(work, 'no-cursor-theme');
  mkdirSync(noTheme, { recursive: true });
  const xenv = { ...process.env, DISPLAY: display, XCURSOR_PATH: noTheme, XCURSOR_THEME: '' };
  const wm = spawn('openbox', [], { env: xenv, stdio: 'ignore' });
  children.push(wm);
  await until(() => /window id/.test(spawnSync('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout ?? ''),
    'openbox to take the screen');
  const term = spawn('xterm', ['-geometry', '60x14+80+60', '-e', 'sh'], { env: xenv, stdio: 'ignore' });
  children.push(term);
  let id;
  await until(() => (id = xdotool(display, 'search', '--onlyvisible', '--class', 'xterm')?.split('\n')[0]) !== undefined && id !== '',
    'the terminal window');
  // Where the terminal's client area is on the root (xwininfo: xdotool's
  // geometry of a framed window counts the frame's offset twice).
  let frame;
  await until(() => {
    const p = spawnSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8' });
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(p.stdout ?? '')?.[1]);
    frame = [field('Absolute upper-left X'), field('Absolute upper-left Y'), field('Width'), field('Height')];
    return frame[1] > 10; // placed under its title bar
  }, 'openbox to frame the terminal');
  const [tx, ty, tw, th] = frame;
  try {
    await onSignedInPage(display, width, height, page, async (tab) => {
      await tab.waitForFunction(() => document.body.dataset.state === 'picture' && document.getElementById('panel-role')?.textContent === 'Controller',
        null, HUNG);
      const box = await tab.locator('#screen').boundingBox();
      assert.deepEqual([box.width, box.height], [width, height], 'a screen that fits the page is shown 1:1');
      const onPage = (x, y) => [box.x + ((x + 0.5) * box.width) / width, box.y + ((y + 0.5) * box.height) / height];
      const places = [
        ['text', 'the terminal', tx + Math.floor(tw / 2), ty + Math.floor(th / 2)],
        ['default', 'its title bar', tx + Math.floor(tw / 2), ty - 8],
        ['text', 'the terminal again', tx + 20, ty + th - 20],
      ];
      for (const [want, where, x, y] of places) {
        await tab.mouse.move(...onPage(x, y));
        let shown;
        await until(async () => (shown = await tab.evaluate(() => document.getElementById('screen').style.cursor)) === want,
          `the page's pointer "${want}" over ${where} at (${x}, ${y}), not "${shown}"`);
        // Headless screenshots leave the pointer out: a mark where it is, named by its shape.
        await tab.evaluate(([px, py, name]) => {
          const mark = document.createElement('div');
          mark.id = 'pointer-mark';
          mark.textContent = `\u2196 ${name}`;
          mark.style.cssText = `position:fixed;left:${px}px;top:${py}px;color:#f0f;font:bold 14px sans-serif;pointer-events:none;z-index:99`;
          document.body.append(mark);
        }, [...onPage(x, y), shown]);
        await tab.screenshot({ path: join(shots, `pointer-${where.replaceAll(' ', '-')}-${page || 'wt'}.png`) });
        await tab.evaluate(() => document.getElementById('pointer-mark').remove());
      }
    });
  } finally {
    term.kill('SIGKILL');
    wm.kill('SIGKILL');
    xvfb.kill('SIGKILL');
  }
});

const typedAt = {
  'once the page holds the controller role': () =>
    document.body.dataset.state === 'picture' && document.getElementById('panel-role')?.textContent === 'Controller',
  'as soon as the sign-in form goes': () => document.body.dataset.state !== 'signin',
};

for (const [carrier, page] of CARRIERS) for (const [when, ready] of Object.entries(typedAt)) test(`keys typed ${when}, with no click, reach the terminal under the X pointer, over ${carrier}`, async () => {
  const width = 640;
  const height = 352;
  const { display, child: xvfb } = await startX(width, height);
  execFileSync('xsetroot', ['-display', display, '-solid', '#404040']);
  const history = join(work, 'history');
  const rc = join(work, 'bashrc');
  writeFileSync(rc, `HISTFILE=${history}\nPROMPT_COMMAND='history -a'\nPS1='$ '\n`);
  const xenv = { ...process.env, DISPLAY: display };
  const term = spawn('xterm', ['-geometry', '80x20+0+0', '-e', 'bash', '--rcfile', rc, '-i'], { stdio: 'ignore', env: xenv });
  children.push(term);
  // Without a window manager the keyboard follows the X pointer: put it on the terminal.
  await until(() => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'xterm'], { env: xenv }).toString().trim() !== '';
    } catch {
      return false;
    }
  }, 'the terminal window');
  execFileSync('xdotool', ['mousemove', '100', '100'], { env: xenv });
  try {
    await onSignedInPage(display, width, height, page, async (tab) => {
      await tab.waitForFunction(ready, null, HUNG);
      const word = 'tavric-' + randomBytes(6).toString('hex');
      await tab.keyboard.type(`echo ${word}`);
      await tab.keyboard.press('Enter');
      const held = () => (existsSync(history) ? readFileSync(history, 'utf8') : '(none)');
      await until(() => held().split('\n').includes(`echo ${word}`), `the shell's history to hold "echo ${word}": ${held()}`, 30_000);
    });
  } finally {
    xvfb.kill('SIGKILL');
  }
});
