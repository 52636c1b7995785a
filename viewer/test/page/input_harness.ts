// Browser harness for the page's input capture: a picture-sized surface and
// the hidden text area, with every control message the capture sends kept in
// `window.sent` in order, as the host's decoder would read them. Bundled by the build.
import type { Outgoing } from '../../src/control/codec.js';
import { InputCapture } from '../../src/input/capture.js';

declare global {
  interface Window {
    sent: Outgoing[];
    /** For each sent message, the browser event being dispatched when it was sent. */
    sentDuring: string[];
    capture: InputCapture;
    /** Client boxes where a one-finger drag scrolls, as the Mac's scroll areas would. */
    scrollAreas: Array<{ left: number; top: number; right: number; bottom: number }>;
  }
}

// The source frame is twice the surface's size, as a Retina screen shown at half size.
const FRAME = { w: 1280, h: 720 };

document.body.style.margin = '0';
const surface = document.createElement('canvas');
surface.id = 'screen';
surface.width = FRAME.w;
surface.height = FRAME.h;
surface.style.cssText = 'position:absolute;left:0;top:0;width:640px;height:360px;background:#222';
const keys = document.createElement('textarea');
keys.id = 'keys';
keys.style.cssText = 'position:absolute;left:0;top:400px;width:10px;height:10px;opacity:0';
const other = document.createElement('input');
other.id = 'elsewhere';
other.style.cssText = 'position:absolute;left:0;top:440px';
document.body.append(surface, keys, other);

window.sent = [];
window.sentDuring = [];
window.scrollAreas = [];
window.capture = new InputCapture(surface, keys, {
  send: (m) => {
    window.sent.push(structuredClone(m));
    window.sentDuring.push(window.event?.type ?? '');
  },
  frame: () => FRAME,
  scrollsAt: (x, y) => window.scrollAreas.some((a) => x >= a.left && x <= a.right && y >= a.top && y <= a.bottom),
});
