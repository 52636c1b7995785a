// Remote input end to end: tavric-app serves its scripted display, headless
// Chromium signs in and, as the controller, moves, clicks and types on the
// picture; the host's input owner posts the recorded CoreGraphics events in
// the order the person made them (the event layer's stand-in writes every
// posted event to TAVRIC_POSTED_EVENTS_FILE). A second viewer takes control
// when the first leaves, and a button the first held is released before the
// second viewer's first event. Also reports page event → posted event
// latency for pointer moves. Typing with Shift held for capitals, a
// Control+Shift shortcut and a drag post the Mac's key codes, modifier keys
// and flags in order; keys held when the page loses the focus are let go; in
// pointer lock the page's relative moves move the Mac's pointer by the
// mouse's motion; a tap clicks and two fingers scroll. A batch of the
// controller's, held in the input owner while another viewer claims control,
// is refused and posts nothing. The controller's gamepad (a stand-in for
// navigator.getGamepads) reaches the host, which has no virtual-gamepad
// backend and drops it, saying so once.
//
//   node tests/browser/actor_input_test.mjs <tavric-app>
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, signIn, startHost } from './host.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node actor_input_test.mjs <tavric-app>');
  process.exit(2);
}

// CoreGraphics event types (platform/mac/coregraphics/event.h).
const LEFT_DOWN = 1;
const LEFT_UP = 2;
const MOVED = 5;
const DRAGGED = 6;
const SCROLL = 22;
const KEY_DOWN = 10;
const KEY_UP = 11;
// Modifier flags and the Mac's virtual key codes of the keys typed below.
const SHIFT = 0x20000;
const CONTROL = 0x40000;
const VK = { H: 4, e: 14, l: 37, o: 31, ',': 43, ' ': 49, W: 13, r: 15, d: 2, '!': 18, K: 40, shift: 56, control: 59, Q: 12 };
const HUNG = { timeout: Number(process.env.TAVRIC_TEST_HUNG_MS ?? 120_000) };
const SAMPLES = 200;

const work = mkdtempSync(join(tmpdir(), 'tavric-actor-input-'));
const eventsFile = join(work, 'posted.jsonl');
let browser;

before(async () => {
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

function posted() {
  if (!existsSync(eventsFile)) return [];
  // Whole lines only: the host may be writing the last one.
  const lines = readFileSync(eventsFile, 'utf8').split('\n');
  lines.pop();
  return lines.map((l) => JSON.parse(l));
}

async function until(done, what) {
  const deadline = Date.now() + HUNG.timeout;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(posted().slice(-10))}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

/** A signed-in viewer page, waiting for the picture and, if asked, for control. */
async function viewer(host, { controller, init, options = {} }) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 }, ...options });
  if (init) await context.addInitScript(init);
  // The page's send time of every "pmove", as the page hands its frame to the control stream.
  await context.addInitScript(() => {
    window.__pmoveWrites = [];
    const write = WritableStreamDefaultWriter.prototype.write;
    const text = new TextDecoder();
    WritableStreamDefaultWriter.prototype.write = function (chunk) {
      if (chunk instanceof Uint8Array && text.decode(chunk.subarray(4)).startsWith('{"t":"pmove"')) {
        window.__pmoveWrites.push(Math.round((performance.timeOrigin + performance.now()) * 1000));
      }
      return write.call(this, chunk);
    };
  });
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await signIn(tab, host);
  // The picture is on screen (the canvas has a size on the page).
  await tab.waitForFunction(() => {
    const c = document.getElementById('screen');
    return c && c.width > 0 && c.getBoundingClientRect().width > 0;
  }, null, HUNG);
  if (controller) await tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
  const box = await tab.locator('#screen').boundingBox();
  return { context, tab, box, errors };
}

const types = (events) => events.map((e) => e.type);

function quantile(xs, q) {
  const sorted = [...xs].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(sorted.length * q) - 1))];
}

