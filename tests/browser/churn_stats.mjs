// The composed host's process figures the churn test and its benchmark read
// from /proc: threads by name, open descriptors by kind, resident and
// anonymous memory, the allocator's own figures (through gdb) and the share of
// a core the host used, busiest threads first.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
/** Threads, open descriptors and resident (and anonymous resident) memory of the host, from /proc. */
export function processStats(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  const names = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    let name;
    try {
      name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
    } catch {
      continue; // the thread ended meanwhile
    }
    names.set(name, (names.get(name) ?? 0) + 1);
  }
  // Resident memory counts the mapped libraries' pages too, which the kernel
  // drops and reads back with the machine's page cache; the anonymous part is
  // what the host itself holds.
  // What each descriptor is ("socket:[…]", "anon_inode:[eventfd]", a path), so a count that grew names what it holds.
  const fdKinds = new Map();
  const fdList = readdirSync(`/proc/${pid}/fd`);
  for (const fd of fdList) {
    let kind;
    try {
      kind = readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/\[\d+\]$/, '[]');
    } catch {
      continue; // closed meanwhile
    }
    if (kind === INOTIFY && watchesKnobsFolder(pid, fd)) kind = KNOBS_WATCH;
    fdKinds.set(kind, (fdKinds.get(kind) ?? 0) + 1);
  }
  return {
    threads: field('Threads'),
    fds: fdList.length,
    fdKinds,
    rssKiB: field('VmRSS'),
    anonKiB: field('RssAnon'),
    names,
  };
}

export const mib = (kib) => (kib / 1024).toFixed(1);

/**
 * The allocator's own figures, read from what glibc's malloc_stats() writes
 * on the host's standard error: its "Total (incl. mmap)" system and in-use
 * bytes, and how many arenas it has.
 */
export function heapLine(counts, line) {
  const heap = (counts.heap ??= { arenas: 0, total: false });
  if (/^Arena \d+:$/.test(line)) heap.arenas++;
  else if (line.startsWith('Total (incl. mmap):')) heap.total = true;
  else if (heap.total && /^system bytes\s+=/.test(line)) heap.system = Number(line.split('=')[1]);
  else if (heap.total && /^in use bytes\s+=/.test(line)) {
    heap.inUse = Number(line.split('=')[1]);
    heap.done?.();
  }
}

/**
 * Where the host's anonymous resident memory lives (KiB, from smaps): the
 * main heap, the other arenas' heaps (64 MiB reservations), thread stacks
 * (the mappings just above a guard page), other anonymous mappings, and
 * the pages of mapped files written to (the libraries' data).
 */
function anonymousByKind(pid) {
  const kinds = { heap: 0, arenas: 0, stacks: 0, other: 0, files: 0 };
  let kind = null;
  let guardEnd = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (m) {
      const [lo, hi] = [BigInt(`0x${m[1]}`), BigInt(`0x${m[2]}`)];
      const name = m[4];
      if (name === '[heap]') kind = 'heap';
      else if (name === '[stack]') kind = 'stacks';
      else if (name !== '') kind = 'files';
      else if ((lo & 0x3ffffffn) === 0n && hi - lo <= 0x4000000n && m[3].startsWith('rw')) kind = 'arenas';
      else if (guardEnd === lo && m[3].startsWith('rw')) kind = 'stacks';
      else kind = 'other';
      // A thread's stack sits just above its guard page (a small mapping with no access).
      guardEnd = m[3] === '---p' && name === '' && hi - lo <= 0x10000n ? hi : null;
      continue;
    }
    const a = /^Anonymous:\s+(\d+) kB/.exec(line);
    if (a && kind) kinds[kind] += Number(a[1]);
  }
  return kinds;
}

/** The allocator's figures (asked through gdb) and the anonymous memory by kind; null without gdb. */
export async function heapFigures(host) {
  host.heap = { arenas: 0, total: false };
  const got = new Promise((resolve) => (host.heap.done = resolve));
  try {
    execFileSync('gdb', ['-p', String(host.child.pid), '-batch', '-nx', '-ex', 'call (void)malloc_stats()'], {
      stdio: 'ignore',
      timeout: 60_000,
    });
  } catch {
    return null;
  }
  const answered = await Promise.race([got.then(() => true), sleep(10_000).then(() => false)]);
  if (!answered) return null;
  return { ...host.heap, byKind: anonymousByKind(host.child.pid) };
}

