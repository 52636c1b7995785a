// The viewer page at "webrtc", for networks and browsers where WebTransport is
// blocked or missing: the choice starts at native RTP (the host's video track,
// native.ts), then WebRTC data channels; "?native" keeps it on native RTP.

import { registerPage } from './registry.js';
import { choosingTransport } from './transports.js';
import { ViewerPage } from './viewer-page.js';

const native = new URLSearchParams(location.search).has('native');
registerPage({
  name: native ? 'native' : 'webrtc',
  start: (config) => new ViewerPage(config, choosingTransport('webrtc')).start(),
});
