// The pure half of frame_breakdown.mjs: reading the host's "frame written"
// trace lines and /proc figures, joining each written unit with the page's
// paint mark by fid, and the figures it prints. No I/O here, so a recorded run
// can be checked (breakdown.test.mjs).

/** Stages in the order a frame passes them: [label, from, to] over a joined frame's wall-clock µs marks. */
export const STAGES = [
  ['capture → submit', 'capture', 'submit'],
  ['encode', 'submit', 'output'],
  ['host → wire', 'output', 'written'],
  ['  of which output → write', 'output', 'write'],
  ['wire → page', 'written', 'arrival'],
  ['page → decode call', 'arrival', 'decodeStart'],
  ['decode', 'decodeStart', 'decoded'],
  ['paint', 'decoded', 'painted'],
  ['capture → painted', 'capture', 'painted'],
];

// The goal's figure: capture time stamp → painted, minus the encoder's own time.
export const GOAL = { p50: 15, p99: 30 };

const TRACE_KEYS = {
  sid: 'sid',
  fid: 'fid',
  kind: 'kind',
  bytes: 'bytes',
  ts_us: 'tsUs',
  capture_us: 'capture',
  submit_us: 'submit',
  output_us: 'output',
  write_us: 'write',
  written_us: 'written',
};

/** One host trace line's fields, or null for any other line. */
export function parseTraceLine(line) {
  const at = line.indexOf('frame written ');
  if (at < 0) return null;
  const out = {};
  for (const m of line.slice(at + 'frame written '.length).matchAll(/(\w+)=(-?\d+)/g)) {
    const key = TRACE_KEYS[m[1]];
    if (key) out[key] = Number(m[2]);
  }
  for (const key of Object.values(TRACE_KEYS)) if (!Number.isFinite(out[key])) return null;
  return out;
}

/** A /proc/<pid>/task/<tid>/stat (or /proc/<pid>/stat) line: the thread's name and CPU ticks (user + system). */
export function parseStat(text) {
  const open = text.indexOf('(');
  const close = text.lastIndexOf(')');
  if (open < 0 || close < open) return null;
  // After the name: state is field 3, utime field 14, stime field 15.
  const rest = text.slice(close + 2).trim().split(/\s+/);
  const utime = Number(rest[11]);
  const stime = Number(rest[12]);
  if (!Number.isFinite(utime) || !Number.isFinite(stime)) return null;
  return { comm: text.slice(open + 1, close), ticks: utime + stime };
}

/**
 * Joins written units with paint marks by fid. Host marks are wall-clock µs;
 * page marks are performance.now() ms, put on the wall clock by
 * `pageToWallUs(ms)`. A unit written on several lanes counts its first write.
 */
export function joinFrames(traces, marks, pageToWallUs) {
  const written = new Map();
  for (const t of traces) if (!written.has(t.fid)) written.set(t.fid, t);
  const frames = [];
  let unmatched = 0;
  let tsMismatch = 0;
  for (const m of marks) {
    const t = written.get(m.fid);
    if (!t) {
      unmatched++;
      continue;
    }
    if (t.tsUs !== m.tsUs) tsMismatch++;
    frames.push({
      fid: m.fid,
      kind: t.kind,
      bytes: t.bytes,
      capture: t.capture,
      submit: t.submit,
      output: t.output,
      write: t.write,
      written: t.written,
      arrival: pageToWallUs(m.arrival),
      decodeStart: pageToWallUs(m.decodeStart),
      decoded: pageToWallUs(m.decoded),
      painted: pageToWallUs(m.painted),
    });
  }
  frames.sort((a, b) => a.fid - b.fid);
  const painted = new Set(marks.map((m) => m.fid));
  let unpainted = 0;
  for (const fid of written.keys()) if (!painted.has(fid)) unpainted++;
  // Frame ids count captured frames: the ids between the first and last
  // written that were never written were dropped before the lane.
  const fids = [...written.keys()];
  const span = fids.length ? { first: Math.min(...fids), last: Math.max(...fids) } : null;
  const skipped = span ? span.last - span.first + 1 - fids.length : 0;
  return { frames, unmatched, tsMismatch, unpainted, written: fids.length, span, skipped };
}

/** The p-th percentile (nearest rank) of sorted values. */
export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

function figures(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, p50: percentile(s, 50), p99: percentile(s, 99), max: s.at(-1) ?? NaN };
}

/** Per stage and for the goal's figure: milliseconds at p50, p99 and max. */
export function summarize(frames) {
  const stages = STAGES.map(([label, from, to]) => ({
    label,
    ...figures(frames.filter((f) => f[from] > 0 && f[to] > 0).map((f) => (f[to] - f[from]) / 1000)),
  }));
  const goal = figures(
    frames.filter((f) => f.capture > 0 && f.submit > 0).map((f) => (f.painted - f.capture - (f.output - f.submit)) / 1000),
  );
  // The host's own share of it: capture → handed to the carrier, less the encoder.
  const host = figures(
    frames.filter((f) => f.capture > 0 && f.submit > 0).map((f) => (f.written - f.capture - (f.output - f.submit)) / 1000),
  );
  return { stages, goal, host, met: goal.p50 <= GOAL.p50 && goal.p99 <= GOAL.p99 };
}

