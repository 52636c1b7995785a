// tavric-app serving a real X desktop at sizes that are not whole 16-pixel
// blocks (1920 × 1080, 1366 × 768): the page's picture has the screen's own
// size, and one-pixel lines across the screen's last row, the row above it
// and a row further up show at those rows, so no row is dropped or stretched on the way. The root
// is tiled with a bitmap of the screen's size (xsetroot -bitmap), which puts
// the lines exactly where they are asked.
//
// And the keys from the start: signed in with Enter in the password field,
// the page types at once, with no click on the picture, and the terminal
// under the X pointer reads the line: typed once the page holds the
// controller role, and typed as soon as the sign-in form goes, before the host
// has answered with any role (the page holds those keys until it has control).
//
//   node tests/browser/x11_full_screen_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node x11_full_screen_test.mjs <tavric-app>');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'tavric-x11-full-screen-'));
let browser;
const children = [];

/** Starts Xvfb of `width` × `height` on a free display; resolves with ":N" once it serves. */
function startXvfb(width, height) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  return new Promise((resolve, reject) => {
    let number = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve({ display: ':' + number.trim(), child });
    });
    child.once('error', (e) => reject(new Error(`cannot start Xvfb (the xvfb package): ${e.message}`)));
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code} before it served`)));
  });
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

async function signInWithEnter(tab, host) {
  await tab.goto(`https://localhost:${host.port}/`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  await tab.fill('#password', host.password);
  await tab.press('#password', 'Enter');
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

for (const [width, height] of [[1920, 1080], [1366, 768]]) {
  test(`a ${width} × ${height} X screen shows whole in the page, its last row included`, async () => {
    const { display, child: xvfb } = await startXvfb(width, height);
    // The last row, the one above it (row 1,079 of 1,080 counting from 1),
    // and one further up.
    const last = height - 1;
    const above = height - 2;
    const near = height - 9;
    const bitmap = join(work, `lines-${width}x${height}.xbm`);
    writeFileSync(bitmap, linesBitmap(width, height, [near, above, last]));
    execFileSync('xsetroot', ['-display', display, '-bitmap', bitmap, '-fg', 'white', '-bg', '#404040']);
    const host = await startHost(appPath, {
      work,
      env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${width}x${height}`, TAVRIC_X11_DISPLAY: display },
    });
    assert.ok(host.port > 0, host.out);
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    try {
      const tab = await context.newPage();
      await signInWithEnter(tab, host);
      await tab.waitForFunction(() => document.body.dataset.state === 'picture', null, HUNG);
      const size = await tab.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
      assert.deepEqual(size, [width, height], 'the picture has the X screen size');
      // The lines at their rows, bright across; the rows two away the root's grey.
      const rows = [near - 2, near, near + 2, above - 2, above, last];
      let seen;
      await until(async () => {
        seen = await tab.evaluate(rowLuma, rows);
        return seen && seen[1] > 170 && seen[4] > 170 && seen[5] > 170 && seen[0] < 110 && seen[2] < 110 && seen[3] < 110;
      }, `lines at rows ${near}, ${above} and ${last}: mean luma of rows ${rows} is ${seen}`);
    } finally {
      await context.close();
      host.child.kill('SIGINT');
      await host.exited;
      xvfb.kill('SIGKILL');
    }
  });
}

const typedAt = {
  'once the page holds the controller role': () =>
    document.body.dataset.state === 'picture' && document.getElementById('panel-role')?.textContent === 'Controller',
  'as soon as the sign-in form goes': () => document.body.dataset.state !== 'signin',
};

for (const [when, ready] of Object.entries(typedAt)) test(`keys typed ${when}, with no click, reach the terminal under the X pointer`, async () => {
  const width = 640;
  const height = 352;
  const { display, child: xvfb } = await startXvfb(width, height);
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
  const host = await startHost(appPath, {
    work,
    env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DISPLAY: `${width}x${height}`, TAVRIC_X11_DISPLAY: display },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  try {
    const tab = await context.newPage();
    await signInWithEnter(tab, host);
    await tab.waitForFunction(ready, null, HUNG);
    const word = 'tavric-' + randomBytes(6).toString('hex');
    await tab.keyboard.type(`echo ${word}`);
    await tab.keyboard.press('Enter');
    const held = () => (existsSync(history) ? readFileSync(history, 'utf8') : '(none)');
    await until(() => held().split('\n').includes(`echo ${word}`), `the shell's history to hold "echo ${word}": ${held()}`, 30_000);
  } finally {
    await context.close();
    host.child.kill('SIGINT');
    await host.exited;
    xvfb.kill('SIGKILL');
  }
});
