// What the join tests and the join benchmark share: a viewer page opened and
// signed in, the time from its session opening to its first painted picture,
// and the figures over many such times.
import { instrument } from '../../viewer/test/page/picture_probe.mjs';

const STEP = 30_000;

/** Marks the session opened when the "webrtc" page makes its peer connection. */
export function instrumentRtc() {
  const Real = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      window.__marks.opened ??= performance.now();
    }
  };
}

/** Signs `tab` in when it asks, and resolves with the time from its session opening to its first paint. */
export async function firstPicture(tab, host) {
  await tab.waitForFunction(() => document.body.dataset.state === 'signin' || window.__marks.opened !== null, null, {
    timeout: STEP,
  });
  if ((await tab.evaluate(() => document.body.dataset.state)) === 'signin') {
    await tab.fill('#password', host.password);
    await tab.click('#signin-submit');
  }
  await tab.waitForFunction(() => window.__marks.paints.length > 0, null, { timeout: STEP });
  const m = await tab.evaluate(() => ({ opened: window.__marks.opened, painted: window.__marks.paints[0] }));
  return m.painted - m.opened;
}

/** A signed-in viewer page (`rtc`: the "webrtc" page) in a fresh context of `browser`, once it painted. */
export async function viewer(browser, host, rtc = false) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await tab.addInitScript(instrument);
  if (rtc) await tab.addInitScript(instrumentRtc);
  await tab.goto(`https://localhost:${host.port}/${rtc ? 'webrtc?transport=dc' : ''}`);
  return { context, tab, firstMs: await firstPicture(tab, host) };
}

/** The nearest-rank `p`th percentile of `times`. */
export function percentile(times, p) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

/**
 * The longest time `paints` (ascending page times) leave without a paint
 * between `from` and `to`, the window's edges counted as paints.
 */
export function longestGap(paints, from, to) {
  let last = from;
  let gap = 0;
  for (const t of paints) {
    if (t <= from) continue;
    if (t >= to) break;
    gap = Math.max(gap, t - last);
    last = t;
  }
  return Math.max(gap, to - last);
}
