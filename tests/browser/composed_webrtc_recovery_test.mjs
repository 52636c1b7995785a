// A picture the host can no longer recover, between the composed host and the viewer's own "webrtc" page, through
// the seeded lossy UDP relay. The host's video lanes are reliable (TAVRIC_RTC_PARTIAL=0: no chunk repair), and once
// the page paints, everything the host writes on the first connection's "video-0" is lost before the page's lane
// reads it: every key the host hands from then on never arrives, and the picture freezes. The lane's recovery
// service gives up on the key 15 s after it was handed: the host tells the page ("dc_recovery_exhausted" on
// "control", naming the session and the lane), closes the lane 2 s later (its "DC recovery service triggering
// physical lane stop" line, cause "terminal-delivery-deadline"), and the page connects again and paints on. The
// lane's key-decode watch usually reports the lost key undeliverable first, which ends the wait at once: either
// way the picture moves again within 20 s of the loss instead of never.
//
// With TAVRIC_LONG_TESTS=1 a second case runs the partially reliable lanes with chunk repair through 2 % loss for
// --soak-ms (5 minutes unless told): the page keeps painting and no lane is closed for want of recovery.
//
// Screenshots of the status line saying the picture was lost, of the picture moving again, and of the page
// at the end of the soak are saved to look at: TAVRIC_SCREENSHOTS, else screenshots/composed_webrtc_recovery
// beside the tavric-app given.
//
// The host gathers no server-reflexive candidates (TAVRIC_ICE_STUN is empty), so nothing is sent beyond this
// machine; the relay's two ends sit on this machine's first IPv4 address (the test is skipped without one).
//
//   node tests/browser/composed_webrtc_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--soak-ms MS]
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, screenshots } from './host.mjs';
import { relaySession, watchUntil } from './relay_session.mjs';
import { machineAddress } from './webrtc_peer.mjs';

const [appPath, relayPath, ...rest] = process.argv.slice(2);
if (!appPath || !relayPath) {
  console.error('usage: node composed_webrtc_recovery_test.mjs <tavric-app> <lossy_udp_relay.py> [--seed S] [--soak-ms MS]');
  process.exit(2);
}
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const SEED = Number(opt('--seed', 5));
const SOAK_MS = Number(opt('--soak-ms', 300_000));
const LONG = process.env.TAVRIC_LONG_TESTS === '1';
// A key handed at t is given up at t + 15 s (at once when the lane reports it undeliverable) and its lane closed
// 2 s after that; the page asks for a key within a few seconds of the loss and reconnects within a second of the notice.
const RECOVERED_WITHIN_MS = 45_000;
const MOVES_AGAIN_MS = 20_000;
const PAINTS_AFTER = 10;
const STOPPED = 'DC recovery service triggering physical lane stop';

const work = mkdtempSync(join(tmpdir(), 'tavric-composed-recovery-'));
const shoot = screenshots('composed_webrtc_recovery', appPath);
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/**
 * Page instrumentation: the connections the page makes, the texts of its status line, the host's notices on "control" (parsed, with the
 * wall-clock instant they came and the connection they came on), and, once `__recovery.lose` is set, every
 * message of the first connection's "video-0" swallowed before the page's lane reads it, and that connection closed
 * 3 s after the page leaves it (so the host's own close of the lane is seen).
 */
function instrumentRecovery() {
  const seen = { connections: 0, notices: [], lose: false, lost: 0, lostFrom: null, reconnectedAt: null, statuses: [] };
  window.__recovery = seen;
  // Every text the page's status line shows, in order.
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('status-text');
    if (!el) return;
    new MutationObserver(() => {
      const t = el.textContent;
      if (t && seen.statuses.at(-1) !== t) seen.statuses.push(t);
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      const connection = ++seen.connections;
      if (connection === 2) seen.reconnectedAt = Date.now();
      this.__connection = connection;
      // Registered before the page's own handlers, so the page's lane never sees a swallowed message.
      this.addEventListener('datachannel', (e) => {
        if (e.channel.label !== 'video-0' || connection !== 1) return;
        e.channel.addEventListener('message', (m) => {
          if (!seen.lose) return;
          seen.lostFrom ??= Date.now();
          seen.lost++;
          m.stopImmediatePropagation();
        });
      });
    }
    // The first connection outlives the page's leaving it by 3 s, so the host's own close of the lane is seen.
    close() {
      if (this.__connection === 1 && seen.lose) setTimeout(() => super.close(), 3000);
      else super.close();
    }
    createDataChannel(label, init) {
      const ch = super.createDataChannel(label, init);
      if (label === 'control') {
        const connection = this.__connection;
        window.__controlFrames(ch, (msg) => {
          if (typeof msg.t === 'string' && msg.t.startsWith('dc_')) seen.notices.push({ ...msg, at: Date.now(), connection });
        });
      }
      return ch;
    }
  };
}