/** The time (µs since the epoch) of the first host log line with `message` within [fromUs, toUs]. */
function hostLineUs(out, message, fromUs, toUs) {
  for (const l of out.split('\n')) {
    if (!l.includes(message)) continue;
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z/.exec(l);
    if (!m) continue;
    const us = Date.parse(m[1] + 'Z') * 1000 + Number(m[2]);
    if (us >= fromUs && us <= toUs) return us;
  }
  return undefined;
}

/**
 * One case on a host that writes every event it posts to the events file (`env` added to its switches): `body(host)`
 * runs once it serves, a failure printing the host's log when TAVRIC_TEST_VERBOSE is set; then the host is drained
 * on SIGINT and must exit cleanly. Answers the host.
 */
async function onInputHost(env, body) {
  const host = await startHost(appPath, { work, env: { TAVRIC_WEB_WT: '0', TAVRIC_POSTED_EVENTS_FILE: eventsFile, ...env } });
  try {
    await body(host);
  } catch (e) {
    if (process.env.TAVRIC_TEST_VERBOSE) console.log(host.out + host.err);
    throw e;
  } finally {
    host.child.kill('SIGINT');
  }
  assert.deepEqual(await host.exited, { code: 0, signal: null }, host.out + host.err);
  return host;
}

test('pointer, button and key input reaches the Mac in order, and a hand-off releases what the leaver held', async () => {
  const served = await onInputHost({ TAVRIC_LOG: process.env.TAVRIC_TEST_LOG ?? 'info' }, async (host) => {
    const a = await viewer(host, { controller: true });
    const cx = a.box.x + a.box.width / 2;
    const cy = a.box.y + a.box.height / 2;

    // Moves, a click and a key, each seen posted before the next is made.
    const start = posted().length;
    await a.tab.mouse.move(cx, cy);
    await until(() => types(posted().slice(start)).includes(MOVED), 'the first move');
    await a.tab.mouse.down();
    await until(() => types(posted().slice(start)).includes(LEFT_DOWN), 'the press');
    await a.tab.mouse.up();
    await until(() => types(posted().slice(start)).includes(LEFT_UP), 'the release');
    await a.tab.keyboard.press('KeyA');
    await until(() => types(posted().slice(start)).includes(KEY_UP), 'the key');
    // The page may send the pointer's position again with the click.
    const seen = types(posted().slice(start))
      .filter((t) => [MOVED, LEFT_DOWN, LEFT_UP, KEY_DOWN, KEY_UP].includes(t))
      .filter((t, i, all) => !(t === MOVED && all[i - 1] === MOVED));
    assert.deepEqual(seen, [MOVED, LEFT_DOWN, LEFT_UP, KEY_DOWN, KEY_UP], JSON.stringify(posted().slice(start)));
    assert.match(host.out, /input press applied/, 'the press was applied under the installed route');

    // Latency: page event → posted move, one move at a time, and where it goes: the browser's
    // dispatch to the page, the page's write to the host's read of the control stream, the
    // input owner's queueing, and the post (the host's hops from its debug lines).
    await a.tab.evaluate(() => {
      window.__moves = [];
      // The event's time is when the browser took the move, whichever event the page hears first.
      const note = (e) => {
        const us = Math.round((performance.timeOrigin + e.timeStamp) * 1000);
        if (window.__moves.at(-1) !== us) window.__moves.push(us);
      };
      const screen = document.getElementById('screen');
      screen.addEventListener('pointerrawupdate', note);
      screen.addEventListener('pointermove', note);
    });
    const hops = { total: [], dispatch: [], wire: [], queue: [], post: [] };
    for (let i = 0; i < SAMPLES; i++) {
      const before = posted().length;
      const seen = await a.tab.evaluate(() => [window.__moves.length, window.__pmoveWrites.length]);
      const x = cx + ((i % 40) - 20) * 4;
      const y = cy + (i % 2 ? 6 : -6);
      const written = ([m, w]) => window.__moves.length > m && window.__pmoveWrites.length > w;
      await a.tab.mouse.move(x, y);
      // A loaded browser can take a move and fire no event for it; one the page has not seen
      // within seconds is made again a pixel over. A move the page wrote must be posted.
      if (!(await a.tab.waitForFunction(written, seen, { timeout: 10_000 }).then(() => true, () => false))) {
        console.log(`move ${i}: no page event within 10 s, moved again`);
        await a.tab.mouse.move(x + 1, y);
        await a.tab.waitForFunction(written, seen, HUNG);
      }
      await until(() => types(posted().slice(before)).includes(MOVED), `move ${i}, written by the page`).catch((e) => {
        const input = host.out.split('\n').filter((l) => /input/.test(l)).slice(-8);
        throw new Error(`${e.message}\nthe host's last input lines:\n${input.join('\n')}`);
      });
      const moved = posted().slice(before).find((e) => e.type === MOVED);
      const [pageUs, writeUs] = await a.tab.evaluate(() => [window.__moves.at(-1), window.__pmoveWrites.at(-1)]);
      hops.total.push((moved.us - pageUs) / 1000);
      hops.dispatch.push((writeUs - pageUs) / 1000);
      const received = hostLineUs(host.out, 'input received', writeUs, moved.us);
      const queued = hostLineUs(host.out, 'input batch queued', received ?? writeUs, moved.us);
      if (received !== undefined && queued !== undefined) {
        hops.wire.push((received - writeUs) / 1000);
        hops.queue.push((queued - received) / 1000);
        hops.post.push((moved.us - queued) / 1000);
      }
    }
    const p50 = quantile(hops.total, 0.5);
    const p99 = quantile(hops.total, 0.99);
    console.log(`page event to posted move: p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms over ${SAMPLES} moves`);
    const line = (name, xs) => `${name} p50 ${quantile(xs, 0.5).toFixed(2)} p99 ${quantile(xs, 0.99).toFixed(2)}`;
    console.log(`  ${line('event to page write', hops.dispatch)} ms`);
    if (hops.wire.length > 0) {
      console.log(`  ${line('page write to host read', hops.wire)}; ${line('read to queued', hops.queue)}; ` +
        `${line('queued to posted', hops.post)} ms over ${hops.wire.length} moves with host debug lines`);
    }

    // A holds the button and leaves; B, watching, takes control.
    const b = await viewer(host, { controller: false });
    const held = posted().length;
    await a.tab.mouse.move(cx, cy);
    await a.tab.mouse.down();
    await until(() => types(posted().slice(held)).includes(LEFT_DOWN), 'the held press');
    await a.context.close();
    await b.tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
    const handed = posted().length;
    await b.tab.mouse.move(b.box.x + 10, b.box.y + 10);
    await until(() => types(posted().slice(handed)).includes(MOVED), "B's first move");
    const after = posted().slice(held);
    const down = after.findIndex((e) => e.type === LEFT_DOWN);
    const up = after.findIndex((e, i) => i > down && e.type === LEFT_UP);
    const bFirst = handed - held + after.slice(handed - held).findIndex((e) => e.type === MOVED || e.type === DRAGGED);
    assert.ok(up > down, `the held button was released: ${JSON.stringify(after)}`);
    assert.ok(up < bFirst, `released before B's first event: ${JSON.stringify(after)}`);
    assert.deepEqual(b.errors, []);
    await b.context.close();
  });
  assert.match(served.out, /host actor exited status="Halted\(ShutdownHalt\)".*exit_kind="halted"/);
});

