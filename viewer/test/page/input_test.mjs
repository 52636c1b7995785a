// The page's input capture in headless Chromium: real key, mouse, touch and
// clipboard events from the browser go through the page's own InputCapture
// (test/page/input_harness.ts) and the control messages it sends are checked
// in order, as the host would read them.
//
//   node test/page/input_test.mjs <unit-tests folder holding input_harness.js>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const harnessDir = process.argv[2];
if (!harnessDir) {
  console.error('usage: node input_test.mjs <folder with input_harness.js>');
  process.exit(2);
}

let server;
let browser;
let origin;

before(async () => {
  server = createServer((req, res) => {
    if (req.url === '/input_harness.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(readFileSync(join(harnessDir, 'input_harness.js')));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><body><script src="/input_harness.js"></script></body>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://localhost:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.TAVRIC_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

let context;
let tab;

async function open(options = {}) {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 800, height: 600 }, ...options });
  tab = await context.newPage();
  await tab.goto(`${origin}/`);
  await tab.waitForFunction(() => window.capture !== undefined);
}

/** Takes the role, clicks into the picture, and forgets what that sent. */
async function control() {
  await tab.evaluate(() => window.capture.setController(true));
  await tab.mouse.click(620, 340);
  await tab.evaluate(() => (window.sent.length = 0));
}

const sent = () => tab.evaluate(() => window.sent);
const take = () => tab.evaluate(() => window.sent.splice(0));

// A US keyboard: which key gives a character, and whether Shift is held for it.
const US = { ',': ['Comma', false], ' ': ['Space', false], '!': ['Digit1', true] };
function usKey(ch) {
  if (US[ch]) return US[ch];
  if (/[a-z]/.test(ch)) return [`Key${ch.toUpperCase()}`, false];
  if (/[A-Z]/.test(ch)) return [`Key${ch}`, true];
  throw new Error(`no US key for ${ch}`);
}

async function typeUs(s) {
  for (const ch of s) {
    const [code, shift] = usKey(ch);
    if (shift) await tab.keyboard.down('Shift');
    await tab.keyboard.press(code);
    if (shift) await tab.keyboard.up('Shift');
  }
}

const key = (c, s) => ({ t: 'key', c, s });
const mods = (d) => ({ t: 'mods', d });
const press = (c) => [key(c, 1), key(c, 0)];
const shifted = (c) => [mods(1), ...press(c), mods(0)];

beforeEach(() => open());
after(() => context?.close());

describe('keyboard and mouse', () => {
  test('typing, a shortcut and a drag arrive as evdev keys, masks and frame positions, in order', async () => {
    await control();
    await typeUs('Hello, World!');
    // Evdev: H 35, e 18, l 38, o 24, comma 51, space 57, W 17, r 19, d 32, 1 2.
    const hello = [
      ...shifted(35), ...press(18), ...press(38), ...press(38), ...press(24), ...press(51), ...press(57),
      ...shifted(17), ...press(24), ...press(19), ...press(38), ...press(32), ...shifted(2),
    ];
    assert.deepEqual(await take(), hello);

    await tab.keyboard.press('Control+Shift+KeyK');
    assert.deepEqual(await take(), [mods(4), mods(5), key(37, 1), key(37, 0), mods(4), mods(0)]);

    // The picture is 640x360 on the page and 1280x720 at the source: positions double.
    await tab.mouse.move(100, 50);
    await tab.mouse.down();
    await tab.mouse.move(300, 150, { steps: 4 });
    await tab.mouse.up();
    const drag = await take();
    assert.ok(drag.every((m) => m.t === 'pmove' || m.t === 'pbutton'), 'only absolute moves and buttons');
    const down = drag.findIndex((m) => m.t === 'pbutton');
    assert.deepEqual(drag[down - 1], { t: 'pmove', x: 200, y: 100, w: 1280, h: 720 });
    assert.deepEqual(drag[down], { t: 'pbutton', b: 272, s: 1 });
    const moves = drag.slice(down + 1, -1);
    assert.ok(moves.length >= 4 && moves.every((m) => m.t === 'pmove'));
    assert.ok(moves.every((m, i) => i === 0 || m.x > moves[i - 1].x), 'the drag goes one way');
    assert.deepEqual(moves.at(-1), { t: 'pmove', x: 600, y: 300, w: 1280, h: 720 });
    assert.deepEqual(drag.at(-1), { t: 'pbutton', b: 272, s: 0 });
    assert.ok(!drag.some((m) => m.t === 'pclick'));
  });

  test('a mouse move is sent as the browser reports it, not held back to the next animation frame', async () => {
    await control();
    await tab.evaluate(() => (window.sentDuring.length = 0));
    // Chromium dispatches "pointermove" with its next frame; "pointerrawupdate" comes at once.
    await tab.mouse.move(200, 100);
    await tab.mouse.move(210, 110, { steps: 3 });
    await tab.waitForFunction(() => window.sent.some((m) => m.t === 'pmove' && Math.round(m.x) === 420 && Math.round(m.y) === 220));
    const [moves, during] = await tab.evaluate(() => [window.sent.splice(0), window.sentDuring.splice(0)]);
    assert.ok(moves.length >= 4 && moves.every((m) => m.t === 'pmove'), JSON.stringify(moves));
    assert.deepEqual([...new Set(during)], ['pointerrawupdate']);
    assert.ok(moves.every((m, i) => i === 0 || m.x > moves[i - 1].x), 'each move once, in order');
  });

  test('the right button, the wheel with its position, and a key the host has no key for', async () => {
    await control();
    await tab.mouse.click(320, 180, { button: 'right' });
    await tab.mouse.wheel(0, 30);
    await tab.keyboard.press('NumpadAdd');
    const got = await take();
    const buttons = got.filter((m) => m.t === 'pbutton');
    assert.deepEqual(buttons, [{ t: 'pbutton', b: 273, s: 1 }, { t: 'pbutton', b: 273, s: 0 }]);
    assert.deepEqual(got.filter((m) => m.t === 'paxis'), [{ t: 'paxis', axis: 0, v: 60, at: { x: 640, y: 360, w: 1280, h: 720 } }]);
    assert.deepEqual(got.filter((m) => m.t === 'text' || m.t === 'key'), [{ t: 'text', text: '+' }]);
  });

  test("a trackpad's small scroll steps add up to whole pixels instead of vanishing", async () => {
    await control();
    await tab.mouse.move(320, 180);
    // 0.2 page pixels is 0.4 source pixels: each alone rounds to nothing on the host.
    for (let i = 0; i < 10; i++) await tab.mouse.wheel(0, 0.2);
    for (let i = 0; i < 3; i++) await tab.mouse.wheel(0, -0.75);
    const scrolls = (await take()).filter((m) => m.t === 'paxis');
    assert.ok(scrolls.every((m) => Number.isInteger(m.v) && m.v !== 0), JSON.stringify(scrolls));
    const down = scrolls.filter((m) => m.v > 0).reduce((n, m) => n + m.v, 0);
    const up = scrolls.filter((m) => m.v < 0).reduce((n, m) => n + m.v, 0);
    assert.deepEqual([down, up], [4, -4]);
  });

  test('a page that does not hold the controller role sends nothing', async () => {
    await tab.mouse.click(620, 340);
    await typeUs('Hi');
    await tab.mouse.move(10, 10);
    await tab.mouse.wheel(0, 30);
    assert.deepEqual(await sent(), []);
  });

  test('keys typed before the first role are held, in order, for a controller and forgotten by a watcher', async () => {
    // No click first: the keys take the keyboard as the page opens.
    assert.equal(await tab.evaluate(() => document.activeElement?.id), 'keys');
    const hi = [...shifted(35), ...press(23)];
    for (const [role, then] of [[true, hi], [false, []]]) {
      await open();
      await typeUs('Hi');
      assert.deepEqual(await sent(), [], 'nothing leaves before the host answers with a role');
      await tab.evaluate((on) => window.capture.setController(on), role);
      assert.deepEqual(await take(), then);
      // Only the first role settles the early keys: a later grant starts afresh.
      await tab.evaluate(() => window.capture.setController(true));
      await typeUs('i');
      assert.deepEqual(await take(), press(23));
    }
  });

  test('an input method composition is sent as one text', async () => {
    await control();
    const cdp = await context.newCDPSession(tab);
    await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
    await cdp.send('Input.insertText', { text: '日本' });
    assert.deepEqual(await take(), [{ t: 'text', text: '日本' }]);
  });
});

describe('pointer lock', () => {
  test('a click takes the lock; motion goes out as deltas that sum to the mouse motion; Esc lets go', async () => {
    await control();
    await tab.evaluate(() => window.capture.armPointerLock());
    await tab.mouse.click(300, 200);
    await tab.waitForFunction(() => document.pointerLockElement === document.getElementById('screen'));
    assert.deepEqual((await take()).filter((m) => m.t !== 'pmove'), [], 'the click that takes the lock is not a click on the Mac');
    await tab.mouse.move(340, 170, { steps: 5 });
    await tab.mouse.move(310, 230, { steps: 3 });
    const got = await take();
    assert.ok(got.length >= 8 && got.every((m) => m.t === 'prel'), JSON.stringify(got));
    const sum = got.reduce((s, m) => ({ dx: s.dx + m.dx, dy: s.dy + m.dy }), { dx: 0, dy: 0 });
    assert.deepEqual(sum, { dx: 10, dy: 30 });
    await tab.mouse.down();
    await tab.keyboard.press('Escape');
    await tab.waitForFunction(() => document.pointerLockElement === null);
    // Leaving the lock lets go of the button held in it; the pointer is absolute again. The
    // page hears of the lock's end in "pointerlockchange", a task queued after the element is
    // cleared, so the release is waited for rather than read at once.
    await tab.waitForFunction(() => window.sent.some((m) => m.t === 'pbutton' && m.b === 272 && m.s === 0));
    const left = await take();
    assert.ok(left.some((m) => m.t === 'pbutton' && m.b === 272 && m.s === 0));
    assert.ok(!left.some((m) => m.t === 'key'), 'the Esc that leaves is not sent');
    await tab.mouse.move(100, 100);
    assert.equal((await take()).at(-1).t, 'pmove');
  });
});

describe('letting go', () => {
  const holdSome = async () => {
    await control();
    await tab.keyboard.down('Control');
    await tab.keyboard.down('KeyA');
    await tab.keyboard.down('ArrowLeft');
    await tab.mouse.move(200, 200);
    await tab.mouse.down();
    await take();
  };
  const released = (got) => {
    assert.deepEqual(got.filter((m) => m.t === 'key').sort((a, b) => a.c - b.c), [key(30, 0), key(105, 0)]);
    assert.deepEqual(got.filter((m) => m.t === 'mods'), [mods(0)]);
    assert.ok(got.findIndex((m) => m.t === 'mods') > got.findLastIndex((m) => m.t === 'key'), 'modifiers after the keys');
  };

  // Headless Chromium keeps every tab visible and focused, so the two ways of leaving are played as
  // the browser announces them.
  const leaving = {
    'the tab is hidden': () => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    },
    'the window loses focus': () => window.dispatchEvent(new Event('blur')),
  };
  for (const [how, leave] of Object.entries(leaving)) {
    test(`leaving the page releases every held key and button: ${how}`, async () => {
      await holdSome();
      await tab.evaluate(leave);
      const got = await take();
      released(got);
      assert.deepEqual(got.filter((m) => m.t === 'pbutton'), [{ t: 'pbutton', b: 272, s: 0 }]);
      // The browser's own releases later find nothing held.
      await tab.keyboard.up('KeyA');
      await tab.mouse.up();
      assert.deepEqual((await take()).filter((m) => m.t === 'key' || m.t === 'pbutton'), []);
    });
  }

  test('focus moving off the picture releases the keys; losing control releases all', async () => {
    await holdSome();
    await tab.evaluate(() => document.getElementById('elsewhere').focus());
    released(await take());
    await tab.evaluate(() => window.capture.setController(false));
    assert.deepEqual(await take(), [{ t: 'pbutton', b: 272, s: 0 }]);
    await tab.mouse.up();
    assert.deepEqual(await sent(), []);
  });
});

describe('the host pointer and the clipboard', () => {
  test("the picture shows the Mac's pointer shape", async () => {
    const cursor = (n) =>
      tab.evaluate((shape) => {
        window.capture.hostCursor(shape);
        return getComputedStyle(document.getElementById('screen')).cursor;
      }, n);
    for (const [n, want] of [[9, 'text'], [1, 'default'], [0, 'none'], [4, 'pointer'], [34, 'zoom-out'], [35, 'default'], [255, 'default']]) {
      assert.equal(await cursor(n), want, `shape ${n}`);
    }
  });

  test('clipboard both ways, never echoing the Mac its own text', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await control();
    // From the Mac: it lands on the local clipboard.
    await tab.evaluate(() => window.capture.hostClipboard('from the Mac'));
    await tab.waitForFunction(async () => (await navigator.clipboard.readText()) === 'from the Mac');
    // Pasting it back sends the shortcut only.
    await tab.keyboard.press('Control+KeyV');
    assert.deepEqual(await take(), [mods(4), key(47, 1), key(47, 0), mods(0)]);
    // Something new copied here goes to the Mac before the shortcut that pastes it.
    await tab.evaluate(() => navigator.clipboard.writeText('from the viewer'));
    await tab.keyboard.press('Control+KeyV');
    assert.deepEqual(await take(), [mods(4), { t: 'clipboard', text: 'from the viewer' }, key(47, 1), key(47, 0), mods(0)]);
  });

  test('with typed paste, pasting types the text without the shortcut or its modifier', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await control();
    await tab.evaluate(() => window.capture.typedPaste());
    await tab.evaluate(() => navigator.clipboard.writeText('secret 1'));
    await tab.keyboard.press('Control+KeyV');
    assert.deepEqual(await take(), [mods(4), mods(0), { t: 'text', text: 'secret 1' }, mods(4), mods(0)]);
  });
});

