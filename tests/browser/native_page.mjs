// What the native page's browser tests share: Chromium's switches for a
// "webrtc?native" page, the wait on a condition, a signed-in page of its own
// context, and the wait on its decoded frames.
import { HUNG } from './host.mjs';

/** Chromium's switches for a native page: host candidates by address, video that plays unasked. */
export const NATIVE_CHROMIUM = {
  args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
};

/** Waits until `cond()` (awaited, polled every 200 ms) holds; fails naming `what` after the hung bound. */
export async function until(cond, what) {
  const end = Date.now() + HUNG.timeout;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/**
 * A signed-in "webrtc?native&stats" page of its own context, once its first offer is answered: its context,
 * tab, page errors, the answer's response and text, and `offers`, the offers it has posted so far.
 */
export async function openNativeViewer(browser, host) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  const viewer = { context, tab, errors: [], offers: 0, response: null, answer: '' };
  tab.on('pageerror', (e) => viewer.errors.push(String(e)));
  tab.on('request', (r) => {
    if (new URL(r.url()).pathname === '/webrtc/offer') viewer.offers++;
  });
  await tab.goto(`https://localhost:${host.port}/webrtc?native&stats`);
  await tab.waitForSelector('body[data-state="signin"]', HUNG);
  const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === '/webrtc/offer', HUNG);
  await tab.fill('#password', host.password);
  await tab.click('#signin-submit');
  viewer.response = await answered;
  viewer.answer = await viewer.response.text();
  return viewer;
}

/** Waits until the page has decoded `count` frames; the figures then (the host's last lines, `tail()`, on a failure). */
export async function decodes(viewer, count, tail) {
  let figures;
  try {
    await until(async () => {
      figures = await viewer.tab.evaluate(() => window.TavricNative);
      return figures && figures.framesDecoded >= count;
    }, `${count} frames decoded on the native track`);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(figures)}\n${tail()}`);
  }
  return figures;
}
