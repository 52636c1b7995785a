import { registerNotOffered } from './not-offered.js';

registerNotOffered('xr', 'XR viewer');
