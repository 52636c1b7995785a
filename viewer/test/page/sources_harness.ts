// The "Choose a screen" list in a bare page, for the browser test against the
// host's source-offer route: the test gives the viewer's sign-in as
// `window.TavricIdentity` and routes "webrtc/sources" to the host.
//
//   window.__startChooser()  -> every state in window.__states, the pick in window.__pick

import { ScreenChooser } from '../../src/pages/choose-screen.js';
import { pageIdentity, SourceDiscovery, type DiscoveryState } from '../../src/session/sources.js';

declare global {
  interface Window {
    TavricIdentity?: unknown;
    __states: DiscoveryState[];
    __pick: unknown;
    __discovery: SourceDiscovery | null;
    __startChooser: (opts?: { busyMs?: number }) => boolean;
  }
}

window.__states = [];
window.__pick = undefined;
window.__discovery = null;
window.__startChooser = (opts = {}) => {
  const identity = pageIdentity(window);
  if (!identity) return false;
  const root = document.createElement('section');
  root.id = 'choose';
  document.body.append(root);
  let chooser: ScreenChooser | null = null;
  const discovery = new SourceDiscovery(
    { identity, fetch: (u, i) => fetch(u, i), busyRetryMs: opts.busyMs ? () => opts.busyMs! : undefined },
    (s) => {
      window.__states.push(s);
      chooser?.update(s);
    },
  );
  window.__discovery = discovery;
  chooser = new ScreenChooser(root, discovery);
  void chooser.choice().then((p) => (window.__pick = p));
  void discovery.start();
  return true;
};