/**
 * CPU between two snapshots of the host's threads ({tid: {comm, ticks}} and
 * the process total), as % of one core per thread name. Threads that ended
 * between the snapshots appear only in the process total.
 */
export function cpuBreakdown(before, after, ticksPerSecond, seconds) {
  const byName = new Map();
  for (const [tid, a] of Object.entries(after.threads)) {
    const b = before.threads[tid];
    const ticks = a.ticks - (b && b.comm === a.comm ? b.ticks : 0);
    byName.set(a.comm, (byName.get(a.comm) ?? 0) + ticks);
  }
  const pct = (ticks) => (100 * ticks) / ticksPerSecond / seconds;
  const threads = [...byName.entries()].map(([name, ticks]) => ({ name, pct: pct(ticks) })).sort((x, y) => y.pct - x.pct);
  const total = pct(after.total - before.total);
  const of = (names) => threads.filter((t) => names.includes(t.name)).reduce((sum, t) => sum + t.pct, 0);
  const encoder = of(ENCODER_THREADS);
  const screen = of(SCREEN_THREADS);
  return { total, encoder, screen, outsideEncoder: total - encoder, outsideEncoderAndScreen: total - encoder - screen, threads };
}

// The encoder stand-in's threads: its output thread (picture conversion and
// the encode call) and the encoder library's workers, named at its opening.
export const ENCODER_THREADS = ['vt-output', 'vt-encoder'];
// The stand-in screen painting each frame (the Mac's display hardware).
export const SCREEN_THREADS = ['sck-frame-clock'];

/** The printed report, one line per figure. */
export function report({ summary, join, cpu, rss, clock, run }) {
  const ms = (v) => (Number.isFinite(v) ? v.toFixed(2).padStart(7) : '    n/a');
  const lines = [];
  const picture = run.picture ? ` (picture painted ${run.picture})` : '';
  lines.push(
    `display ${run.size}${picture} at ${run.fps} fps, ${run.seconds} s measured (${run.build}); load before ${run.loadBefore}, after ${run.loadAfter}`,
  );
  const c = (x) => `${x.offsetMs.toFixed(3)} ms (± ${x.boundMs.toFixed(3)})`;
  lines.push(`clock join: page clock to wall clock ${c(clock.start)} at the start, ${c(clock.end)} at the end`);
  const span = join.span ? `fids ${join.span.first}–${join.span.last}, ${join.skipped} ids never written` : 'none';
  lines.push(
    `units written ${join.written} (${span}); frames joined ${join.frames.length}; written not painted ${join.unpainted}; painted without a host line ${join.unmatched}; ts_us mismatches ${join.tsMismatch}`,
  );
  lines.push(`stage (ms)                      p50     p99     max`);
  for (const s of summary.stages) lines.push(`${s.label.padEnd(28)} ${ms(s.p50)} ${ms(s.p99)} ${ms(s.max)}`);
  const g = summary.goal;
  lines.push(
    `goal: capture → painted minus encode: p50 ${ms(g.p50).trim()} ms (≤ ${GOAL.p50}), p99 ${ms(g.p99).trim()} ms (≤ ${GOAL.p99}), max ${ms(g.max).trim()} ms — ${summary.met ? 'met' : 'NOT met'}`,
  );
  const hs = summary.host;
  lines.push(
    `  the host's share (capture → handed to the carrier, minus encode): p50 ${ms(hs.p50).trim()} ms, p99 ${ms(hs.p99).trim()} ms, max ${ms(hs.max).trim()} ms`,
  );
  const p = (v) => `${v.toFixed(1)} %`;
  lines.push(
    `host CPU (% of one core): total ${p(cpu.total)}; encoder ${p(cpu.encoder)}; stand-in screen ${p(cpu.screen)}; outside the encoder ${p(cpu.outsideEncoder)}; outside the encoder and the screen ${p(cpu.outsideEncoderAndScreen)}`,
  );
  lines.push(`  by thread: ${cpu.threads.filter((t) => t.pct >= 0.05).map((t) => `${t.name} ${t.pct.toFixed(1)}`).join(', ')}`);
  const mb = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
  const values = rss.map((r) => r.kb);
  lines.push(
    `resident memory every ${run.rssEvery} s: start ${mb(values[0] ?? NaN)}, end ${mb(values.at(-1) ?? NaN)}, max ${mb(Math.max(...values))} (${values.length} samples: ${values.map((v) => (v / 1024).toFixed(0)).join(' ')})`,
  );
  return lines;
}
