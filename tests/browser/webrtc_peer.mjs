// What the WebRTC browser tests share: headless Chromium in a fresh profile,
// the checks a run counts, the host's test peers (webrtc_test_peer,
// dc_carrier_peer, signaling_offer_peer, webrtc_media_peer) as the tests drive
// them, one JSON object a line each way, the SDP the tests carry between a
// peer and the page, and the lossy UDP relay some runs put between the two.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from './playwright.mjs';

// Chromium's switches for a test page: no sandbox, GPU or background traffic.
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'];
// ...and for a page whose peer connection meets the host's over loopback.
export const WEBRTC_ARGS = [
  ...CHROMIUM_ARGS,
  '--disable-component-update',
  '--disable-sync',
  // Plain loopback host candidates instead of mDNS names the host cannot resolve.
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

/**
 * Headless Chromium with its own profile: a fresh temporary folder named from
 * `prefix` (removed again by `close()`), or the folder `profile`.
 */
export async function launchChromium(prefix, { args = WEBRTC_ARGS, profile } = {}) {
  const userDir = profile ?? mkdtempSync(join(tmpdir(), prefix));
  const remove = () => {
    if (!profile) rmSync(userDir, { recursive: true, force: true });
  };
  let context;
  try {
    context = await chromium.launchPersistentContext(userDir, { executablePath: '/usr/bin/chromium', headless: true, args });
  } catch (e) {
    remove();
    throw e;
  }
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      remove();
    },
  };
}

/** A new tab of `context` whose console lines (and a crash) show in the run's output. */
export async function openTab(context) {
  const tab = await context.newPage();
  tab.on('console', (m) => console.log('page:', m.text()));
  tab.on('crash', () => console.log('page crashed'));
  return tab;
}

/**
 * The run's checks: `check(ok, what)` prints each one and counts those that
 * fail, `fail(error)` counts what a run threw, and `exit()` prints the verdict
 * and ends the process (1 when anything failed).
 */
export function checks({ passed = 'all checks passed', failed = (n) => `${n} check(s) failed` } = {}) {
  let failures = 0;
  return {
    check: (ok, what) => {
      console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
      if (!ok) failures++;
    },
    fail: (e) => {
      console.log('FAIL: ' + (e?.stack ?? e));
      failures++;
    },
    exit: () => {
      console.log(failures ? failed(failures) : passed);
      process.exit(failures ? 1 : 0);
    },
  };
}

/**
 * Runs `body(context)` in headless Chromium (see launchChromium) and counts
 * what it throws as a failure; then, whatever happened, `beforeClose()`,
 * Chromium's close and `afterClose()`; exits with the verdict of `run` (see
 * checks).
 */
export async function runInChromium(run, prefix, body, { args, beforeClose, afterClose } = {}) {
  let browser;
  try {
    browser = await launchChromium(prefix, { args });
    await body(browser.context);
  } catch (e) {
    run.fail(e);
  } finally {
    await beforeClose?.();
    await browser?.close();
    await afterClose?.();
  }
  run.exit();
}

/**
 * Starts the peer at `peerPath`: `next()` is its next line as JSON, `send(obj)`
 * writes one. `until(pred)` answers the first line that `pred` matches among
 * those `until` has read before (kept in `seen`) and those still to come; with
 * `limitMs` a line that does not come in time is an error. With `keepLog`,
 * `log()` is what it wrote to stderr so far (still shown as it comes).
 */
