// A touch viewer of a real tavric-app raises its on-screen keyboard while the
// Mac's focus is in a text field: the host's Accessibility stand-in is driven
// through a scripted desktop folder (TAVRIC_SCRIPTED_DESKTOP: a file
// "textfocus" of "x y w h" in screen points is the focused text field), and the
// page lays its hidden text input over that field and focuses it (which opens
// a phone's keyboard) when a tap lands on the field or a touch just put the
// focus there, and lets it go when the focus leaves. A viewer without touch
// leaves its keyboard input where it is.
//
//   node tests/browser/text_focus_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, signIn, startHost } from './host.mjs';

import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node text_focus_test.mjs <tavric-app>');
  process.exit(2);
}

const HUNG = { timeout: 120_000 };
const work = mkdtempSync(join(tmpdir(), 'tavric-text-focus-'));
const desktop = join(work, 'desktop');
// The scripted display is 640 × 352 points; the field sits in its middle.
const DISPLAY = { w: 640, h: 352 };
const FIELD = { x: 256, y: 176, w: 128, h: 32 };
let browser;
let host;

before(async () => {
  mkdirSync(desktop, { recursive: true });
  browser = await launchChromium();
  host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_SCRIPTED_DESKTOP: desktop } });
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    const exit = await host.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, host.out + host.err);
  }
  rmSync(work, { recursive: true, force: true });
});

const focusFile = join(desktop, 'textfocus');

function macFocusesField() {
  writeFileSync(focusFile, `${FIELD.x} ${FIELD.y} ${FIELD.w} ${FIELD.h}\n`);
}

function macFocusLeaves() {
  rmSync(focusFile, { force: true });
}

async function signedIn(touch) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 },
    hasTouch: touch,
  });
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.addInitScript(instrument);
  await signIn(tab, host);
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, HUNG);
  await tab.waitForFunction(() => document.getElementById('panel-role').textContent === 'Controller', null, HUNG);
  return { context, tab, errors };
}

// A point of the scripted display, in the page's client pixels.
async function onPage(tab, x, y) {
  const r = await tab.evaluate(() => {
    const b = document.getElementById('screen').getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  return { x: r.left + (x / DISPLAY.w) * r.width, y: r.top + (y / DISPLAY.h) * r.height, scale: r.width / DISPLAY.w };
}

const keysFocused = () => document.activeElement?.id === 'keys';
const keyboardUp = () => document.getElementById('stage').dataset.keyboard === 'up';
const macTextFocus = () => document.getElementById('stage').dataset.textFocus === 'on';

test('a touch viewer raises its keyboard over the Mac\'s text field and lets it go when the focus leaves', async () => {
  macFocusLeaves();
  const { context, tab, errors } = await signedIn(true);
  try {
    // The Mac's focus is in the field, but nobody here touched it: no keyboard.
    macFocusesField();
    await tab.waitForFunction(macTextFocus, null, HUNG);
    assert.equal(await tab.evaluate(keysFocused), false);

    // A tap beside the field is a click on the Mac, not a request for the keyboard.
    const beside = await onPage(tab, FIELD.x - 60, FIELD.y + FIELD.h / 2);
    await tab.touchscreen.tap(beside.x, beside.y);
    assert.equal(await tab.evaluate(keysFocused), false);

    // A tap on the field raises it, with the hidden input laid over the field.
    const on = await onPage(tab, FIELD.x + FIELD.w / 2, FIELD.y + FIELD.h / 2);
    await tab.touchscreen.tap(on.x, on.y);
    assert.equal(await tab.evaluate(keysFocused), true);
    assert.equal(await tab.evaluate(keyboardUp), true);
    const corner = await onPage(tab, FIELD.x, FIELD.y);
    const box = await tab.evaluate(() => {
      const b = document.getElementById('keys').getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    });
    for (const [got, want] of [
      [box.left, corner.x],
      [box.top, corner.y],
      [box.width, FIELD.w * corner.scale],
      [box.height, FIELD.h * corner.scale],
    ]) {
      assert.ok(Math.abs(got - want) < 2, `the input lies over the field: ${JSON.stringify(box)} at ${JSON.stringify(corner)}`);
    }

    // The focus leaves the field on the Mac: the keyboard goes down.
    macFocusLeaves();
    await tab.waitForFunction(() => document.activeElement?.id !== 'keys', null, HUNG);
    assert.equal(await tab.evaluate(keyboardUp), false);
    assert.equal(await tab.evaluate(macTextFocus), false);

    // A touch that puts the Mac's focus in a field raises the keyboard once the host says so.
    await tab.touchscreen.tap(on.x, on.y);
    macFocusesField();
    await tab.waitForFunction(() => document.activeElement?.id === 'keys', null, HUNG);
    assert.equal(await tab.evaluate(keyboardUp), true);
    macFocusLeaves();
    await tab.waitForFunction(() => document.activeElement?.id !== 'keys', null, HUNG);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a viewer without touch leaves its keyboard input where it is', async () => {
  macFocusLeaves();
  const { context, tab, errors } = await signedIn(false);
  try {
    macFocusesField();
    await tab.waitForFunction(macTextFocus, null, HUNG);
    const on = await onPage(tab, FIELD.x + FIELD.w / 2, FIELD.y + FIELD.h / 2);
    await tab.mouse.click(on.x, on.y);
    // The mouse click takes the keys as ever, but nothing is raised or moved over the field.
    assert.equal(await tab.evaluate(keysFocused), true);
    assert.equal(await tab.evaluate(keyboardUp), false);
    assert.equal(await tab.evaluate(() => document.getElementById('keys').style.left), '');
    assert.deepEqual(errors, []);
  } finally {
    macFocusLeaves();
    await context.close();
  }
});
