// A viewer link the test caps: tavric-app runs in a network namespace of the
// test's own, reached over a veth pair whose host side is shaped with
// `tc qdisc … tbf`, while headless Chromium watches from the root namespace.
// Needs root (ip netns, tc).
//
//   const link = cappedLink({ name: 'tavric-cap', prefix: 'tv', subnet: '10.77.0' });
//   link.up();
//   const host = await startHost(link.wrap(appPath, work), { work, ... });
//   await link.signIn(tab, host);
//   link.cap(2000); ... link.lift();
//   link.down();
import { execFileSync } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dataChannelPage, HUNG } from './host.mjs';

export const sh = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' });
export const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

/**
 * The namespace `<name>-<pid>` and its veth pair (`<prefix>h…` on the host's side, `<prefix>v…` on the viewer's),
 * the host at `<subnet>.2`, the viewer at `<subnet>.1`.
 */
export function cappedLink({ name, prefix, subnet }) {
  const ns = `${name}-${process.pid}`;
  const hostIf = `${prefix}h${process.pid % 100000}`;
  const viewIf = `${prefix}v${process.pid % 100000}`;
  const hostIp = `${subnet}.2`;
  const viewIp = `${subnet}.1`;
  const inNs = (...args) => sh('ip', 'netns', 'exec', ns, ...args);
  return {
    ns,
    hostIp,
    viewIp,
    inNs,
    /** Makes the namespace and the pair, both ends up. */
    up() {
      sh('ip', 'netns', 'add', ns);
      sh('ip', 'link', 'add', viewIf, 'type', 'veth', 'peer', 'name', hostIf);
      sh('ip', 'link', 'set', hostIf, 'netns', ns);
      sh('ip', 'addr', 'add', `${viewIp}/24`, 'dev', viewIf);
      sh('ip', 'link', 'set', viewIf, 'up');
      inNs('ip', 'addr', 'add', `${hostIp}/24`, 'dev', hostIf);
      inNs('ip', 'link', 'set', hostIf, 'up');
      inNs('ip', 'link', 'set', 'lo', 'up');
    },
    /** Removes the pair and the namespace, whatever of them was made. */
    down() {
      try {
        sh('ip', 'link', 'del', viewIf);
      } catch {
        // gone with the namespace
      }
      try {
        sh('ip', 'netns', 'del', ns);
      } catch {
        // never made
      }
    },
    /** A script in `work` that runs `appPath` with its arguments inside the namespace (startHost spawns it). */
    wrap(appPath, work) {
      const wrapper = join(work, 'in-ns.sh');
      writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} ${appPath} "$@"\n`);
      chmodSync(wrapper, 0o755);
      return wrapper;
    },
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
      return Number(sh('cat', `/sys/class/net/${viewIf}/statistics/rx_bytes`).trim());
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