// A US keyboard: the key that gives a character, and whether Shift is held for it.
function usKey(ch) {
  const special = { ',': ['Comma', false], ' ': ['Space', false], '!': ['Digit1', true] };
  if (special[ch]) return special[ch];
  if (/[a-z]/.test(ch)) return [`Key${ch.toUpperCase()}`, false];
  if (/[A-Z]/.test(ch)) return [`Key${ch}`, true];
  throw new Error(`no US key for ${ch}`);
}

/** Types `s` as a person does on a US keyboard: Shift goes down before a capital and up after it. */
async function typeUs(tab, s) {
  for (const ch of s) {
    const [code, shift] = usKey(ch);
    if (shift) await tab.keyboard.down('Shift');
    await tab.keyboard.press(code);
    if (shift) await tab.keyboard.up('Shift');
  }
}

const keyEvent = (type, keycode, flags) => ({ type, keycode, flags });
const keysOf = (events) => events.filter((e) => e.type === KEY_DOWN || e.type === KEY_UP).map((e) => keyEvent(e.type, e.keycode, e.flags));

test('typing with Shift, a Control+Shift shortcut and a drag post the Mac keys, modifiers and flags in order; leaving the page lets go of held keys', async () => {
  await onInputHost({}, async (host) => {
    const a = await viewer(host, { controller: true });
    const cx = a.box.x + a.box.width / 2;
    const cy = a.box.y + a.box.height / 2;
    // Control is in force once a click reaches the Mac; the click also gives the page the keyboard.
    const first = posted().length;
    await a.tab.mouse.click(cx, cy);
    await until(() => types(posted().slice(first)).includes(LEFT_UP), 'the first click');

    const start = posted().length;
    await typeUs(a.tab, 'Hello, World!');
    await a.tab.keyboard.press('Control+Shift+KeyK');
    // The last key event: Control's release.
    const expectedKeys = 13 * 2 + 3 * 2 + 6;
    await until(() => keysOf(posted().slice(start)).length >= expectedKeys, 'the typed keys');
    const press = (vk, flags = 0) => [keyEvent(KEY_DOWN, vk, flags), keyEvent(KEY_UP, vk, flags)];
    // A capital: Shift down (its flag set), the key with Shift's flag, Shift up with no flag left.
    const shifted = (vk) => [keyEvent(KEY_DOWN, VK.shift, SHIFT), ...press(vk, SHIFT), keyEvent(KEY_UP, VK.shift, 0)];
    const expected = [
      ...shifted(VK.H), ...press(VK.e), ...press(VK.l), ...press(VK.l), ...press(VK.o), ...press(VK[',']), ...press(VK[' ']),
      ...shifted(VK.W), ...press(VK.o), ...press(VK.r), ...press(VK.l), ...press(VK.d), ...shifted(VK['!']),
      keyEvent(KEY_DOWN, VK.control, CONTROL), keyEvent(KEY_DOWN, VK.shift, CONTROL | SHIFT),
      ...press(VK.K, CONTROL | SHIFT),
      keyEvent(KEY_UP, VK.shift, CONTROL), keyEvent(KEY_UP, VK.control, 0),
    ];
    assert.deepEqual(keysOf(posted().slice(start)), expected);

    // Keys still down when the page loses the focus are let go on the Mac.
    const left = posted().length;
    await a.tab.keyboard.down('Shift');
    await a.tab.keyboard.down('KeyW');
    await until(() => keysOf(posted().slice(left)).length === 2, 'Shift+W held');
    await a.tab.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => keysOf(posted().slice(left)).length === 4, 'the releases on leaving');
    assert.deepEqual(keysOf(posted().slice(left)), [
      keyEvent(KEY_DOWN, VK.shift, SHIFT), keyEvent(KEY_DOWN, VK.W, SHIFT), keyEvent(KEY_UP, VK.W, SHIFT), keyEvent(KEY_UP, VK.shift, 0),
    ]);
    await a.tab.keyboard.up('KeyW');
    await a.tab.keyboard.up('Shift');
    // The page has the keyboard again after a click, which is posted before the drag begins.
    const refocus = posted().length;
    await a.tab.mouse.click(cx, cy);
    await until(() => types(posted().slice(refocus)).includes(LEFT_UP), 'the click after leaving');

    // A drag from the left of the picture to its right: down, dragged moves one way, up.
    const drag = posted().length;
    await a.tab.mouse.move(a.box.x + a.box.width * 0.25, cy);
    await a.tab.mouse.down();
    await a.tab.mouse.move(a.box.x + a.box.width * 0.75, cy + 20, { steps: 6 });
    await a.tab.mouse.up();
    await until(() => types(posted().slice(drag)).includes(LEFT_UP), 'the drag');
    const events = posted().slice(drag).filter((e) => [MOVED, LEFT_DOWN, DRAGGED, LEFT_UP].includes(e.type));
    const down = events.findIndex((e) => e.type === LEFT_DOWN);
    assert.ok(down > 0 && events[down - 1].type === MOVED, JSON.stringify(events));
    const moves = events.slice(down + 1, -1);
    assert.ok(moves.length >= 6 && moves.every((e) => e.type === DRAGGED), JSON.stringify(events));
    assert.ok(moves.every((e, i) => e.x > (i === 0 ? events[down].x : moves[i - 1].x)), 'the drag goes one way');
    assert.equal(events.at(-1).type, LEFT_UP);
    assert.deepEqual([events.at(-1).x, events.at(-1).y], [moves.at(-1).x, moves.at(-1).y]);
    // The picture is the display scaled: a quarter and three quarters across.
    const width = (moves.at(-1).x - events[down].x) * 2;
    assert.ok(Math.abs(events[down].x - width / 4) <= 2, `pressed a quarter across: ${JSON.stringify(events[down])}, width ${width}`);
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });
});

