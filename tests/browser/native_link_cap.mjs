// The native RTP video path behind a capped link, run by hand as root:
// tavric-app (GoogCC and native source admission on) runs in a network
// namespace the script makes, reached over a veth pair whose host side is
// shaped with `tc qdisc … tbf`; headless Chromium watches the
// "webrtc?native&stats" page from the viewers' namespace beside it. The link is free for
// 20 s, capped at 2 Mbit/s for 40 s, then free for 60 s; every 5 s the script
// prints the congestion controller's target (its rate row's encoder_bps),
// its acknowledged rate, the page's decoded frames per second, its freezes
// and receive rate, and at the end how long the target took to go under the
// cap, the freeze time and how long the target took to reach 90 % of its
// pre-cap rate after the lift. The host serves a private X desktop that never
// rests (x_scene.mjs), which binds the cap. TAVRIC_LINK_CAP_LOG names a file
// that takes every line the host writes; TAVRIC_NATIVE_SOURCE_ADMISSION=0
// runs it without source admission. Needs root (ip netns, tc); not part of
// scripts/test.sh.
//
//   node tests/browser/native_link_cap.mjs <tavric-app>
import { appendFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cappedLink, sleep } from './capped_link.mjs';
import { HUNG, launchChromium, startHost } from './host.mjs';
import { startXScene } from './x_scene.mjs';

const appPath = process.argv[2];
if (!appPath) {
  console.error('usage: node native_link_cap.mjs <tavric-app>');
  process.exit(2);
}

const link = cappedLink({ name: 'tavric-ncap', prefix: 'tn', subnet: '10.91.0' });
const CAP_KBPS = Number(process.env.TAVRIC_LINK_CAP_KBPS ?? 2000);
const WIDTH = 1280;
const HEIGHT = 720;
const FREE_S = 20;
const CAPPED_S = 40;
const LIFTED_S = 60;

const work = mkdtempSync(join(tmpdir(), 'tavric-native-cap-'));
let browser;
let scene;
let host;
try {
  link.up();
  scene = await startXScene({ width: WIDTH, height: HEIGHT });
  browser = await launchChromium({
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
    netns: link.viewNs,
  });

  const rates = [];
  host = await startHost(link.wrap(appPath, work), {
    work,
    settings: { page_port: 0 },
    keepLog: false,
    env: {
      TAVRIC_ICE_STUN: '',
      TAVRIC_NATIVE_GOOGCC: '1',
      TAVRIC_NATIVE_SOURCE_ADMISSION: process.env.TAVRIC_NATIVE_SOURCE_ADMISSION ?? '1',
      TAVRIC_X11_DISPLAY: scene.display,
      TAVRIC_SCRIPTED_DISPLAY: `${WIDTH}x${HEIGHT}`,
    },
    onLine: (line) => {
      if (process.env.TAVRIC_LINK_CAP_LOG) appendFileSync(process.env.TAVRIC_LINK_CAP_LOG, line + '\n');
      const row = /native GoogCC rate control .*acked_bps="?(\w+)"? .*encoder_bps=(\d+)/.exec(line);
      if (row) rates.push({ at: Date.now(), acked: Number(row[1]) || 0, target: Number(row[2]) });
      if (/native sender stop requested|native GoogCC child ended|native root ended/.test(line)) console.log(`  host: ${line.slice(0, 240)}`);
    },
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await link.signIn(tab, host, 'webrtc?native&stats');
  await tab.waitForFunction(() => (window.TavricNative?.framesDecoded ?? 0) > 0, null, HUNG);

  const start = Date.now();
  const capAt = start + FREE_S * 1000;
  const liftAt = start + (FREE_S + CAPPED_S) * 1000;
  let last = await tab.evaluate(() => ({ ...window.TavricNative }));
  let lastRx = link.rxBytes();
  let capped = false;
  let lifted = false;
  const samples = [];
  for (let s = 5; s <= FREE_S + CAPPED_S + LIFTED_S; s += 5) {
    await sleep(start + s * 1000 - Date.now());
    if (!capped && s >= FREE_S) {
      link.cap(CAP_KBPS);
      capped = true;
    }
    if (!lifted && s >= FREE_S + CAPPED_S) {
      link.lift();
      lifted = true;
    }
    const now = await tab.evaluate(() => ({ ...window.TavricNative }));
    const rx = link.rxBytes();
    const rate = rates.at(-1);
    const sample = {
      s,
      phase: s <= FREE_S ? 'free' : s <= FREE_S + CAPPED_S ? 'capped' : 'lifted',
      target_kbps: rate ? Math.round(rate.target / 1000) : null,
      acked_kbps: rate ? Math.round(rate.acked / 1000) : null,
      fps: (now.framesDecoded - last.framesDecoded) / 5,
      freezes: now.freezeCount,
      freeze_s: now.totalFreezesDuration,
      page_kbps: now.kbps,
      rx_kbps: Math.round(((rx - lastRx) * 8) / 5 / 1000),
      lost: now.packetsLost,
    };
    samples.push(sample);
    last = now;
    lastRx = rx;
    console.log(`  ${JSON.stringify(sample)}`);
  }
  const before = rates.filter((r) => r.at > capAt - 10_000 && r.at <= capAt);
  const preCap = before.length ? before.reduce((a, r) => a + r.target, 0) / before.length : 0;
  const under = rates.find((r) => r.at > capAt && r.target < CAP_KBPS * 1000);
  const back = rates.find((r) => r.at > liftAt && r.target >= 0.9 * preCap);
  const final = await tab.evaluate(() => ({ ...window.TavricNative }));
  console.log(
    `pre-cap target ${Math.round(preCap / 1000)} kbit/s; under the cap ${under ? `${((under.at - capAt) / 1000).toFixed(1)} s after it` : 'never'}; ` +
      `back to 90 % ${back ? `${((back.at - liftAt) / 1000).toFixed(1)} s after the lift` : 'not within the run'}; ` +
      `freezes ${final.freezeCount}, ${final.totalFreezesDuration.toFixed(2)} s; frames still decoding in every sample: ${samples.every((x) => x.fps > 0)}`,
  );
  await context.close();
} finally {
  host?.child.kill('SIGINT');
  await host?.exited;
  await browser?.close();
  scene?.stop();
  link.down();
  rmSync(work, { recursive: true, force: true });
}