export function startPeer(peerPath, { limitMs, keepLog = false } = {}) {
  const child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', keepLog ? 'pipe' : 'inherit'] });
  const logged = [];
  child.stderr?.on('data', (chunk) => {
    logged.push(chunk);
    process.stderr.write(chunk);
  });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiters = [];
  lines.on('line', (line) => (waiters.length ? waiters.shift()(line) : queue.push(line)));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const nextLine = () =>
    queue.length
      ? Promise.resolve(queue.shift())
      : Promise.race([
          new Promise((resolve) => waiters.push(resolve)),
          exited.then((code) => Promise.reject(new Error(`${basename(peerPath)} exited with ${code}`))),
        ]);
  const next = async () => JSON.parse(await nextLine());
  const seen = [];
  const until = async (pred) => {
    for (const l of seen) if (pred(l)) return l;
    const deadline = limitMs === undefined ? undefined : Date.now() + limitMs;
    for (;;) {
      const l =
        deadline === undefined
          ? await next()
          : await Promise.race([next(), new Promise((r) => setTimeout(() => r(null), Math.max(0, deadline - Date.now())))]);
      if (l === null) throw new Error(`${basename(peerPath)} said nothing in time`);
      seen.push(l);
      if (pred(l)) return l;
    }
  };
  const send = (obj) => child.stdin.write(JSON.stringify(obj) + '\n');
  return { child, next, send, exited, seen, until, log: () => Buffer.concat(logged).toString() };
}

/**
 * Closes the peer's stdin and waits up to `graceMs` for it to end, then kills
 * it. With `check`, a peer that had to be killed fails a check, and with
 * `exitZero` so does one that ended with another code. Answers the exit code,
 * or 'hung'.
 */
export async function endPeer(peer, { check, name, graceMs = 10000, exitZero = false } = {}) {
  if (!peer.child.stdin.writableEnded) peer.child.stdin.end();
  const code = await Promise.race([peer.exited, new Promise((r) => setTimeout(() => r('hung'), graceMs))]);
  if (code === 'hung') {
    peer.child.kill('SIGKILL');
    check?.(false, `${name} ended when its stdin closed`);
  } else if (exitZero) {
    check?.(code === 0, `${name} exited with ${code}`);
  }
  return code;
}

/**
 * The lossy UDP relay (platform/webrtc/testing/lossy_udp_relay.py) with
 * `args`: `next()` is its next line as JSON (the first names its two ends),
 * `say(cmd)` sends a command and answers its reply, `end()` closes its stdin
 * and answers its final counts.
 */
export function startRelay(relayPath, args) {
  const child = spawn('python3', [relayPath, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];
  lines.on('line', (l) => waiters.shift()?.(JSON.parse(l)));
  const next = () => new Promise((resolve) => waiters.push(resolve));
  return {
    child,
    next,
    say: (cmd) => (child.stdin.write(cmd + '\n'), next()),
    end: () => (child.stdin.end(), next()),
  };
}

/** Ends the relay and prints its final counts; with `logPath` writes them there too, beside its two `ends`. */
export async function endRelay(relay, { ends, logPath } = {}) {
  const counts = await relay.end();
  console.log(`relay: ${JSON.stringify(counts)}`);
  if (logPath) writeFileSync(logPath, JSON.stringify({ ...ends, ...counts }) + '\n');
  return counts;
}

/**
 * The arguments of a run through the lossy relay:
 *   <peer> <lossy_udp_relay.py> [--messages N] [--seed S] [--keylog FILE] [--relay-log FILE] [--relay-args "ARGS"]
 * `messages` is the count without --messages; the relay's impairments
 * without --relay-args: 5 % lost, 1 % duplicated, 2 ms delay with 4 ms
 * jitter, and everything cut for 1.5 s in every 6 s.
 */
export function relayRunArgs(argv, { messages }) {
  const [peerPath, relayPath, ...rest] = argv;
  const opt = (name, fallback) => {
    const i = rest.indexOf(name);
    return i >= 0 && i + 1 < rest.length ? rest[i + 1] : fallback;
  };
  return {
    peerPath,
    relayPath,
    count: Number(opt('--messages', messages)),
    seed: Number(opt('--seed', 1)),
    keylog: opt('--keylog', undefined),
    relayLog: opt('--relay-log', undefined),
    relayArgs: (opt('--relay-args', undefined) ?? '--loss 0.05 --duplicate 0.01 --delay 2 --jitter 4 --outage 6000:1500')
      .split(' ')
      .filter((x) => x),
  };
}

/**
 * The SDP with every section's candidate lines replaced by the one given (a relay's end), so that the whole
 * association of a composed host and its page crosses the relay.
 */
export function withCandidate(sdp, candidate) {
  const out = [];
  for (const l of sdp.split(/\r?\n/)) {
    if (!l || l.startsWith('a=candidate:') || l === 'a=end-of-candidates') continue;
    if (l.startsWith('m=') && out.some((o) => o.startsWith('m='))) out.push(`a=${candidate}`, 'a=end-of-candidates');
    out.push(l);
  }
  if (!out.some((l) => l.startsWith('m=application'))) throw new Error(`the SDP has no data-channel section: ${sdp}`);
  out.push(`a=${candidate}`, 'a=end-of-candidates');
  return out.join('\r\n') + '\r\n';
}

/** This machine's first IPv4 address that is not loopback (where a relay meets the host's candidates), or null. */
export function machineAddress() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

/** The one candidate the host is told for the page when the relay's end `address` ("host:port") stands for it. */
export function relayCandidate(address) {
  const at = address.lastIndexOf(':');
  return `candidate:1 1 udp 2130706431 ${address.slice(0, at)} ${address.slice(at + 1)} typ host`;
}

// In the page: window.pc's offer, set as its local description, once its ICE
// candidates are all gathered.
async function gatherOffer() {
  const pc = window.pc;
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) =>
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()),
    );
  }
  return pc.localDescription.sdp;
}

