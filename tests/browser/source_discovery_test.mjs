// Headless Chromium as the browser of a source-discovery peer, its offer
// relayed through the source-offer route (source_route_peer serves
// "POST /webrtc/sources" on loopback HTTPS as the relayed handler would):
// the page offers a data-only connection with its "sources" channel
// pre-negotiated on id 0, and the host's challenge names the SHA-256 of the
// page's own certificate. With the right token 33 sources come as 32 (with
// "reusable": true) and 1, then "done"; "refresh" starts a new pass and
// "Refresh" ends the peer, which closes the channel. The page's tokens are
// signed by a loopback issuer and checked by the host's verifier; a token
// for another subject, one bound to another connection's challenge, one
// whose subject was rewritten and an expired one are answered "denied". The route refuses a padded or 513-byte
// subject and one without a Control approval with 403, a body that is not
// UTF-8 with 400 (and frees its place each time); of five browsers that
// offer at once four are answered and the route tells the fifth 429 "busy".
//
//   node source_discovery_test.mjs <path to source_route_peer>
import { offerTo, signIn, startRoute as startRouteAt, subjectHeader } from './source_route.mjs';
import { checks, endPeer, openTab, runInChromium } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node source_discovery_test.mjs <source_route_peer>');
  process.exit(2);
}
const LIMIT_MS = 30000;

async function makeOffer() {
  const cert = await RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' });
  const pc = new RTCPeerConnection({ certificates: [cert] });
  window.pc = pc;
  window.fingerprint = cert.getFingerprints().find((f) => f.algorithm === 'sha-256').value.replaceAll(':', '').toLowerCase();
  window.inbox = [];
  window.waiters = [];
  const dc = pc.createDataChannel('sources', { negotiated: true, id: 0 });
  window.dc = dc;
  dc.onmessage = (e) => {
    window.inbox.push(e.data);
    window.waiters.splice(0).forEach((w) => w());
  };
  window.channelClosed = new Promise((r) => dc.addEventListener('close', () => r('closed')));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
  });
  return { sdp: pc.localDescription.sdp, fingerprint: window.fingerprint };
}

// In the page: messages until `count` have come (or the limit).
async function messages({ count, limitMs }) {
  const deadline = Date.now() + limitMs;
  while (window.inbox.length < count && Date.now() < deadline) {
    await Promise.race([new Promise((r) => window.waiters.push(r)), new Promise((r) => setTimeout(r, 100))]);
  }
  return window.inbox.slice();
}

async function answer({ sdp }) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
}

async function send(text) {
  window.dc.send(text);
}

// The channel closed, or the connection under it ended, within the limit.
async function closedWithin(limitMs) {
  const ended = new Promise((r) => {
    const see = () => ['closed', 'failed', 'disconnected'].includes(window.pc.connectionState) && r('closed');
    see();
    window.pc.addEventListener('connectionstatechange', see);
  });
  const late = new Promise((r) => setTimeout(() => r(`${window.dc.readyState}/${window.pc.connectionState}`), limitMs));
  return Promise.race([window.channelClosed, ended, late]);
}

// Every token, challenge, nonce and subject a route's peer has seen: none of
// them may be in its log (which carries every event down to trace).
async function startRoute() {
  const started = await startRouteAt(peerPath, { sources: 33, limitMs: LIMIT_MS, keepLog: true });
  started.route.secrets = ['alice', 'bob', 'carol', 'dave'].flatMap((s) => [s, subjectHeader(s)]);
  return started;
}

async function tokenFor(route, { subject, nonce, expiresIn }) {
  const token = await signIn(route, { subject, nonce, expiresIn });
  route.secrets.push(token, ...token.split('.'), nonce, nonce.split('.').at(-1));
  return token;
}

async function endRoute(peer, route) {
  await endPeer(peer, { check, name: 'source_route_peer', graceMs: 15000, exitZero: true });
  const log = peer.log();
  const escaped = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const found = route.secrets.filter((s) => new RegExp(`(^|[^A-Za-z0-9_-])${escaped(s)}($|[^A-Za-z0-9_-])`).test(log));
  check(found.length === 0, `its log holds no token, nonce or subject (${log.split('\n').length - 1} lines${found.length ? `; found ${found.length}` : ''})`);
}

// The token with its payload's "sub" replaced (the signature left as it was).
function withSubject(token, subject) {
  const [head, payload, signature] = token.split('.');
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString());
  claims.sub = subject;
  return [head, Buffer.from(JSON.stringify(claims)).toString('base64url'), signature].join('.');
}

let context;
const run = checks();
const { check } = run;

async function session(name, subject, body) {
  console.log(`== ${name}`);
  const { peer, route } = await startRoute();
  const tab = await openTab(context);
  try {
    const offered = await tab.evaluate(makeOffer);
    const reply = await offerTo(route, { header: subjectHeader('alice'), body: offered.sdp });
    check(reply.status === 200 && reply.type === 'application/sdp', `the route answers (${reply.status === 200 ? 200 : `${reply.status} ${reply.body}`})`);
    if (reply.status !== 200) return;
    await tab.evaluate(answer, { sdp: reply.body });
    const [challenge] = await tab.evaluate(messages, { count: 1, limitMs: LIMIT_MS });
    const parts = (challenge ?? '').split('.');
    check(parts[0] === 'tavric-sources-v1' && parts[1] === 'node-test', `the challenge names the node (${challenge})`);
    check(parts[2] === offered.fingerprint, "the challenge's fingerprint is the SHA-256 of the page's certificate");
    check(/^[0-9a-f]{64}$/.test(parts[3] ?? ''), 'a 64-digit nonce');
    await tab.evaluate(send, await tokenFor(route, { subject, nonce: challenge }));
    await body({ tab, route });
  } finally {
    await tab.close().catch(() => {});
    await endRoute(peer, route);
  }
}