/** "heap in use U MiB of S MiB in A arenas; anonymous: heap …" of a heapFigures result. */
export const heapText = (h) =>
  h
    ? `allocator: in use ${mib(h.inUse / 1024)} MiB of ${mib(h.system / 1024)} MiB held, ${h.arenas} arenas;` +
      ` anonymous by kind: ${Object.entries(h.byKind).map(([k, v]) => `${k} ${mib(v)}`).join(', ')} MiB`
    : 'allocator figures unavailable (no gdb)';

export const IDLE_CPU_WINDOW = 10_000;
const CLOCK_TICKS = 100; // USER_HZ, the unit of /proc/<pid>/stat's times on Linux

/** User + system CPU ticks of a /proc stat file (the host's or one thread's). */
function cpuTicks(path) {
  const stat = readFileSync(path, 'utf8');
  // Fields after the command name, which may hold spaces and parentheses.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

/** Each thread's CPU ticks by thread name (threads of one name summed). */
function threadTicks(pid) {
  const byName = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      byName.set(name, (byName.get(name) ?? 0) + cpuTicks(`/proc/${pid}/task/${tid}/stat`));
    } catch {
      // the thread ended meanwhile
    }
  }
  return byName;
}

/**
 * The share of one core the host used over the next `ms` milliseconds, and
 * the threads that used it ("name n %"), busiest first.
 */
export async function cpuShare(pid, ms) {
  const before = cpuTicks(`/proc/${pid}/stat`);
  const threadsBefore = threadTicks(pid);
  const t0 = Date.now();
  await sleep(ms);
  const seconds = (Date.now() - t0) / 1000;
  const busiest = [...threadTicks(pid)]
    .map(([name, ticks]) => [name, ticks - (threadsBefore.get(name) ?? 0)])
    .filter(([, ticks]) => ticks > 0)
    .sort((x, y) => y[1] - x[1])
    .map(([name, ticks]) => `${name} ${((ticks / CLOCK_TICKS / seconds) * 100).toFixed(2)} %`);
  return { share: (cpuTicks(`/proc/${pid}/stat`) - before) / CLOCK_TICKS / seconds, busiest };
}
/** "resident R MiB (anonymous A MiB)" of a sample. */
export const resident = (s) => `resident ${mib(s.rssKiB)} MiB (anonymous ${mib(s.anonKiB)} MiB)`;

/** The threads by name that `end` has beyond `start` ("name +n"), for a count that did not come back. */
export function threadGrowth(start, end) {
  return countGrowth(start.names, end.names);
}

/** What `end` counts beyond `start`, by name ("name +n"). */
export function countGrowth(start, end) {
  const grown = [];
  for (const [name, n] of end) {
    const d = n - (start.get(name) ?? 0);
    if (d !== 0) grown.push(`${name} ${d > 0 ? '+' : ''}${d}`);
  }
  for (const [name, n] of start) if (!end.has(name)) grown.push(`${name} -${n}`);
  return grown.join(', ');
}

// The encoder's threads, which a released encoder ends on its own time.
const ENCODER_THREADS = ['vt-encoder', 'vt-output'];

/**
 * The host's figures once the idled chain's encoder threads have ended (a
 * loaded machine may take a while) and its threads are the same, by name, in
 * two looks 250 ms apart, or after a generous wait: a reference taken while
 * they wind down would count them as held, and one taken while another
 * thread starts or ends would count a thread on its way.
 */
export async function encoderGone(host) {
  const until = Date.now() + 20_000;
  let before = null;
  for (;;) {
    const now = processStats(host.child.pid);
    const gone = ENCODER_THREADS.every((name) => !now.names.has(name));
    if ((gone && before && sameNames(before.names, now.names)) || Date.now() > until) return now;
    before = gone ? now : null;
    await sleep(250);
  }
}

const sameNames = (a, b) => a.size === b.size && [...a].every(([name, n]) => b.get(name) === n);