describe('touch', () => {
  test('a tap clicks where it lands; two fingers moving scroll', async () => {
    await open({ hasTouch: true });
    await tab.evaluate(() => window.capture.setController(true));
    await tab.touchscreen.tap(160, 90);
    assert.deepEqual(await take(), [
      { t: 'pmove', x: 320, y: 180, w: 1280, h: 720 },
      { t: 'pbutton', b: 272, s: 1 },
      { t: 'pbutton', b: 272, s: 0 },
    ]);
    const cdp = await context.newCDPSession(tab);
    const fingers = (y) => [{ x: 200, y, id: 1 }, { x: 300, y, id: 2 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(200) });
    for (const y of [190, 180, 170, 160]) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(y) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    const got = await take();
    assert.ok(got.length > 0 && got.every((m) => m.t === 'paxis' && m.axis === 0), JSON.stringify(got));
    // Fingers going up 40 px scroll down 40 px of the page, 80 source pixels.
    assert.equal(got.reduce((s, m) => s + m.v, 0), 80);
  });

  test("one finger scrolls inside the Mac's scroll areas and drags everywhere else", async () => {
    await open({ hasTouch: true });
    await tab.evaluate(() => {
      window.capture.setController(true);
      window.scrollAreas = [{ left: 0, top: 0, right: 320, bottom: 360 }];
    });
    const cdp = await context.newCDPSession(tab);
    const swipe = async (x) => {
      const finger = (y) => [{ x, y, id: 1 }];
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: finger(200) });
      for (const y of [190, 180, 170, 160]) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: finger(y) });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      return take();
    };
    // Inside: the content follows the finger up 40 px, 80 source pixels, scrolled where it began.
    const inside = await swipe(100);
    assert.ok(inside.length > 0 && inside.every((m) => m.t === 'paxis' && m.axis === 0 && m.at.x === 200 && m.at.y === 400), JSON.stringify(inside));
    assert.equal(inside.reduce((s, m) => s + m.v, 0), 80);
    // Outside: a drag with the left button, as before.
    const outside = await swipe(500);
    assert.deepEqual(outside[0], { t: 'pmove', x: 1000, y: 400, w: 1280, h: 720 });
    assert.deepEqual(outside[1], { t: 'pbutton', b: 272, s: 1 });
    assert.deepEqual(outside.at(-1), { t: 'pbutton', b: 272, s: 0 });
    assert.ok(outside.every((m) => m.t !== 'paxis'), JSON.stringify(outside));
  });
});
