// Relayed WebRTC offer to answer through the fake edge, beside the LAN
// "webrtc/offer" for the same page offer, in one run of tavric-app started
// with the release profile's switches: each round signs a viewer in at the
// edge and times the relayed offer as the edge sees it (relay to answer),
// then times the same page offer posted to the LAN "webrtc/offer" by a signed-in
// page (fetch to answer), interleaved. Prints both medians and their ratio
// (goal: relayed at most 1.3 times the LAN one). The edge keeps its
// "tavric/signaling/1" connection to the host, as a real edge does for a host
// it serves, so a relayed offer is one new stream on it; the dial itself
// (about 23 ms on loopback here) is paid once, by the test's first offer.
//
//   node bench/remote_access/relayed_offer_bench.mjs <tavric-app> <tavric_fake_edge> [rounds, 30]
//
// Build both from the release preset (`cmake --preset release`, then only these two targets).
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [appPath, edgePath, rounds = '30'] = process.argv.slice(2);
if (!appPath || !edgePath) {
  console.error('usage: node relayed_offer_bench.mjs <tavric-app> <tavric_fake_edge> [rounds]');
  process.exit(2);
}
const test = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'browser', 'relayed_webrtc_test.mjs');
const run = spawnSync(process.execPath, [test, appPath, edgePath], {
  stdio: 'inherit',
  env: { ...process.env, TAVRIC_RELAYED_BENCH: rounds, TAVRIC_TEST_RELEASE_CONFIG: '1' },
});
process.exit(run.status ?? 1);