// The runtime's blocking pool grows to the most jobs it ran at once (up to
// its bound) and keeps its threads: not something a session holds.
export const POOL_THREADS = 'tavric-blocking';
// The encoder's release thread starts at the first release it is given and
// then stays (one thread), whenever that came: not something a session holds.
const RELEASE_THREAD = 'vt-lifecycle';
// The capture sink's knobs file watch is made at its first knob read (a
// low-latency decision) and lives as long as the sink: one inotify
// descriptor, whenever that came, not something a session holds. The host
// watches other folders from its start (its settings folder), so the knobs
// watch is told apart by what it watches: the folder of the knobs file
// (host/capture/capture_mac/display.h's KNOBS_FILE, /tmp/tavric-knobs).
const INOTIFY = 'anon_inode:inotify';
const KNOBS_WATCH = 'anon_inode:inotify (knobs folder)';
const KNOBS_FOLDER = '/tmp';
let knobsFolderInode = null;
/** Whether inotify descriptor `fd` of `pid` watches the knobs file's folder alone (its fdinfo names the inode). */
function watchesKnobsFolder(pid, fd) {
  let info;
  try {
    info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
  } catch {
    return false; // closed meanwhile
  }
  knobsFolderInode ??= statSync(KNOBS_FOLDER).ino.toString(16);
  const watched = [...info.matchAll(/^inotify wd:\S+ ino:([0-9a-f]+)/gm)].map((m) => m[1]);
  return watched.length === 1 && watched[0] === knobsFolderInode;
}
/** The threads a session could hold: all but the blocking pool's and the encoder's release thread. */
const ownThreads = (stats) =>
  stats.threads - (stats.names.get(POOL_THREADS) ?? 0) - Math.min(1, stats.names.get(RELEASE_THREAD) ?? 0);
/** The descriptors a session could hold: all but one knobs file watch. */
const ownFds = (stats) => stats.fds - Math.min(1, stats.fdKinds.get(KNOBS_WATCH) ?? 0);
// `a` holds no thread more than `b` and the same descriptors. Fewer threads is
// no leak: a library's helper that started with the process can end on its
// own clock after the reference was taken (the web view library's
// JavaScriptCore starts one, unnamed, which ends some seconds after start).
export const sameHolding = (a, b) => ownThreads(a) <= ownThreads(b) && ownFds(a) === ownFds(b);

/** The host's figures once its threads and descriptors are `reference`'s again, or after a generous wait. */
export async function backTo(host, reference) {
  const until = Date.now() + 20_000;
  for (;;) {
    const now = processStats(host.child.pid);
    if (sameHolding(now, reference) || Date.now() > until) return now;
    await sleep(250);
  }
}

/**
 * What one session could leave behind, by name: the threads (less the
 * blocking pool's and one release thread) and the descriptors by kind (less
 * one knobs file watch): the primary's capture run, which stays, makes its
 * release thread and knobs watch at its first low-latency crossing, in
 * whichever session that came. A chain's run that outlives its session
 * shows here as its threads (its capture thread and watch, its queue's, its
 * own release thread) and its sink's knobs watch.
 */
function sessionHolding(stats) {
  const threads = new Map(stats.names);
  threads.delete(POOL_THREADS);
  const release = threads.get(RELEASE_THREAD) ?? 0;
  if (release > 0) threads.set(RELEASE_THREAD, release - 1);
  const fds = new Map(stats.fdKinds);
  const watches = fds.get(KNOBS_WATCH) ?? 0;
  if (watches > 0) fds.set(KNOBS_WATCH, watches - 1);
  return { threads, fds };
}

/**
 * What `now` holds beyond `before`, by thread name and descriptor kind
 * ("thread name +n, descriptor kind +n"; "" when nothing): fewer is no leak
 * (see `sameHolding`), and a descriptor of an ended session may close after
 * the reference was taken.
 */
export function holdingGrowth(before, now) {
  const a = sessionHolding(before);
  const b = sessionHolding(now);
  const grown = [];
  for (const [what, was, is] of [['thread', a.threads, b.threads], ['descriptor', a.fds, b.fds]]) {
    for (const [name, n] of is) {
      const more = n - (was.get(name) ?? 0);
      if (more > 0) grown.push(`${what} ${name} +${more}`);
    }
  }
  return grown.join(', ');
}

/**
 * The host's figures with no viewer watching once its encoders have been
 * released and its threads hold still (`encoderGone`), within `limit` ms.
 */
export async function quietFigures(host, limit) {
  const until = Date.now() + limit;
  for (;;) {
    const now = await encoderGone(host);
    if (ENCODER_THREADS.every((name) => !now.names.has(name)) || Date.now() > until) return now;
  }
}

/**
 * Waits until the host holds no more than `before` (`holdingGrowth`; an
 * encoder still running counts as growth), or `limit` ms have passed; the
 * growth left ("" once back).
 */
export async function backToHolding(host, before, limit) {
  const until = Date.now() + limit;
  for (;;) {
    const grown = holdingGrowth(before, processStats(host.child.pid));
    if (!grown || Date.now() > until) return grown;
    await sleep(250);
  }
}