/** The page's whole offer: `setup(arg)` runs in the page first and leaves its RTCPeerConnection in window.pc. */
export async function pageOffer(tab, setup, arg) {
  await tab.evaluate(setup, arg);
  return tab.evaluate(gatherOffer);
}

/**
 * In the page: the answer applied; waits until every channel in
 * window.channels has opened or closed, or the limit. Answers each one's
 * state ('open', 'closed'; ['timeout'] at the limit) and the connection's.
 */
export async function answerOpensChannels({ sdp, limitMs }) {
  const pc = window.pc;
  await pc.setRemoteDescription({ type: 'answer', sdp });
  const opened = (dc) =>
    dc.readyState === 'open'
      ? Promise.resolve('open')
      : new Promise((resolve) => {
          dc.addEventListener('open', () => resolve('open'));
          dc.addEventListener('close', () => resolve('closed'));
        });
  const states = await Promise.race([
    Promise.all(Object.values(window.channels).map(opened)),
    new Promise((r) => setTimeout(() => r(['timeout']), limitMs)),
  ]);
  return { states, connection: pc.connectionState };
}

/** The parts of the page's offer the host needs. */
export function offerParts(sdp) {
  const lines = sdp.split(/\r?\n/);
  const value = (prefix) => {
    const l = lines.find((x) => x.startsWith(prefix));
    if (!l) throw new Error(`offer without ${prefix}`);
    return l.slice(prefix.length);
  };
  return {
    ufrag: value('a=ice-ufrag:'),
    pwd: value('a=ice-pwd:'),
    fingerprint: value('a=fingerprint:'),
    mid: value('a=mid:'),
    // The host's ICE is UDP only.
    candidates: lines.filter((l) => l.startsWith('a=candidate:') && / udp /i.test(l)).map((l) => l.slice(2)),
  };
}

/** The page's answer from the peer's: its ICE credentials, fingerprint, role and candidates. */
export function answerSdp(offer, answer, maxMessageSize) {
  return (
    [
      'v=0',
      'o=- 1 1 IN IP4 127.0.0.1',
      's=-',
      't=0 0',
      `a=group:BUNDLE ${offer.mid}`,
      'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
      'c=IN IP4 0.0.0.0',
      `a=mid:${offer.mid}`,
      `a=ice-ufrag:${answer.ufrag}`,
      `a=ice-pwd:${answer.pwd}`,
      `a=fingerprint:${answer.fingerprint}`,
      `a=setup:${answer.setup}`,
      'a=sctp-port:5000',
      `a=max-message-size:${maxMessageSize}`,
      ...answer.candidates.map((c) => `a=${c}`),
      'a=end-of-candidates',
    ].join('\r\n') + '\r\n'
  );
}

