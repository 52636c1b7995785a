// A private X desktop whose picture never rests: a fresh Xvfb with one
// terminal filling it, scrolling random text as fast as it can draw. Every
// frame changes almost every pixel with content no encoder predicts, so the
// host's encoder spends whatever rate it is given: a scene for tests that
// need the video to bind a link (the scripted display needs under 50 kbit/s).
// With `paced` the terminal is given fresh text every 10 ms instead (`pacedText`):
// every frame still changes, as a capture of up to 100 fps sees it, without
// the terminal and the X server each taking a core to draw frames no capture
// looks at.
//
//   const scene = await startXScene({ width: 1280, height: 720 });
//   startHost(app, { env: { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: '1280x720' } });
//   ...
//   scene.stop();
import { spawn } from 'node:child_process';

/**
 * A fresh Xvfb of `width` × `height` on a free display number, or on `display` (":N"): its process and ":N" once it
 * accepts connections. Two servers starting at once can take one free number between them, and the later one then
 * exits before it serves ("Cannot establish any listening sockets"): a start that ends so is made again, a few times,
 * after a short random wait. The error names what Xvfb said last.
 */
export async function startXvfb({ width, height, display } = {}) {
  // -r: no auto-repeat, as on the Mac, whose injected keys never repeat of themselves; a key whose release came late
  // under load was typed a dozen times here (the browser repeats a held key itself).
  const args = [...(display ? [display] : []), '-r', '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'];
  for (let attempt = 1; ; attempt++) {
    const xvfb = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let said = '';
    xvfb.stderr.setEncoding('utf8');
    xvfb.stderr.on('data', (d) => {
      said = (said + d).slice(-1000);
    });
    const served = await new Promise((resolve, reject) => {
      let number = '';
      xvfb.stdio[3].setEncoding('utf8');
      xvfb.stdio[3].on('data', (d) => {
        number += d;
        if (number.includes('\n')) resolve(':' + number.trim());
      });
      xvfb.once('error', (e) => reject(new Error(`cannot start Xvfb (the xvfb package): ${e.message}`)));
      xvfb.once('exit', (code) => resolve({ code }));
    });
    if (typeof served === 'string') return { xvfb, display: served };
    if (attempt >= 5) {
      throw new Error(`Xvfb exited with ${served.code} before it served, ${attempt} times; it said: ${said.trim().split('\n').slice(-3).join(' / ')}`);
    }
    await new Promise((r) => setTimeout(r, 100 * attempt + Math.floor(Math.random() * 200)));
  }
}

/**
 * The terminal's writer when paced: 8 KiB of fresh random text every 10 ms, over half a 1280x720 screen of the small
 * font each time (a 640x352 screen twice over), so each frame a capture takes shows lines it has not shown before.
 */
export const pacedText = 'while :; do head -c 6144 /dev/urandom | base64 -w 0; sleep 0.01; done';

/** Starts Xvfb on a free display number and the scrolling terminal on it (`paced`: see `pacedText`). */
export async function startXScene({ width, height, paced = false }) {
  const { xvfb, display } = await startXvfb({ width, height });
  // A small font packs the most text into each frame; no scroll bar, no
  // jump scrolling held back by a slow reader.
  const term = spawn(
    'xterm',
    ['-display', display, '-geometry', `${width}x${height}+0+0`, '-fa', 'Monospace', '-fs', '7', '+sb', '-j', '-e',
     'sh', '-c', paced ? pacedText : 'while :; do head -c 65536 /dev/urandom | base64 -w 0; done'],
    { stdio: 'ignore' },
  );
  // The -geometry above is in characters; the window manager-less server
  // leaves the window where xterm puts it, larger than the screen is fine.
  return {
    display,
    stop() {
      term.kill('SIGKILL');
      xvfb.kill('SIGKILL');
    },
  };
}
