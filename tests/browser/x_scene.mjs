// A private X desktop whose picture never rests: a fresh Xvfb with one
// terminal filling it, scrolling random text as fast as it can draw. Every
// frame changes almost every pixel with content no encoder predicts, so the
// host's encoder spends whatever rate it is given: a scene for tests that
// need the video to bind a link (the scripted display needs under 50 kbit/s).
//
//   const scene = await startXScene({ width: 1280, height: 720 });
//   startHost(app, { env: { TAVRIC_X11_DISPLAY: scene.display, TAVRIC_SCRIPTED_DISPLAY: '1280x720' } });
//   ...
//   scene.stop();
import { spawn } from 'node:child_process';

/** A fresh Xvfb on a free display number: its process and ":N" once it accepts connections. */
export async function startXvfb({ width, height }) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let number = '';
    xvfb.stdio[3].setEncoding('utf8');
    xvfb.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve(':' + number.trim());
    });
    xvfb.once('error', (e) => reject(new Error(`cannot start Xvfb (the xvfb package): ${e.message}`)));
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code} before it served`)));
  });
  return { xvfb, display };
}

/** Starts Xvfb on a free display number and the scrolling terminal on it. */
export async function startXScene({ width, height }) {
  const { xvfb, display } = await startXvfb({ width, height });
  // A small font packs the most text into each frame; no scroll bar, no
  // jump scrolling held back by a slow reader.
  const term = spawn(
    'xterm',
    ['-display', display, '-geometry', `${width}x${height}+0+0`, '-fa', 'Monospace', '-fs', '7', '+sb', '-j', '-e',
     'sh', '-c', 'while :; do head -c 65536 /dev/urandom | base64 -w 0; done'],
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
