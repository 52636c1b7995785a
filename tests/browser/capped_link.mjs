// A viewer link the test caps: tavric-app runs in a network namespace of the
// test's own, reached over a veth pair from a second namespace of the
// viewers' (tests/browser/veth_pair.mjs), with the host's side shaped with
// `tc qdisc … tbf`; headless Chromium (launched with `netns: link.viewNs`)
// and any other viewer run in the viewers' namespace. Needs root (ip netns, tc).
//
//   const link = cappedLink({ name: 'tavric-cap', prefix: 'tv', subnet: '10.77.0' });
//   link.up();
//   const browser = await launchChromium({ netns: link.viewNs });
//   const host = await startHost(link.wrap(appPath, work), { work, ... });
//   await link.signIn(tab, host);
//   link.cap(2000); ... link.lift();
//   link.down();
import { dataChannelPage, HUNG } from './host.mjs';
import { vethPair } from './veth_pair.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

/**
 * The namespaces `<name>-<pid>` (the host's) and `<name>-<pid>-v` (the viewers') and their veth pair (`<prefix>h…`
 * on the host's side, `<prefix>v…` on the viewers'), the host at `<subnet>.2`, the viewer at `<subnet>.1`.
 */
export function cappedLink({ name, prefix, subnet }) {
  const hostIf = `${prefix}h${process.pid % 100000}`;
  const viewIf = `${prefix}v${process.pid % 100000}`;
  const hostIp = `${subnet}.2`;
  const viewIp = `${subnet}.1`;
  const pair = vethPair({ ns: `${name}-${process.pid}`, nsIf: hostIf, outIf: viewIf, nsIp: hostIp, outIp: viewIp });
  const { inNs, inView } = pair;
  return {
    ns: pair.ns,
    viewNs: pair.viewNs,
    hostIp,
    viewIp,
    inNs,
    wrap: pair.wrap,
    viewerCommand: pair.viewerCommand,
    /** Makes the namespaces and the pair, both ends up. */
    up: pair.make,
    /** Removes the namespaces and the pair, whatever of them was made. */
    down: pair.drop,
    /** Caps the host's side at `kbps` kbit/s. */
    cap(kbps) {
      inNs('tc', 'qdisc', 'add', 'dev', hostIf, 'root', 'tbf', 'rate', `${kbps}kbit`, 'burst', '32kbit', 'latency', '400ms');
    },
    /** Lifts the cap. */
    lift() {
      inNs('tc', 'qdisc', 'del', 'dev', hostIf, 'root');
    },
    /** The bytes the viewer's side has received. */
    rxBytes() {
      return Number(inView('cat', `/sys/class/net/${viewIf}/statistics/rx_bytes`).trim());
    },
    /** Opens the host's `page` in `tab` over the link and signs in with the session password. */
    async signIn(tab, host, page = '') {
      await tab.goto(`https://${hostIp}:${host.port}/${dataChannelPage(page)}`);
      await tab.waitForSelector('body[data-state="signin"]', HUNG);
      await tab.fill('#password', host.password);
      await tab.click('#signin-submit');
    },
  };
}