// Runs in the page before its scripts: every "prel" the page writes to the control stream.
function notePrel() {
  window.__prel = [];
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof Uint8Array && chunk.length > 4) {
      const view = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
      for (let at = 0; at + 4 <= chunk.length; ) {
        const len = view.getUint32(at);
        const body = text.decode(chunk.subarray(at + 4, at + 4 + len));
        if (body.startsWith('{"t":"prel"')) window.__prel.push(JSON.parse(body));
        at += 4 + len;
      }
    }
    return write.call(this, chunk);
  };
}

test("in pointer lock the page's relative moves sum to the mouse's motion and move the Mac's pointer by as much", async () => {
  await onInputHost({}, async (host) => {
    const a = await viewer(host, { controller: true, init: notePrel });
    const cx = a.box.x + a.box.width / 2;
    const cy = a.box.y + a.box.height / 2;
    const first = posted().length;
    await a.tab.mouse.click(cx, cy);
    await until(() => types(posted().slice(first)).includes(LEFT_UP), 'the first click');
    // The toolbar's lock button, then a click on the picture, takes the lock.
    await a.tab.click('#btn-lock');
    await a.tab.mouse.click(cx, cy);
    await a.tab.waitForFunction(() => document.pointerLockElement?.id === 'screen', null, HUNG);
    const base = posted().filter((e) => e.type === MOVED || e.type === LEFT_UP).at(-1);
    const locked = posted().length;
    await a.tab.mouse.move(cx + 40, cy - 30, { steps: 5 });
    await a.tab.mouse.move(cx + 10, cy + 20, { steps: 3 });
    const sum = () => a.tab.evaluate(() => window.__prel.reduce((s, m) => ({ dx: s.dx + m.dx, dy: s.dy + m.dy }), { dx: 0, dy: 0 }));
    await a.tab.waitForFunction(() => window.__prel.length >= 8, null, HUNG);
    assert.deepEqual(await sum(), { dx: 10, dy: 20 });
    const n = await a.tab.evaluate(() => window.__prel.length);
    // The locking click's own move back onto the picture can be posted after the lock took (a loaded host):
    // it lands where the pointer already was, so it is no relative move.
    const relative = () => {
      const all = posted().slice(locked).filter((e) => e.type === MOVED);
      let at = 0;
      while (at < all.length && all[at].x === base.x && all[at].y === base.y) at++;
      return all.slice(at);
    };
    await until(() => relative().length >= n, 'the relative moves posted');
    const moves = relative();
    assert.equal(moves.length, n, JSON.stringify(moves));
    assert.deepEqual([moves.at(-1).x - base.x, moves.at(-1).y - base.y], [10, 20], JSON.stringify({ base, moves }));
    await a.tab.keyboard.press('Escape');
    await a.tab.waitForFunction(() => document.pointerLockElement === null, null, HUNG);
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });
});

