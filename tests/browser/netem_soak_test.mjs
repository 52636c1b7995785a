// The composed host's "webrtc" page through a lossy veth link for minutes (run by tests/browser/netem_soak.sh, which
// makes the namespace and the link and drops packets on it with tc netem). tavric-app runs inside the namespace; the
// page reaches it at https://localhost:<port> through a TCP forwarder to the host's address across the link, and the
// association's datagrams take the link too (the page is checked to have chosen the host's address there). The
// lanes are the partially reliable ones with chunk repair (the host's default). For --soak-ms the page must keep
// painting on its first connection, and no lane may be closed for want of recovery: no "dc_recovery_exhausted" on
// "control", no "DC recovery service triggering physical lane stop" in the host's log. Prints the repairs the page
// counted and how often a look found the picture older than 5 s.
//
//   node tests/browser/netem_soak_test.mjs <tavric-app> --netns NAME --host-address A.B.C.D [--soak-ms MS]
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { installFrameReader } from './relay_session.mjs';
import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const [appPath, ...rest] = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = rest.indexOf(name);
  return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
};
const NETNS = opt('--netns', '');
const HOST_ADDRESS = opt('--host-address', '');
const SOAK_MS = Number(opt('--soak-ms', 300_000));
const GRAIN = opt('--grain', '1') === '1';
if (!appPath || !NETNS || !HOST_ADDRESS || !(SOAK_MS > 0)) {
  console.error('usage: node netem_soak_test.mjs <tavric-app> --netns NAME --host-address A.B.C.D [--soak-ms MS]');
  process.exit(2);
}
const STOPPED = 'DC recovery service triggering physical lane stop';
const FROZEN_MS = 5_000;

const work = mkdtempSync(join(tmpdir(), 'tavric-netem-soak-'));
let browser;

before(async () => {
  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

/** tavric-app started inside the namespace: the wrapper is what startHost runs. */
function inNamespace() {
  const wrapper = join(work, 'tavric-app-in-netns');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${NETNS}' '${appPath}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

/** Forwards localhost:`port` to the host's `port` across the link, so the page stays a localhost origin. */
function forward(port) {
  const sockets = new Set();
  const server = createServer((page) => {
    const toHost = connect(port, HOST_ADDRESS);
    for (const s of [page, toHost]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {
        page.destroy();
        toHost.destroy();
      });
    }
    page.pipe(toHost);
    toHost.pipe(page);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () =>
      resolve(() => {
        for (const s of sockets) s.destroy();
        return new Promise((r) => server.close(r));
      }),
    );
  });
}

/** Page instrumentation: its peer connections and the host's "dc_" notices on "control", each with its connection. */
function watchConnections() {
  const seen = { connections: 0, notices: [] };
  window.__soak = seen;
  window.__peers = [];
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      this.__connection = ++seen.connections;
      window.__peers.push(this);
    }
    createDataChannel(label, init) {
      const ch = super.createDataChannel(label, init);
      if (label === 'control') {
        const connection = this.__connection;
        window.__controlFrames(ch, (msg) => {
          if (typeof msg.t === 'string' && msg.t.startsWith('dc_') && msg.t !== 'dc_repair_result') {
            seen.notices.push({ t: msg.t, reason: msg.reason, at: Date.now(), connection });
          }
        });
      }
      return ch;
    }
  };
}

test(`lanes with chunk repair through the lossy link for ${SOAK_MS} ms keep painting and none is closed`, { timeout: SOAK_MS + 4 * HUNG.timeout }, async () => {
  const stops = [];
  const host = await startHost(inNamespace(), {
    work,
    settings: { page_port: 0 },
    // Grain makes every picture a large unit of many chunks, so losses land inside units and chunk repair works.
    env: { TAVRIC_ICE_STUN: '', TAVRIC_SCRIPTED_DISPLAY: '640x360', TAVRIC_SCRIPTED_GRAIN: GRAIN ? '1' : '0' },
    onLine: (line) => {
      if (line.includes(STOPPED)) stops.push(line);
    },
  });
  const unforward = await forward(host.port);
  const tail = () => (host.out + host.err).split('\n').filter((l) => !l.includes('link_tick')).slice(-60).join('\n');
  const check = (ok, what) => assert.ok(ok, `${what}\n${tail()}`);
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    for (const script of [instrument, installFrameReader, watchConnections]) await tab.addInitScript(script);
    await tab.goto(`https://localhost:${host.port}/webrtc?transport=dc`, HUNG);
    await tab.waitForSelector('body[data-state="signin"]', HUNG);
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
    await tab.waitForFunction(() => window.__marks.paints.length >= 5, null, HUNG).catch((e) => check(false, `no picture (${e.message})`));
    // The association runs across the link: the selected pair's far end is the host's address there.
    const remote = await tab.evaluate(async () => {
      const stats = await window.__peers.at(-1).getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
      });
      return pair ? stats.get(pair.remoteCandidateId)?.address ?? null : null;
    });
    check(remote === HOST_ADDRESS, `the association crosses the link to ${HOST_ADDRESS} (its far end: ${remote})`);
    await tab.click('#btn-stats');

    const look = () =>
      tab.evaluate(() => ({
        ...window.__soak,
        paints: window.__marks.paints.length,
        sinceLast: performance.now() - (window.__marks.paints.at(-1) ?? 0),
        stats: document.getElementById('stats')?.textContent ?? '',
      }));
    const end = Date.now() + SOAK_MS;
    let seen = await look();
    const start = seen.paints;
    let frozen = 0;
    let worst = 0;
    while (Date.now() < end) {
      await tab.waitForTimeout(1000);
      seen = await look();
      worst = Math.max(worst, seen.sinceLast);
      if (seen.sinceLast > FROZEN_MS) frozen++;
    }
    const counted = (re) => re.exec(seen.stats)?.[0] ?? '';
    console.log(
      `soak: ${seen.paints - start} paints in ${SOAK_MS} ms (${((seen.paints - start) / (SOAK_MS / 1000)).toFixed(1)}/s); ` +
        `${frozen} look(s) found the picture older than ${FROZEN_MS} ms (oldest ${Math.round(worst)} ms); ${stops.length} lane stop(s)`,
    );
    console.log(`soak: the page counted: ${[/units \d+ · lost \d+ · refused \d+ · repeated \d+/, /repaired \d+ of \d+ asked \(\d+ whole\) · declined \d+/, /key frames asked after a loss \d+ · silences reported \d+/].map(counted).join('; ')}`);
    check(stops.length === 0, `no lane was closed for want of recovery (${stops.join('\n')})`);
    check(!seen.notices.some((n) => n.t === 'dc_recovery_exhausted'), `the page was never told a lane could not recover (${JSON.stringify(seen.notices.slice(0, 5))})`);
    check(seen.connections === 1, `the page kept its first connection (${seen.connections})`);
    check(seen.sinceLast < FROZEN_MS, `a picture was painted in the last 5 s (${Math.round(seen.sinceLast)} ms ago)`);
    assert.deepEqual(errors, [], 'no page error');
    await context.close();
  } finally {
    host.child.kill('SIGINT');
    await unforward();
  }
  const exit = await host.exited;
  assert.deepEqual(exit, { code: 0, signal: null }, tail());
});