const ADDRESS = machineAddress();
if (!ADDRESS) {
  console.log('skipped: this machine has no IPv4 address besides loopback for the relay');
  process.exit(77);
}

/**
 * One session of the composed host and the page through the relay (`relayArgs`, host `env`): once the page
 * paints, `watch` runs with the tab, a look at the page's probes and the host's lane-stop lines (each with the
 * wall-clock instant it was read); then the tab closes, the session root ends and the host exits cleanly. With
 * `relayedOffers`, only that many of the page's connections cross the relay (see relaySession).
 */
async function throughRelay({ relayArgs, env, relayedOffers }, watch) {
  const stops = [];
  await relaySession(
    {
      browser,
      appPath,
      relayPath,
      work,
      address: ADDRESS,
      seed: SEED,
      relayArgs,
      env: { TAVRIC_SCRIPTED_DISPLAY: '640x360', ...env },
      onLine: (line) => {
        if (line.includes(STOPPED)) stops.push({ line, at: Date.now() });
      },
      pageScripts: [instrumentRecovery],
      relayedOffers,
    },
    async ({ tab, check }) => {
      const look = () =>
        tab.evaluate(() => ({
          ...window.__recovery,
          paints: window.__marks.paints.length,
          sinceLast: performance.now() - (window.__marks.paints.at(-1) ?? 0),
          // The wall-clock instant of the first picture painted after the page connected again.
          moved:
            window.__recovery.reconnectedAt === null
              ? null
              : window.__marks.paints.map((p) => performance.timeOrigin + p).find((t) => t >= window.__recovery.reconnectedAt) ?? null,
          now: Date.now(),
        }));
      await watch({ tab, look, stops, check });
    },
  );
}

