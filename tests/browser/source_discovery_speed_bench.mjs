// A discovery peer's offer → answer beside Chromium's own data-only pair,
// side by side in one run. A benchmark: it prints figures beside the goal
// and checks nothing.
//
// - host: the page offers a data-only connection ("sources", pre-negotiated
//   on id 0) and the source-offer route of source_route_peer answers it, from
//   the offer posted to the answer back. Each run posts four offers, one
//   after another, over one kept-alive HTTPS connection to one peer process;
//   the first, which carries the TLS handshake, is left out.
// - page: two connections in one page, the same channel, from the offer
//   gathered to the answer gathered (the host too answers after gathering).
// Goal: the host's p50 at most 1.0 × the page pair's.
//
//   node tests/browser/source_discovery_speed_bench.mjs <source_route_peer> [--tries 10]
//
// Build source_route_peer with the release preset for figures that mean something.
import { parseArgs } from 'node:util';
import { percentile } from './join_probe.mjs';
import { offerTo, startRoute, subjectHeader } from './source_route.mjs';
import { checks, endPeer, openTab, runInChromium } from './webrtc_peer.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { tries: { type: 'string', default: '10' } },
});
const peerPath = positionals[0];
if (!peerPath) {
  console.error('usage: node source_discovery_speed_bench.mjs <source_route_peer> [--tries 10]');
  process.exit(2);
}
const TRIES = Number(values.tries);
const OFFERS = 4;

async function makeOffer() {
  const pc = new RTCPeerConnection();
  pc.createDataChannel('sources', { negotiated: true, id: 0 });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
  });
  return pc.localDescription.sdp;
}

// In the page: a data-only pair's answering time in milliseconds.
async function pagePair() {
  const done = (pc) =>
    new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
    });
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  a.createDataChannel('sources', { negotiated: true, id: 0 });
  b.createDataChannel('sources', { negotiated: true, id: 0 });
  await a.setLocalDescription(await a.createOffer());
  await done(a);
  const t0 = performance.now();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await done(b);
  const took = performance.now() - t0;
  a.close();
  b.close();
  return took;
}

const run = checks({ passed: 'done', failed: (n) => `${n} run(s) failed` });
await runInChromium(run, 'tavric-chromium-sources-bench-', async (context) => {
  const host = [];
  const page = [];
  for (let t = 0; t < TRIES; t += 1) {
    const { peer, route } = await startRoute(peerPath, { sources: 33, keepAlive: true });
    const tabs = [];
    try {
      for (let i = 0; i < OFFERS; i += 1) tabs.push(await openTab(context));
      const offers = [];
      for (const tab of tabs) offers.push(await tab.evaluate(makeOffer));
      for (let i = 0; i < OFFERS; i += 1) {
        const t0 = performance.now();
        const reply = await offerTo(route, { header: subjectHeader('alice'), body: offers[i] });
        const took = performance.now() - t0;
        run.check(reply.status === 200, `answered (${reply.status === 200 ? 'ok' : reply.body})`);
        if (i > 0) host.push(took);
      }
      for (let i = 0; i < OFFERS - 1; i += 1) page.push(await tabs[0].evaluate(pagePair));
    } finally {
      for (const tab of tabs) await tab.close().catch(() => {});
      route.agent.destroy();
      await endPeer(peer, { check: run.check, name: 'source_route_peer', graceMs: 15000, exitZero: true });
    }
  }
  const fmt = (v) => v.toFixed(2);
  const h50 = percentile(host, 50);
  const p50 = percentile(page, 50);
  console.log(`offer → answer, ${host.length} answers each (ms):`);
  console.log(`  host discovery peer  p50 ${fmt(h50)}  p99 ${fmt(percentile(host, 99))}`);
  console.log(`  Chromium page pair   p50 ${fmt(p50)}  p99 ${fmt(percentile(page, 99))}`);
  console.log(`  host / page p50: ${fmt(h50 / p50)} (goal <= 1.0)`);
});