await runInChromium(run, 'tavric-chromium-sources-', async (browser) => {
  context = browser;

  await session('the list in pages, refreshed, then an unknown request', 'alice', async ({ tab }) => {
    const got = await tab.evaluate(messages, { count: 4, limitMs: LIMIT_MS });
    const pages = got.slice(1, 3).map((p) => JSON.parse(p));
    check(pages.length === 2 && pages[0].value.length === 32 && pages[1].value.length === 1, 'pages of 32 and 1');
    check(pages[0]?.reusable === true && pages[1]?.reusable === undefined, '"reusable" on the first page only');
    check(got[1] === JSON.stringify(JSON.parse(got[1])) && got[1].indexOf('"reusable"') < got[1].indexOf('"value"'),
      'pages are compact with their keys sorted');
    check(Object.keys(pages[0].value[0]).join() === 'can_resize,id,kind,label,source_kind', 'entry keys sorted');
    check(got[3] === 'done', `then "done" (${got[3]})`);
    await tab.evaluate(send, 'refresh');
    const again = await tab.evaluate(messages, { count: 7, limitMs: LIMIT_MS });
    check(again.length === 7 && JSON.parse(again[4]).reusable === true && again[6] === 'done', 'refresh: a new pass');
    await tab.evaluate(send, 'Refresh');
    const ended = await tab.evaluate(closedWithin, 10000);
    check(ended === 'closed', `"Refresh" ends the peer and its connection (${ended})`);
  });

  await session('a token for another subject', 'bob', async ({ tab }) => {
    const got = await tab.evaluate(messages, { count: 2, limitMs: LIMIT_MS });
    check(got[1] === 'denied', `"denied" (${got[1]})`);
  });

  console.log("== the route's refusals");
  {
    const { peer, route } = await startRoute();
    const tab = await openTab(context);
    try {
      const offered = await tab.evaluate(makeOffer);
      const unavailable = [
        ['a padded subject', Buffer.from('alice').toString('base64')],
        ['a 513-byte subject', subjectHeader('a'.repeat(513))],
        ['no subject header', undefined],
        ['a View ceiling', subjectHeader('carol')],
        ['a subject not on the access list', subjectHeader('dave')],
      ];
      for (const [what, header] of unavailable) {
        const r = await offerTo(route, { header, body: offered.sdp });
        check(r.status === 403 && r.body === 'source catalog unavailable', `${what}: 403 (${r.status} ${r.body})`);
      }
      // More refused bodies than the pool has places: each one frees its own.
      for (let i = 0; i < 5; i += 1) {
        const r = await offerTo(route, { header: subjectHeader('alice'), body: Buffer.from([0x76, 0x3d, 0x30, 0xff]) });
        check(r.status === 400 && r.body === 'invalid offer', `a body not UTF-8: 400 (${r.status} ${r.body})`);
      }
      const r = await offerTo(route, { header: subjectHeader('alice'), body: offered.sdp });
      check(r.status === 200, `then an offer still finds a place (${r.status === 200 ? 200 : `${r.status} ${r.body}`})`);
    } finally {
      await tab.close().catch(() => {});
      await endRoute(peer, route);
    }
  }

  console.log('== five browsers at once');
  const { peer, route } = await startRoute();
  const tabs = [];
  try {
    for (let i = 0; i < 5; i += 1) tabs.push(await openTab(context));
    const replies = [];
    for (const tab of tabs) {
      const offered = await tab.evaluate(makeOffer);
      replies.push(await offerTo(route, { header: subjectHeader('alice'), body: offered.sdp }));
    }
    check(replies.slice(0, 4).every((r) => r.status === 200), 'four browsers are answered');
    check(replies[4]?.status === 429 && replies[4]?.body === 'source catalog busy',
      `the route tells the fifth "busy" (${replies[4]?.status} ${replies[4]?.body})`);
    // The first of the four still gets its list.
    await tabs[0].evaluate(answer, { sdp: replies[0].body });
    const [challenge] = await tabs[0].evaluate(messages, { count: 1, limitMs: LIMIT_MS });
    await tabs[0].evaluate(send, await tokenFor(route, { subject: 'alice', nonce: challenge }));
    const got = await tabs[0].evaluate(messages, { count: 4, limitMs: LIMIT_MS });
    check(got[3] === 'done', `a busy pool still lists for its own peers (${got.length} messages)`);
    // The other three present tokens the verifier or the peer must refuse.
    const challenges = [challenge];
    for (let i = 1; i < 4; i += 1) {
      await tabs[i].evaluate(answer, { sdp: replies[i].body });
      challenges.push((await tabs[i].evaluate(messages, { count: 1, limitMs: LIMIT_MS }))[0]);
    }
    const forged = await tokenFor(route, { subject: 'bob', nonce: challenges[2] });
    const refused = [
      ['a token bound to another connection', await tokenFor(route, { subject: 'alice', nonce: challenges[0] })],
      ['a token whose subject was rewritten after the issuer signed it', withSubject(forged, 'alice')],
      ['an expired token', await tokenFor(route, { subject: 'alice', nonce: challenges[3], expiresIn: -10 })],
    ];
    route.secrets.push(refused[1][1]);
    for (let i = 1; i < 4; i += 1) {
      const [what, token] = refused[i - 1];
      await tabs[i].evaluate(send, token);
      const seen = await tabs[i].evaluate(messages, { count: 2, limitMs: LIMIT_MS });
      check(seen[1] === 'denied', `${what}: "denied" (${seen[1]})`);
    }
  } finally {
    for (const tab of tabs) await tab.close().catch(() => {});
    await endRoute(peer, route);
  }
});
