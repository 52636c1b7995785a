// The viewer's "Choose a screen" list in headless Chromium against the host's
// source-offer route (source_route_peer, 33 scripted displays): the page's
// own discovery peer and list (test/page/sources_harness.ts), its offer to
// "webrtc/sources" carried to the route as the edge would relay it, the
// viewer's sign-in given as `window.TavricIdentity` and served by the
// route's loopback issuer.
// - 32 shown, then 1 on the next page; Refresh lists them again (a second
//   pass of the host's); a click picks the source and ends the connection.
// - A View ceiling (the route's 403) and a token for another subject (the
//   host's "denied") are said in words, with no list.
// - With four browsers holding every place (their sign-ins still under way)
//   a fifth is told the host is busy, tries again and gets the list once one
//   of the four has had its own.
// - The viewer's own "webrtc" page (served by the viewer tests' fake host):
//   signed in with an ID token, the list comes after the password and before
//   the session, and a pick starts the session; Skip starts it too; a LAN
//   viewer (no ID token) goes straight to the session.
// - A hostile host (a peer of the test's own in a second tab): a page of 33
//   screens and a flood of garbage are said in words, and Refresh then lists
//   what the host sends next.
// Screenshots of the list (the real page's, the busy and denied ones) are
// saved to look at: TAVRIC_SCREENSHOTS, else screenshots/viewer_sources beside
// the source_route_peer given.
//
//   node viewer_sources_test.mjs <source_route_peer> <viewer unit-tests folder>
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { PASSWORD, startFakeHost } from '../../viewer/test/page/fake_host.mjs';
import { offerTo, signIn, startRoute, subjectHeader } from './source_route.mjs';
import { checks, endPeer, openTab, runInChromium } from './webrtc_peer.mjs';

const [peerPath, harnessDir] = process.argv.slice(2);
if (!peerPath || !harnessDir) {
  console.error('usage: node viewer_sources_test.mjs <source_route_peer> <viewer unit-tests folder>');
  process.exit(2);
}
const LIMIT_MS = 30000;
const shots = process.env.TAVRIC_SCREENSHOTS ?? join(dirname(resolve(peerPath)), 'screenshots', 'viewer_sources');
mkdirSync(shots, { recursive: true });
const shoot = (tab, name) => tab.screenshot({ path: join(shots, `${name}.png`) }).catch((e) => console.log(`no screenshot ${name}: ${e.message}`));
const DENIED = 'This host does not let you choose a screen: your access to it does not allow it.';

