// Browser harness for the page's file list: the picture, the "#transfers"
// list as the viewer page has it, and the page's own FilesUi fed the host's
// lane bytes by the test (`window.files.bulkIn`). Uploads go to a lane that
// keeps every message in `window.sentBulk`. Bundled by the build.
import { FilesUi } from '../../src/pages/files-ui.js';
import type { UplinkPort } from '../../src/session/shared.js';

declare global {
  interface Window {
    files: FilesUi;
    sentBulk: number[][];
    toasts: string[];
    /** While true the lane takes nothing (a slow link). */
    hold: boolean;
  }
}

document.body.innerHTML = `
  <canvas id="screen" width="640" height="360" style="position:absolute;left:0;top:0;width:640px;height:360px;background:#222"></canvas>
  <section id="transfers" hidden style="position:absolute;left:0;top:380px;width:600px">
    <ul class="transfers-list"></ul>
    <p class="transfers-note" role="status"></p>
  </section>`;

window.sentBulk = [];
window.toasts = [];
window.hold = false;
const port = {
  bulkFlow: async (m: Uint8Array) => {
    while (window.hold) await new Promise((r) => setTimeout(r, 5));
    window.sentBulk.push([...m]);
    return true;
  },
} as unknown as UplinkPort;
const files = new FilesUi(
  () => port,
  () => ({ width: 1280, height: 720 }),
  (text) => window.toasts.push(text),
);
files.wire(document.getElementById('screen') as HTMLCanvasElement);
files.setController(true);
files.reset();
window.files = files;
