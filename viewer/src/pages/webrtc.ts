import { registerNotOffered } from './not-offered.js';

registerNotOffered('webrtc', 'WebRTC viewer');