/**
 * The arguments of a run through the lossy relay (see relayRunArgs), checked:
 * without the peer or the relay, with fewer than `least` messages or a seed
 * that is not a whole number, prints `usage` and exits with 2.
 */
export function relayRun(argv, { messages, least, usage }) {
  const opts = relayRunArgs(argv, { messages });
  if (!opts.peerPath || !opts.relayPath || !(opts.count >= least) || !Number.isInteger(opts.seed)) {
    console.error(usage);
    process.exit(2);
  }
  return opts;
}

/**
 * The page's data channels against the host's peer through the lossy relay,
 * for `opts` (see relayRun) and the checks `run`: starts the relay with the
 * run's seed and impairments and prints its two ends; in headless Chromium
 * (see runInChromium) opens a tab, starts the peer, takes the page's offer
 * (`setup(arg)`, see pageOffer) and sends it to the peer with the members of
 * `more`: the page is known to the host only as the relay's B end, and the
 * host answers with the relay's A end as its candidate. Then
 * `body({ tab, peer, offer, ends })`. Whatever happened, the peer ends (one
 * that hangs fails a check), then Chromium, then the relay (see endRelay).
 */
export async function runThroughRelay(opts, run, { prefix, setup, arg, more, body }) {
  const relay = startRelay(opts.relayPath, ['--seed', String(opts.seed), ...opts.relayArgs]);
  const ends = await relay.next();
  console.log(`relay: ${JSON.stringify(ends)} ${opts.relayArgs.join(' ')} --seed ${opts.seed}`);
  let peer;
  await runInChromium(
    run,
    prefix,
    async (context) => {
      const tab = await openTab(context);
      peer = startPeer(opts.peerPath);
      const offer = offerParts(await pageOffer(tab, setup, arg));
      peer.send({
        ...offer,
        candidates: [relayCandidate(ends.b)],
        advertise: ends.a,
        ...(opts.keylog ? { keylog: opts.keylog } : {}),
        ...more,
      });
      await body({ tab, peer, offer, ends });
    },
    {
      beforeClose: async () => {
        if (peer) await endPeer(peer, { check: run.check, name: 'webrtc_test_peer' });
      },
      afterClose: async () => {
        await endRelay(relay, { ends, logPath: opts.relayLog });
      },
    },
  );
}

/** `sdp` without its ICE candidates (the peer then meets us only where our checks come from). */
export function withoutCandidates(sdp) {
  return sdp
    .split(/\r?\n/)
    .filter((l) => !l.startsWith('a=candidate:'))
    .join('\r\n');
}

/**
 * `sdp` (an answer) with its candidates replaced by one, `via` ("address:port",
 * a relay's end), in each section that had any; `host` is the candidate it
 * stood for: the first UDP host candidate on `address` (else the first UDP one).
 */
export function candidatesVia(sdp, via, address) {
  const lines = sdp.split(/\r?\n/);
  const udp = lines
    .filter((l) => l.startsWith('a=candidate:'))
    .map((l) => l.slice(2).split(' '))
    .filter((f) => f[2]?.toLowerCase() === 'udp');
  const chosen = udp.find((f) => f[4] === address && f[7] === 'host') ?? udp[0];
  if (!chosen) throw new Error(`the answer has no UDP candidate: ${sdp}`);
  const out = [];
  let replaced = false;
  for (const l of lines) {
    if (l.startsWith('m=')) replaced = false;
    if (!l.startsWith('a=candidate:')) out.push(l);
    else if (!replaced) {
      out.push(`a=${relayCandidate(via)}`);
      replaced = true;
    }
  }
  return { sdp: out.join('\r\n'), host: { address: chosen[4], port: Number(chosen[5]) } };
}