const harness = readFileSync(join(harnessDir, 'sources_harness.js'));
const server = createServer((req, res) => {
  if (req.url === '/sources_harness.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(harness);
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><meta charset="utf-8"><body><script src="/sources_harness.js"></script></body>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const run = checks();
const { check } = run;

/**
 * A tab whose viewer is `subject`, its tokens signed for `tokenSubject` (the same unless given); its offers go
 * to the route with the header the page set (kept in `tab.offers`). With `gated`, no token is given until
 * `release(tab)`.
 */
async function viewerTab(context, route, { subject, tokenSubject = subject, gated = false, url = `${origin}/`, identity = true }) {
  const tab = await openTab(context);
  tab.offers = [];
  await tab.exposeFunction('__signInAt', (nonce) => signIn(route, { subject: tokenSubject, nonce }));
  await tab.addInitScript(
    ({ subject, gated, identity }) => {
      if (!identity) return;
      let open;
      window.__gate = gated ? new Promise((r) => (open = r)) : Promise.resolve();
      window.__release = () => open?.();
      window.TavricIdentity = {
        subject,
        token: async (challenge) => {
          await window.__gate;
          return window.__signInAt(challenge);
        },
      };
    },
    { subject, gated, identity },
  );
  await tab.route('**/webrtc/sources', async (r) => {
    const header = r.request().headers()['x-tavric-source-subject'];
    const reply = await offerTo(route, { header, body: r.request().postData() ?? '' });
    tab.offers.push({ header, status: reply.status, body: reply.status === 200 ? '' : reply.body });
    await r.fulfill({ status: reply.status, contentType: reply.type ?? 'text/plain', body: reply.body });
  });
  await tab.goto(url);
  return tab;
}

const release = (tab) => tab.evaluate(() => window.__release());

/** In the page: waits until the newest state is of `kind` (or the limit); answers the states seen. */
async function stateOf(tab, kind, limitMs = LIMIT_MS) {
  await tab
    .waitForFunction((k) => window.__states.at(-1)?.kind === k, kind, { timeout: limitMs, polling: 50 })
    .catch(() => {});
  return tab.evaluate(() => window.__states.map((s) => s.kind));
}

/** What the list shows: the status line, the sources' texts, the page note. */
function shown(tab) {
  return tab.evaluate(() => ({
    status: document.querySelector('.choose-status')?.textContent ?? '',
    heading: document.querySelector('#choose h1')?.textContent ?? '',
    sources: [...document.querySelectorAll('.choose-source')].map((b) => b.textContent),
    page: document.querySelector('.choose-page')?.textContent ?? '',
  }));
}

/**
 * In the host's tab: a hostile source host answering the page's offer on its own peer connection. It sends a
 * challenge, takes the token, then a page of 33 screens, garbage (text and binary) and "done"; a "refresh" gets
 * 3 good screens.
 */
async function hostileAnswer(offer) {
  const pc = new RTCPeerConnection();
  window.fakePc = pc;
  window.fakeGot = [];
  const dc = pc.createDataChannel('sources', { negotiated: true, id: 0 });
  const page = (n, from) =>
    JSON.stringify({ reusable: true, value: Array.from({ length: n }, (_, i) => ({ id: String(from + i), kind: 'display', label: `Hostile ${from + i}` })) });
  dc.onopen = () => dc.send(`tavric-sources-v1.node-fake.${'ab'.repeat(32)}.${'cd'.repeat(32)}`);
  dc.onmessage = (e) => {
    window.fakeGot.push(e.data);
    if (window.fakeGot.length === 1) {
      dc.send(page(33, 0));
      for (let i = 0; i < 300; i += 1) {
        if (i % 3 === 0) dc.send(new Uint8Array([i & 255, 0, 255]));
        else dc.send(i % 3 === 1 ? `{"value":[${'['.repeat(i)}` : 'denied-ish ' + '\u0000'.repeat(i % 20));
      }
      dc.send('done');
    } else if (e.data === 'refresh') {
      dc.send(page(3, 100));
      dc.send('done');
    }
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    setTimeout(r, 3000);
  });
  return pc.localDescription.sdp;
}

const click = (tab, action) => tab.click(`#choose [data-action="${action}"]`);

async function withRoute(body) {
  const { peer, route } = await startRoute(peerPath, { sources: 33, limitMs: LIMIT_MS });
  try {
    await body(route);
  } finally {
    await endPeer(peer, { check, name: 'source_route_peer', graceMs: 15000, exitZero: true });
  }
}

await runInChromium(
  run,
  'tavric-chromium-viewer-sources-',
  async (context) => {
    console.log('== the list in pages of 32, refreshed, then a pick');
    await withRoute(async (route) => {
      const tab = await viewerTab(context, route, { subject: 'alice' });
      check(await tab.evaluate(() => window.__startChooser()), 'the page takes the sign-in it was given');
      const kinds = await stateOf(tab, 'listed');
      check(kinds.at(-1) === 'listed', `the list comes (${kinds.join(' → ')})`);
      check(tab.offers[0]?.header === subjectHeader('alice'), 'the offer names the viewer in its subject header');
      let v = await shown(tab);
      check(v.heading === 'Choose a screen', `titled "Choose a screen" (${v.heading})`);
      check(v.sources.length === 32 && v.sources[0] === 'Display 0 (display 0)' && v.sources[31] === 'Display 31 (display 31)',
        `32 on the first page (${v.sources.length}: ${v.sources[0]} … ${v.sources.at(-1)})`);
      check(v.page === '1 of 2', `the first of two pages (${v.page})`);
      await click(tab, 'next');
      v = await shown(tab);
      check(v.sources.length === 1 && v.sources[0] === 'Display 32 (display 32)', `then 1 (${v.sources.join(', ')})`);
      await click(tab, 'refresh');
      await tab.waitForFunction(() => window.__discovery.passesSeen === 2 && window.__states.at(-1).kind === 'listed',
        null, { timeout: LIMIT_MS, polling: 50 }).catch(() => {});
      const passes = await tab.evaluate(() => window.__discovery.passesSeen);
      v = await shown(tab);
      check(passes === 2 && tab.offers.length === 1, `Refresh asks the host on the same connection (${passes} passes, ${tab.offers.length} offers)`);
      check(v.sources.length === 1 && v.status === '', `the list again, the page kept (${v.sources.length} shown, "${v.status}")`);
      await click(tab, 'prev');
      await tab.click('#choose .choose-source[data-id="7"]');
      const pick = await tab.evaluate(() => window.__pick);
      check(pick?.kind === 'display' && pick?.id === 7, `a click picks the source (${JSON.stringify(pick)})`);
      await tab.close();
    });

    console.log('== refusals in words');
    await withRoute(async (route) => {
      const cases = [
        ['a View ceiling (the route refuses)', { subject: 'carol' }],
        ['a token for another subject (the host answers "denied")', { subject: 'alice', tokenSubject: 'bob' }],
      ];
      for (const [what, who] of cases) {
        const tab = await viewerTab(context, route, who);
        await tab.evaluate(() => window.__startChooser());
        const kinds = await stateOf(tab, 'denied');
        const v = await shown(tab);
        await shoot(tab, `denied-${who.subject}`);
        check(kinds.at(-1) === 'denied' && v.status === DENIED && v.sources.length === 0,
          `${what}: said in words, no list (${kinds.join(' → ')}; "${v.status}"; ${v.sources.length} shown)`);
        await click(tab, 'skip');
        check((await tab.evaluate(() => window.__pick)) === null, `${what}: Skip still starts with the main display`);
        await tab.close();
      }
    });

    console.log('== a fifth browser while four hold every place');
    await withRoute(async (route) => {
      const four = [];
      for (let i = 0; i < 4; i += 1) {
        const tab = await viewerTab(context, route, { subject: 'alice', gated: true });
        await tab.evaluate(() => window.__startChooser());
        await stateOf(tab, 'proving');
        four.push(tab);
      }
      const fifth = await viewerTab(context, route, { subject: 'alice' });
      await fifth.evaluate(() => window.__startChooser());
      const busy = await stateOf(fifth, 'busy');
      const v = await shown(fifth);
      await shoot(fifth, 'busy');
      check(busy.at(-1) === 'busy' && /busy listing its screens/.test(v.status) && fifth.offers[0]?.body === 'source catalog busy',
        `the fifth is told the host is busy ("${v.status}")`);
      // Still busy a while later: the page waits longer each time (1 s, then 2 s, ...).
      await new Promise((r) => setTimeout(r, 3500));
      const waits = await fifth.evaluate(() => window.__states.filter((s) => s.kind === 'busy').map((s) => s.retryInMs));
      check(waits.length >= 2 && waits.every((w, i) => i === 0 || w > waits[i - 1]), `growing waits (${waits.join(', ')} ms)`);
      // One of the four gets its list; the host may then give its place to the fifth.
      await release(four[0]);
      check((await stateOf(four[0], 'listed')).at(-1) === 'listed', 'the first of the four gets its list');
      const got = await stateOf(fifth, 'listed', 20000);
      const after = await shown(fifth);
      check(got.at(-1) === 'listed' && after.sources.length === 32, `then the fifth gets in (${got.slice(-3).join(' → ')}; ${after.sources.length} shown)`);
      const kept = await shown(four[0]);
      check(kept.sources.length === 32, `the list the first had stays shown (${kept.sources.length})`);
      for (const tab of [...four, fifth]) await tab.close();
    });

    console.log('== a hostile host: a page of 33 and garbage');
    {
      const hostTab = await openTab(context);
      await hostTab.goto(`${origin}/`);
      const tab = await openTab(context);
      await tab.addInitScript(() => {
        window.TavricIdentity = { subject: 'alice', token: async () => 'a-token' };
      });
      await tab.route('**/webrtc/sources', async (r) => {
        const sdp = await hostTab.evaluate(hostileAnswer, r.request().postData() ?? '');
        await r.fulfill({ status: 200, contentType: 'application/sdp', body: sdp });
      });
      await tab.goto(`${origin}/`);
      await tab.evaluate(() => window.__startChooser());
      await tab.waitForFunction(() => window.__states.at(-1)?.kind === 'listed', null, { timeout: LIMIT_MS, polling: 50 }).catch(() => {});
      let v = await shown(tab);
      await shoot(tab, 'hostile');
      const got = await hostTab.evaluate(() => window.fakeGot.slice());
      check(got[0] === 'a-token', `the page answered the challenge with its token (${got[0]})`);
      check(v.status === 'The host sent a page of 33 screens, more than 32.' && v.sources.length === 0,
        `a page of 33 and the garbage after it are said in words ("${v.status}"; ${v.sources.length} shown)`);
      await click(tab, 'refresh');
      await tab.waitForFunction(() => document.querySelectorAll('.choose-source').length === 3, null, { timeout: LIMIT_MS, polling: 50 }).catch(() => {});
      v = await shown(tab);
      const asked = await hostTab.evaluate(() => window.fakeGot.slice(1));
      check(asked.length === 1 && asked[0] === 'refresh' && v.sources.length === 3 && v.status === '',
        `then Refresh lists what the host sends next (${asked.join(', ')}; ${v.sources.length} shown; "${v.status}")`);
      await click(tab, 'skip');
      check((await tab.evaluate(() => window.__pick)) === null, 'and Skip still starts with the main display');
      await tab.close();
      await hostTab.close();
    }

    console.log('== the viewer page: the list between the sign-in and the session');
    const host = await startFakeHost(join(harnessDir, '..', 'dist'));
    try {
      await withRoute(async (route) => {
        // The password once; the browser keeps the fake host's cookie for the tabs after it.
        const signInPage = async (tab) => {
          const states = ['signin', 'choose', 'connecting', 'reconnecting'].map((k) => `body[data-state="${k}"]`).join(', ');
          await tab.waitForSelector(states, { timeout: LIMIT_MS });
          if ((await tab.evaluate(() => document.body.dataset.state)) !== 'signin') return;
          await tab.fill('#password', PASSWORD);
          await tab.click('#signin-submit');
        };
        const sessionOffers = () => host.offers.length;

        for (const [what, act, want] of [
          ['a pick', (tab) => tab.click('#choose .choose-source[data-id="3"]'), 'the session starts after the pick'],
          ['Skip', (tab) => click(tab, 'skip'), 'Skip starts the session with the main display'],
        ]) {
          const before = sessionOffers();
          const tab = await viewerTab(context, route, { subject: 'alice', url: `${host.url}/webrtc?transport=dc` });
          await signInPage(tab);
          await tab.waitForSelector('body[data-state="choose"] #choose .choose-source', { timeout: LIMIT_MS }).catch(() => {});
          const v = await tab.evaluate(() => ({
            heading: document.querySelector('#choose h1')?.textContent ?? '',
            sources: document.querySelectorAll('#choose .choose-source').length,
            stage: !document.getElementById('stage').hidden,
          }));
          check(v.heading === 'Choose a screen' && v.sources === 32 && !v.stage,
            `${what}: "Choose a screen" with 32 comes before the session (${v.heading}; ${v.sources}; stage shown ${v.stage})`);
          check(sessionOffers() === before, `${what}: no session offer before the choice`);
          if (what === 'a pick') await shoot(tab, 'choose-a-screen');
          await act(tab);
          await tab.waitForSelector('body[data-state="connecting"], body[data-state="reconnecting"]', { timeout: LIMIT_MS }).catch(() => {});
          const state = await tab.evaluate(() => document.body.dataset.state);
          const hidden = await tab.evaluate(() => document.getElementById('choose').hidden);
          const deadline = Date.now() + LIMIT_MS;
          while (sessionOffers() === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
          check(['connecting', 'reconnecting'].includes(state) && hidden && sessionOffers() > before, `${what}: ${want} (${state})`);
          await tab.close();
        }

        const lan = await viewerTab(context, route, { subject: 'alice', url: `${host.url}/webrtc?transport=dc`, identity: false });
        await signInPage(lan);
        await lan.waitForSelector('body[data-state="connecting"], body[data-state="reconnecting"]', { timeout: LIMIT_MS }).catch(() => {});
        const lanState = await lan.evaluate(() => ({ state: document.body.dataset.state, choose: !document.getElementById('choose').hidden }));
        check(['connecting', 'reconnecting'].includes(lanState.state) && !lanState.choose && lan.offers.length === 0,
          `a LAN viewer goes straight to the session, no list asked (${lanState.state}; ${lan.offers.length} list offers)`);
        await lan.close();
      });
    } finally {
      await host.close();
    }
  },
  { afterClose: () => new Promise((r) => server.close(r)) },
);
