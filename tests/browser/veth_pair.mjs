// A network namespace of a test's own, reached from the root namespace over a
// veth pair (`outIf` here at `outIp`, `nsIf` inside at `nsIp`, both /24), with
// the namespace's loopback up. Needs root.
import { execFileSync } from 'node:child_process';

export const sh = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

export function vethPair({ ns, nsIf, outIf, nsIp, outIp }) {
  const inNs = (...args) => sh('ip', 'netns', 'exec', ns, ...args);
  return {
    inNs,
    make() {
      sh('ip', 'netns', 'add', ns);
      sh('ip', 'link', 'add', outIf, 'type', 'veth', 'peer', 'name', nsIf);
      sh('ip', 'link', 'set', nsIf, 'netns', ns);
      sh('ip', 'addr', 'add', `${outIp}/24`, 'dev', outIf);
      sh('ip', 'link', 'set', outIf, 'up');
      inNs('ip', 'addr', 'add', `${nsIp}/24`, 'dev', nsIf);
      inNs('ip', 'link', 'set', nsIf, 'up');
      inNs('ip', 'link', 'set', 'lo', 'up');
    },
    // Removes the pair and the namespace; what was never made is passed over.
    drop() {
      try {
        sh('ip', 'link', 'del', outIf);
      } catch {
        // gone with the namespace, or never made
      }
      try {
        sh('ip', 'netns', 'del', ns);
      } catch {
        // never made
      }
    },
  };
}
