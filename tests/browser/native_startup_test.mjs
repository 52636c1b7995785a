// A native viewer's first key comes from the capture side, over the gate's
// start-up claim: tavric-app with the start-up key cache on serves its
// scripted display to two "webrtc?native" pages in headless Chromium.
//
// The first viewer's producer is started for it alone and seeded with its
// reservation, so its pump takes the seeded route: the cached pre-attach key
// when it is still the freshest start, else the seeded key staged from the
// current image; never the warm route. A second viewer joining the running producer
// takes the warm route: its pump fences its first key to a new key staged
// for its own reservation at its attached budget, and the first unit it
// sends is that key, never the key the chain sent the first viewer. Neither
// pump asks the forced "native-pump-start" key, and both pages decode.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty),
// so nothing is sent beyond this machine.
//
//   node tests/browser/native_startup_test.mjs <tavric-app> [--host-log FILE]
//
// With --host-log, the host's whole log is written to FILE when the run ends,
// passed or failed.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, startHost } from './host.mjs';
import { NATIVE_CHROMIUM, decodes, openNativeViewer, until } from './native_page.mjs';

const [appPath, ...rest] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: node native_startup_test.mjs <tavric-app> [--host-log FILE]');
  process.exit(2);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const HOST_LOG = opt('--host-log', undefined);

const work = mkdtempSync(join(tmpdir(), 'tavric-native-startup-'));
let browser;

before(async () => {
  browser = await launchChromium(NATIVE_CHROMIUM);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** A signed-in "webrtc?native&stats" page of its own context, once its offer is answered. */
/** The numbers a log line names, by field. */
function fields(line) {
  const out = {};
  for (const m of line.matchAll(/(\w+)=(\d+)/g)) out[m[1]] = Number(m[2]);
  return out;
}

test('the first native viewer starts from the capture side; a second one joining the running producer gets a new key for its own reservation, never the chain\'s last key', async () => {
  const host = await startHost(appPath, {
    work,
    settings: { page_port: 0 },
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_GOOGCC: '1',
      TAVRIC_NATIVE_SOURCE_ADMISSION: '1',
      TAVRIC_NATIVE_STARTUP_AU_CACHE: '1',
      // Every unit the pumps send is logged, with its frame id and key flag.
      TAVRIC_NATIVE_RTP_TRACE_MS: '0',
    },
  });
  const out = () => host.out + host.err;
  const lines = () => out().split('\n');
  const tail = () => lines().slice(-150).join('\n');
  try {
    const first = await openNativeViewer(browser, host);
    assert.equal(first.response.status(), 200, `${first.answer}\n${tail()}`);
    await decodes(first, 30, tail);
    // The first pump's start-up went through its claim on the capture side
    // (a cached key, a warm proof, or the ordinary start-up key it armed).
    const firstStart = lines().find((l) => /native_pump: (warm native|native startup)/.test(l));
    assert.ok(firstStart, `the first pump began from the capture side\n${tail()}`);
    const firstReservation = fields(firstStart).reservation;
    assert.ok(firstReservation > 0, firstStart);
    // The Actor started the primary for this viewer alone, so the producer
    // was seeded with its reservation and its pump took the seeded route: the
    // cached pre-attach key when it was the one unit waiting and the capture
    // side handed it out, else the seeded key staged from the current image
    // (the cache refused for a named reason on this moving stand-in scene, or
    // not asked as more units were waiting, as on a loaded machine). The warm
    // route is for viewers joining a producer seeded for someone else.
    const seed = lines().find((l) => l.includes('native capture startup seed selected for VT Prepare'));
    assert.ok(seed, `the producer was seeded for the first viewer\n${tail()}`);
    assert.equal(fields(seed).reservation, firstReservation, seed);
    const ownLines = () => lines().filter((l) => l.includes(`reservation=${firstReservation}`));
    const cacheAsked = ownLines().find((l) =>
      /native startup (preattach key selected for owning peer|cached AU refused|cache queue timed out)/.test(l));
    const handedOut = cacheAsked?.includes('preattach key selected') ?? false;
    const seededStaged = ownLines().some((l) => l.includes('native startup key staged after subscriber attach')
      || l.includes('native startup key rides newer stashed image')
      || l.includes('native startup key awaits current source image'));
    console.log(`first viewer: ${cacheAsked ? `cache asked (${handedOut ? 'handed out' : 'refused'})` : 'cache not asked'}, seeded key staged: ${seededStaged}`);
    assert.ok(handedOut || seededStaged, `the first pump started from the seeded producer\n${tail()}`);
    assert.ok(!ownLines().some((l) => l.includes('warm native')), `the first viewer never took the warm route\n${tail()}`);
    const keysBefore = lines()
      .filter((l) => l.includes('native RTP AU send') && l.includes('key=true'))
      .map((l) => fields(l).fid);
    assert.ok(keysBefore.length > 0, `the first viewer was sent a key\n${tail()}`);
    const chainsLastKey = Math.max(...keysBefore);
    const joinedAt = lines().length;

    const second = await openNativeViewer(browser, host);
    assert.equal(second.response.status(), 200, `${second.answer}\n${tail()}`);
    await decodes(second, 30, tail);
    const fenced = lines()
      .slice(joinedAt)
      .find((l) => l.includes('warm native first key fenced to attached-budget VT output'));
    assert.ok(fenced, `the second pump took the warm route\n${tail()}`);
    const { reservation, min_fid: minFid } = fields(fenced);
    assert.notEqual(reservation, firstReservation, `the fence names the second viewer's own reservation: ${fenced}`);
    // The capture side stages the key on the current image, or, when the
    // decimator already holds a newer one, lets that image carry it (then the
    // line names no budget: the slot's is the one the key is submitted at).
    const staged = lines().find((l) => /warm native startup (current image staged|rides newer decimator pixel)/.test(l) &&
      fields(l).reservation === reservation);
    assert.ok(staged, `the capture side staged the key for reservation ${reservation}\n${tail()}`);
    console.log(`second viewer: ${staged.includes('rides newer') ? 'the key rode a newer decimator image' : 'the key was staged on the current image'}`);
    const submitted = lines().find((l) => l.includes('warm native key submitted at attached budget') && fields(l).token === fields(staged).token);
    assert.ok(submitted, `the proven key was submitted\n${tail()}`);
    const key = fields(submitted);
    if (fields(staged).budget_bps !== undefined) {
      assert.equal(key.budget_bps, fields(staged).budget_bps, `the key is encoded at the viewer's budget: ${submitted}`);
    }
    assert.ok(key.fid >= minFid, `the key is at or past the fence's floor: ${submitted} / ${fenced}`);
    assert.ok(minFid > chainsLastKey, `the fence's floor ${minFid} is past the chain's last key ${chainsLastKey}`);
    // The proven key went out (to the new viewer and to the first one).
    assert.ok(
      lines().some((l) => l.includes('native RTP AU send') && l.includes('key=true') && fields(l).fid === key.fid),
      `the proven key fid=${key.fid} was sent\n${tail()}`,
    );
    assert.ok(!lines().some((l) => l.includes('warm native first key did not complete')), 'the warm key came in time');
    // Neither pump fell back to the forced start-up key.
    assert.doesNotMatch(out(), /keyframe armed reason="NativeStartup"/, 'no forced native start-up key');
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