test('on a touch screen a tap clicks where it lands and two fingers moving scroll', async () => {
  await onInputHost({}, async (host) => {
    const a = await viewer(host, { controller: true, options: { hasTouch: true } });
    const cx = a.box.x + a.box.width / 2;
    const cy = a.box.y + a.box.height / 2;
    const start = posted().length;
    await a.tab.touchscreen.tap(cx, cy);
    await until(() => types(posted().slice(start)).includes(LEFT_UP), 'the tap');
    const tap = posted().slice(start);
    assert.deepEqual(types(tap), [MOVED, LEFT_DOWN, LEFT_UP], JSON.stringify(tap));
    assert.ok(tap.every((e) => e.x === tap[0].x && e.y === tap[0].y), JSON.stringify(tap));

    const pan = posted().length;
    const cdp = await a.context.newCDPSession(a.tab);
    const fingers = (y) => [{ x: cx - 50, y, id: 1 }, { x: cx + 50, y, id: 2 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(cy) });
    for (const dy of [10, 20, 30, 40]) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(cy - dy) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await until(() => types(posted().slice(pan)).includes(SCROLL), 'the scroll');
    assert.ok(types(posted().slice(pan)).every((t) => t === SCROLL || t === MOVED), JSON.stringify(posted().slice(pan)));
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });
});

