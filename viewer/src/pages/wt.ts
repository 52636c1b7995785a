// The viewer page at "/": the choice starts at WebTransport, then native RTP,
// then WebRTC data channels (session/choose.ts).

import { registerPage } from './registry.js';
import { choosingTransport } from './transports.js';
import { ViewerPage } from './viewer-page.js';

registerPage({ name: 'wt', start: (config) => new ViewerPage(config, choosingTransport('root')).start() });
