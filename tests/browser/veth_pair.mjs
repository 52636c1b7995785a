// A network namespace of a test's own for the host (`ns`), and one for its
// viewers (`<ns>-v`), joined by a veth pair (`nsIf` on the host's side at
// `nsIp`, `outIf` on the viewers' at `outIp`, both /24), loopback up in both.
// Nothing of it is in the root namespace: a link made or dropped there is a
// network change every browser on the machine sees (a page navigating beside
// it fails with ERR_NETWORK_CHANGED), so what reaches the host over the pair
// runs in the viewers' namespace (`viewerCommand`, `launchChromium`'s
// `netns`), and tests that make a pair can run beside others. Needs root.
import { execFileSync } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const sh = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

export function vethPair({ ns, nsIf, outIf, nsIp, outIp }) {
  const viewNs = `${ns}-v`;
  const inNs = (...args) => sh('ip', 'netns', 'exec', ns, ...args);
  const inView = (...args) => sh('ip', 'netns', 'exec', viewNs, ...args);
  return {
    ns,
    viewNs,
    inNs,
    inView,
    make() {
      sh('ip', 'netns', 'add', ns);
      sh('ip', 'netns', 'add', viewNs);
      // Made inside the viewers' namespace, its peer moved straight into the host's: the root namespace never holds
      // either end.
      sh('ip', '-n', viewNs, 'link', 'add', outIf, 'type', 'veth', 'peer', 'name', nsIf, 'netns', ns);
      // No IPv6 link-local addresses on the pair: each would be added, then lose its "tentative" flag a second or
      // two later, and a browser in the namespace takes either for a network change and fails the navigation it
      // has in flight (ERR_NETWORK_CHANGED), which left a page short of its sign-in form.
      sh('ip', '-n', viewNs, 'link', 'set', 'dev', outIf, 'addrgenmode', 'none');
      sh('ip', '-n', ns, 'link', 'set', 'dev', nsIf, 'addrgenmode', 'none');
      sh('ip', '-n', viewNs, 'addr', 'add', `${outIp}/24`, 'dev', outIf);
      sh('ip', '-n', viewNs, 'link', 'set', outIf, 'up');
      sh('ip', '-n', viewNs, 'link', 'set', 'lo', 'up');
      sh('ip', '-n', ns, 'addr', 'add', `${nsIp}/24`, 'dev', nsIf);
      sh('ip', '-n', ns, 'link', 'set', nsIf, 'up');
      sh('ip', '-n', ns, 'link', 'set', 'lo', 'up');
      // The kernel reports a new pair's carrier a moment after both ends are set up (later on a busy machine), and
      // until then an end is not running: an ICE agent gathering there finds no address to use.
      waitRunning([[ns, nsIf], [viewNs, outIf]]);
    },
    // Removes both namespaces, and the pair with them; what was never made is passed over.
    drop() {
      for (const name of [viewNs, ns]) {
        try {
          sh('ip', 'netns', 'del', name);
        } catch {
          // never made
        }
      }
    },
    /** A script in `dir` that runs `path` with its arguments in the host's namespace (startHost spawns it). */
    wrap(path, dir) {
      return nsScript(ns, path, join(dir, 'in-ns.sh'));
    },
    /** The command and arguments that run `cmd` with `args` in the viewers' namespace (for execFile or spawn). */
    viewerCommand(cmd, args) {
      return ['ip', ['netns', 'exec', viewNs, cmd, ...args]];
    },
  };
}

/** Waits, up to 10 s, until each [namespace, interface] reports its operational state "up". */
function waitRunning(ends) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const down = ends.filter(([ns, dev]) => !/ state UP /.test(sh('ip', '-n', ns, '-o', 'link', 'show', 'dev', dev)));
    if (down.length === 0) return;
    if (Date.now() > deadline) throw new Error(`veth ends not up after 10 s: ${JSON.stringify(down)}`);
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  }
}

/** Writes `file`: a script that runs `path` with its arguments in namespace `ns`. */
export function nsScript(ns, path, file) {
  writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${ns} ${path} "$@"\n`);
  chmodSync(file, 0o755);
  return file;
}
