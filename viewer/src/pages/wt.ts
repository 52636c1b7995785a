// The viewer page at "/": the choice starts at WebTransport, then native RTP,
// then WebRTC data channels (session/choose.ts). Served by the edge
// ("isEdge"), the page signs the person in there and reaches the host over
// "rwt" (remote-signin.ts).

import { registerPage } from './registry.js';
import { RemoteSignIn } from './remote-signin.js';
import { choosingTransport, remoteWebTransport } from './transports.js';
import { fetchFn, ViewerPage } from './viewer-page.js';

registerPage({
  name: 'wt',
  start: (config) => {
    if (config?.isEdge) {
      const remote = new RemoteSignIn(config.authHost, fetchFn);
      return new ViewerPage(config, remoteWebTransport(remote), remote).start();
    }
    return new ViewerPage(config, choosingTransport('root')).start();
  },
});