// Runs in the page before its scripts: keeps the control stream's writer, so
// the test can send what the page itself does not ("claim").
function keepControlWriter() {
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (!window.__control && chunk instanceof Uint8Array && chunk.length > 4 && text.decode(chunk.subarray(4, 9)) === '{"t":') {
      window.__control = this;
    }
    return write.call(this, chunk);
  };
  window.__send = (message) => {
    const body = new TextEncoder().encode(JSON.stringify(message));
    const frame = new Uint8Array(4 + body.length);
    new DataView(frame.buffer).setUint32(0, body.length);
    frame.set(body, 4);
    return window.__control.write(frame);
  };
}

test("a batch of the controller's queued before another viewer takes control is refused and posts nothing", async () => {
  const hold = join(work, 'hold-input');
  const env = { TAVRIC_INPUT_HOLD_FILE: hold, TAVRIC_LOG: 'info,tavric_host::actor_input=debug,tavric_host::actor_deadline=debug' };
  await onInputHost(env, async (host) => {
    const count = (line) => host.out.split('\n').filter((l) => l.includes(line)).length;
    try {
      const a = await viewer(host, { controller: true });
      const b = await viewer(host, { controller: false, init: keepControlWriter });
      await b.tab.waitForFunction(() => window.__control !== undefined, null, HUNG);
      const first = posted().length;
      await a.tab.mouse.click(a.box.x + 10, a.box.y + 10);
      await until(() => types(posted().slice(first)).includes(LEFT_UP), "A's first click");

      // A's key is queued and held in the input owner, before its checks.
      writeFileSync(hold, '');
      const held = posted().length;
      await a.tab.keyboard.down('KeyQ');
      await until(() => count('input batch held at the test hold point') === 1, "the hold of A's key");
      // B claims control; the actor commits the transfer (and schedules its deadline) at once, while
      // A's cleanup waits in the owner's queue behind the held key.
      const deadlines = count('Actor deadline scheduled');
      await b.tab.evaluate(() => window.__send({ t: 'claim' }));
      await until(() => count('Actor deadline scheduled') > deadlines, "the transfer's deadline");
      rmSync(hold);
      await until(() => count('input batch refused') >= 1, 'the refusal of the held key');
      const line = host.out.split('\n').find((l) => l.includes('input batch refused'));
      const code = Number(/code=(\d+)/.exec(line)?.[1]);
      assert.ok(code === 0 || code === 2, line);
      console.log(`the held batch was refused with code ${code}`);
      await b.tab.waitForFunction(() => document.getElementById('panel-role')?.textContent === 'Controller', null, HUNG);
      await a.tab.waitForFunction(() => document.getElementById('panel-role')?.textContent !== 'Controller', null, HUNG);
      // B's first move is posted; A's key never was.
      const handed = posted().length;
      await b.tab.mouse.move(b.box.x + 20, b.box.y + 20);
      await until(() => types(posted().slice(handed)).includes(MOVED), "B's first move");
      assert.deepEqual(posted().slice(held).filter((e) => e.type === KEY_DOWN || e.type === KEY_UP), []);
      await a.tab.keyboard.up('KeyQ');
      assert.deepEqual([a.errors, b.errors], [[], []]);
      await a.context.close();
      await b.context.close();
    } finally {
      rmSync(hold, { force: true });
    }
  });
});

