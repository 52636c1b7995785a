// The WebRTC viewer page: the same page as the WebTransport viewer, carried
// over WebRTC data channels, for networks and browsers where WebTransport is
// blocked or missing; with "?native" the picture comes on the connection's
// native RTP video track instead (native.ts).

import { RtcSession } from '../session/webrtc.js';
import { nativeVideo } from './native.js';
import { registerPage } from './registry.js';
import { fetchFn, ViewerPage, type Transport } from './viewer-page.js';

const dataChannels: Transport = {
  unsupported() {
    const w = window as { RTCPeerConnection?: unknown; VideoDecoder?: unknown };
    if (typeof w.RTCPeerConnection === 'function' && typeof w.VideoDecoder === 'function') return null;
    return 'This browser cannot show the remote screen: it lacks WebRTC or WebCodecs. Use a current version of Chrome, Edge or Firefox.';
  },
  session(_config, decodeCaps, canvas, hooks) {
    return new RtcSession({ decodeCaps, fetch: fetchFn }, canvas, hooks);
  },
};

const native = new URLSearchParams(location.search).has('native');
registerPage({
  name: native ? 'native' : 'webrtc',
  start: (config) => new ViewerPage(config, native ? nativeVideo : dataChannels).start(),
});
