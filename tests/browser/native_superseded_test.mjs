// A native viewer whose session another native viewer takes over is told so
// and stops: tavric-app in single-session native mode (TAVRIC_NATIVE_GOOGCC=1)
// serves two "webrtc?native" pages in headless Chromium, one after the other.
//
// The second viewer retires the first one's native source work as
// "superseded"; the first one's root announces "session_end" on its control
// channel before it closes the carrier, and the first page says that another
// viewer took the session over, with a button to take it back, and posts no
// new offer while the second page decodes. Pressing the button reconnects the
// first page once, and it is then the second page that is taken over.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine. The host embeds the viewer it was
// built with: run it against a tavric-app built from this tree.
//
//   node tests/browser/native_superseded_test.mjs <tavric-app> [--host-log FILE]
//
// With --host-log, the host's whole log is written to FILE when the run ends,
// passed or failed.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, startHost } from './host.mjs';
import { NATIVE_CHROMIUM, openNativeViewer, until } from './native_page.mjs';

const [appPath, ...rest] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node native_superseded_test.mjs <tavric-app> [--host-log FILE]');
  process.exit(2);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const HOST_LOG = opt('--host-log', undefined);
const TAKEN_OVER = 'Another viewer took this session over.';

const work = mkdtempSync(join(tmpdir(), 'tavric-native-superseded-'));
let browser;

before(async () => {
  browser = await launchChromium(NATIVE_CHROMIUM);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** A signed-in "webrtc?native&stats" page of its own context, once its first offer is answered; `offers` counts its offers. */
const decoded = async (viewer) => (await viewer.tab.evaluate(() => window.TavricNative?.framesDecoded)) ?? 0;

async function decodes(viewer, count, tail) {
  const from = await decoded(viewer);
  try {
    await until(async () => (await decoded(viewer)) >= from + count, `${count} more frames decoded on the native track`);
  } catch (e) {
    throw new Error(`${e.message}\n${tail()}`);
  }
}

/** The page's state and status line. */
const pageSays = (viewer) =>
  viewer.tab.evaluate(() => ({ state: document.body.dataset.state, status: document.getElementById('status-text')?.textContent ?? '' }));

async function takenOver(viewer, tail) {
  try {
    await until(async () => (await pageSays(viewer)).state === 'taken-over', 'the page says it was taken over');
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(await pageSays(viewer))}\n${tail()}`);
  }
  const says = await pageSays(viewer);
  assert.ok(says.status.startsWith(TAKEN_OVER), says.status);
  assert.ok(await viewer.tab.isVisible('#retry'), 'the page offers to take the session back');
  assert.equal(await viewer.tab.isVisible('#status .tv-spinner'), false, 'no spinner while the page waits for the person');
}

test('a second native viewer takes the session over: the first page says so and stops until it takes it back', async () => {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: { TAVRIC_ICE_STUN: '', TAVRIC_NATIVE_GOOGCC: '1' },
  });
  const out = () => host.out + host.err;
  const tail = () => out().split('\n').slice(-150).join('\n');
  const announced = () => out().split('\n').filter((l) => l.includes('Actor root announced session end')).length;
  try {
    const first = await openNativeViewer(browser, host);
    assert.equal(first.response.status(), 200, first.answer);
    await decodes(first, 30, tail);
    const second = await openNativeViewer(browser, host);
    assert.equal(second.response.status(), 200, second.answer);
    await takenOver(first, tail);
    assert.ok(announced() >= 1, `the first session's end was announced\n${tail()}`);
    assert.match(out(), /retiring selected native source work/, 'the first viewer was retired by the second');
    // While the second page decodes, the first one stays put: no new offer.
    const offers = first.offers;
    await decodes(second, 60, tail);
    assert.equal(first.offers, offers, 'the page taken over posts no offer of its own');
    assert.equal((await pageSays(first)).state, 'taken-over');

    // Taking it back reconnects once; the other page is then the one taken over.
    await first.tab.click('#retry');
    await takenOver(second, tail);
    await decodes(first, 30, tail);
    assert.equal(first.offers, offers + 1, 'one new offer for taking the session back');
    const secondOffers = second.offers;
    await decodes(first, 30, tail);
    assert.equal(second.offers, secondOffers, 'the page taken over in turn posts no offer');

    assert.deepEqual([...first.errors, ...second.errors], [], 'no page error');
    await first.context.close();
    await second.context.close();
    host.child.kill('SIGINT');
    assert.deepEqual(await host.exited, { code: 0, signal: null }, tail());
  } finally {
    if (host.child.exitCode === null) host.child.kill('SIGINT');
    await host.exited;
    if (HOST_LOG) writeFileSync(HOST_LOG, host.out + host.err);
  }
});