test('a key lost on a lane without repair is given up: the page is told, the lane closes 2 s later, the page reconnects and paints', async () => {
  // The first connection outlives the page's leaving it by 3 s, so the page's next one connects directly: through
  // the relay, which carries one association at a time, their datagrams would cross and the new one could fail to open.
  const relayed = { relayArgs: ['--loss', '0.01'], env: { TAVRIC_RTC_PARTIAL: '0' }, relayedOffers: 1 };
  await throughRelay(relayed, async ({ tab, look, stops, check }) => {
    // The status line says it only for the second or so before the page connects again: taken as soon as it shows.
    const lostShot = tab
      .waitForFunction(() => document.getElementById('status-text')?.textContent?.startsWith('Picture lost'), null, {
        timeout: RECOVERED_WITHIN_MS,
      })
      .then(() => shoot(tab, 'picture-lost'))
      .catch(() => console.log('no screenshot picture-lost: the status line was not caught saying it'));
    await tab.evaluate(() => {
      window.__recovery.lose = true;
    });
    const exhausted = (v) => v.notices.find((n) => n.t === 'dc_recovery_exhausted' && n.connection === 1);
    let seen = await watchUntil(tab, look, RECOVERED_WITHIN_MS, (v) => exhausted(v) && v.connections >= 2);
    const notice = exhausted(seen);
    console.log(
      `lost ${seen.lost} message(s) of "video-0"; notices ${JSON.stringify(seen.notices.map((n) => [n.t, n.connection]))}; ` +
        `connections ${seen.connections}`,
    );
    check(seen.lost > 0, 'the first connection\'s "video-0" carried messages after the loss began');
    check(notice, 'the host told the page its lane could not recover ("dc_recovery_exhausted")');
    const waited = notice.at - seen.lostFrom;
    check(waited > 0 && waited <= MOVES_AGAIN_MS, `the host gave up within 20 s of the loss (${waited} ms)`);
    assert.equal(notice.reason, 'recovery-exhausted');
    assert.equal(notice.label, 'video-0');
    assert.equal(notice.sid, 0);
    assert.equal(notice.session, notice.clock);
    assert.match(notice.session, /^[1-9][0-9]*$/);
    for (const k of ['source_gen', 'media_revision', 'media_incarnation']) assert.match(notice[k], /^(0|[1-9][0-9]*)$/, k);
    assert.equal(notice.lane_inc, undefined, 'a lane without chunk repair names no repair incarnation');
    check(seen.connections >= 2, 'the page connected again');
    const said = seen.statuses.find((t) => t.startsWith('Picture lost'));
    check(said && /, reconnecting in \d+ s…$/.test(said), `the status line said the picture was lost (${said ?? seen.statuses.slice(-3).join(' | ')})`);

    // The host closes the lane 2 s after the cutoff it reported, whatever the page did meanwhile.
    seen = await watchUntil(tab, look, 10_000, () => stops.length > 0);
    check(stops.length === 1, `one lane stop (${stops.length})`);
    const stop = stops[0];
    check(/cause="?terminal-delivery-deadline/.test(stop.line), `the stop names its cause: ${stop.line}`);
    check(/reason="?recovery-exhausted/.test(stop.line), `the stop names its reason: ${stop.line}`);
    const gap = stop.at - notice.at;
    check(gap >= 1_500 && gap <= 4_000, `the lane stopped about 2 s after the notice (${gap} ms)`);

    // The new connection paints.
    const painted = seen.paints;
    seen = await watchUntil(tab, look, RECOVERED_WITHIN_MS, (v) => v.paints >= painted + PAINTS_AFTER);
    check(seen.paints >= painted + PAINTS_AFTER, `the picture moves again (${painted} -> ${seen.paints})`);
    check(seen.sinceLast < 3000, `a picture was painted in the last 3 s (${Math.round(seen.sinceLast)} ms ago)`);
    // Caught by now if at all (the status line said it before the new connection painted).
    await Promise.race([lostShot, new Promise((r) => setTimeout(r, 1000))]);
    await shoot(tab, 'painting-again');
    const moved = seen.moved - seen.lostFrom;
    console.log(`given up ${waited} ms after the loss began, lane stopped ${gap} ms after the notice, picture moved again after ${Math.round(moved)} ms`);
    check(moved <= MOVES_AGAIN_MS, `the picture moved again within 20 s of the loss (${Math.round(moved)} ms)`);
  });
});

test('lanes with chunk repair through 2 % loss keep painting and none is closed', { skip: !LONG && 'TAVRIC_LONG_TESTS=1 runs it' }, async () => {
  await throughRelay({ relayArgs: ['--loss', '0.02', '--delay', '2', '--jitter', '4'], env: {} }, async ({ tab, look, stops, check }) => {
    const end = Date.now() + SOAK_MS;
    let seen = await look();
    let frozen = 0;
    while (Date.now() < end) {
      await tab.waitForTimeout(1000);
      seen = await look();
      if (seen.sinceLast > 5000) frozen++;
    }
    await shoot(tab, 'soak-end');
    console.log(`soak: ${seen.paints} paints in ${SOAK_MS} ms, ${frozen} look(s) frozen over 5 s, ${stops.length} lane stop(s)`);
    check(stops.length === 0, `no lane was closed for want of recovery (${stops.map((s) => s.line).join('\n')})`);
    check(!seen.notices.some((n) => n.t === 'dc_recovery_exhausted'), 'the page was never told a lane could not recover');
    check(seen.connections === 1, `the page kept its first connection (${seen.connections})`);
    check(seen.sinceLast < 5000, `a picture was painted in the last 5 s (${Math.round(seen.sinceLast)} ms ago)`);
  });
});