// Runs in the page before its scripts: one standard-mapping pad (button 0
// held, left stick right) stands in for a real one, plugged in when the test
// sets window.__plugged, and every gamepad message the page writes to the
// control stream is noted.
function onePad() {
  const buttons = Array.from({ length: 17 }, (_, n) => ({ pressed: n === 0, touched: n === 0, value: n === 0 ? 1 : 0 }));
  const pad = { index: 0, id: 'stand-in pad', connected: true, mapping: 'standard', timestamp: 0, buttons, axes: [1, 0, 0, 0] };
  Object.defineProperty(navigator, 'getGamepads', { value: () => (window.__plugged ? [pad, null, null, null] : []) });
  window.__gpads = [];
  const write = WritableStreamDefaultWriter.prototype.write;
  const text = new TextDecoder();
  WritableStreamDefaultWriter.prototype.write = function (chunk) {
    if (chunk instanceof Uint8Array && chunk.length > 4) {
      const body = text.decode(chunk.subarray(4));
      if (body.startsWith('{"t":"gpad')) window.__gpads.push(JSON.parse(body));
    }
    return write.call(this, chunk);
  };
}

test("the controller's gamepad reaches the host, which has no pad backend: dropped once, other input unaffected", async () => {
  await onInputHost({ TAVRIC_GAMEPAD: '0' }, async (host) => {
    assert.match(host.out + host.err, /virtual gamepad disabled \(TAVRIC_GAMEPAD=0\)/);
    const { context, tab, box, errors } = await viewer(host, { controller: true, init: onePad });
    // Control is in force once a move of the page reaches the Mac (the role frame can come
    // before the input owner's route).
    const first = posted().length;
    await tab.mouse.move(box.x + 10, box.y + 10);
    await until(() => types(posted().slice(first)).includes(MOVED), 'the first move');
    // The pad is plugged in; Chromium's connect event starts the page's polling.
    await tab.evaluate(() => {
      window.__plugged = true;
      window.dispatchEvent(new Event('gamepadconnected'));
    });
    await tab.waitForFunction(() => window.__gpads.length >= 2, null, HUNG);
    assert.deepEqual(await tab.evaluate(() => window.__gpads.slice(0, 2)), [
      { t: 'gpad_arrive', i: 0, rumble: false },
      { t: 'gpad', i: 0, b: 1, lt: 0, rt: 0, lx: 32767, ly: 0, rx: 0, ry: 0 },
    ]);
    await until(() => /gpad rx: forwarding to manager cid=\d+ n=1/.test(host.out), 'the host reading the pad');
    assert.equal(host.out.split('\n').filter((l) => /gpad message dropped reason="no virtual-gamepad backend"/.test(l)).length, 1);
    // The pad's messages took nothing from the rest of the viewer's input.
    const before = posted().length;
    await tab.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await until(() => types(posted().slice(before)).includes(MOVED), 'a move after the pad');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
