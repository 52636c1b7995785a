// A key press followed from the page's keydown to its glyph, for the
// X desktop benchmarks: the page's keydown and glyph times, a second X
// client's sight of the key on the terminal's window (xev, stamped as its
// line arrives), the host's marks of the unit that showed the glyph
// (TAVRIC_FRAME_TRACE: wall-clock µs) and the viewer's paint marks of that
// unit (joined by frame id).
//
//   const keys = watchTerminalKeys(display, topWindow);  // before the presses
//   ...presses, each { t0, glyph, mark, origin } on the page's clock...
//   keys.stop();
//   const { split, rows } = pressStages(presses, units, keys.seen);
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

/**
 * Watches the terminal's windows (the top one and its children, where X
 * delivers its key events) with xev and keeps the wall-clock µs at which each
 * KeyPress line arrived.
 */
export function watchTerminalKeys(display, top) {
  const env = { ...process.env, DISPLAY: display };
  const tree = execFileSync('xwininfo', ['-id', `${top}`, '-tree'], { env }).toString();
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) /gim)].map((m) => m[1]);
  const seen = [];
  const children = ids.map((id) => {
    const child = spawn('stdbuf', ['-oL', 'xev', '-id', id, '-event', 'keyboard'], { stdio: ['ignore', 'pipe', 'ignore'], env });
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('KeyPress event')) seen.push(nowUs());
    });
    return child;
  });
  return {
    seen,
    stop: () => children.forEach((c) => c.kill('SIGTERM')),
  };
}

function percentile(sorted, p) {
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

/**
 * Each press's stages (ms), and p50/p99 of each over the presses that joined
 * a unit; `keySeen` the X sightings (wall-clock µs, in order).
 */
export function pressStages(presses, units, keySeen = []) {
  const written = new Map();
  for (const u of units) if (!written.has(u.fid)) written.set(u.fid, u);
  const rows = [];
  for (const p of presses) {
    const u = p.mark && written.get(p.mark.fid);
    if (!u) continue;
    const wall = (ms) => (p.origin + ms) * 1000;
    const down = wall(p.t0);
    const x = keySeen.find((t) => t >= down && t <= u.capture);
    const m = p.mark;
    const row = {};
    if (x !== undefined) {
      row['keydown → X key'] = (x - down) / 1000;
      row['X key → captured'] = (u.capture - x) / 1000;
    } else {
      row['keydown → captured'] = (u.capture - down) / 1000;
    }
    Object.assign(row, {
      'captured → submitted': (u.submit - u.capture) / 1000,
      encode: (u.output - u.submit) / 1000,
      'encoded → written': (u.written - u.output) / 1000,
      'written → page': (wall(m.arrival) - u.written) / 1000,
      'page → decode call': m.decodeStart - m.arrival,
      decode: m.decoded - m.decodeStart,
      'decoded → painted': m.painted - m.decoded,
      'painted → seen': p.glyph - m.painted,
      total: p.glyph - p.t0,
    });
    rows.push(row);
  }
  const names = [...new Set(rows.flatMap((r) => Object.keys(r)))];
  const split = names.map((name) => {
    const ms = rows.map((r) => r[name]).filter((v) => v !== undefined).sort((a, b) => a - b);
    return `${name} ${percentile(ms, 50).toFixed(2)}/${percentile(ms, 99).toFixed(2)} (${ms.length})`;
  });
  return { split, rows, joined: rows.length };
}
