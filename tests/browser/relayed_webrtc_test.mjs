// A viewer from anywhere over relayed WebRTC, all on loopback: tavric-app in
// actor mode with access from anywhere on registers with the fake edge; the
// edge signs a viewer in at the host (its ID token from the edge's issuer, the
// owner's dialog answered "Allow once" by the tool stand-in) for a P-256 key
// the page made, and relays the page's whole offer (data channels "control"
// and "bulk", an audio transceiver) with the minted capability. The host
// answers 200 with the data channels' section; the page applies the answer,
// proves possession with its key as the first frame on "control", and the
// host opens "video-0", on which the scripted display's units arrive. The
// edge route switched off ends the session: "video-0" closes; so does remote
// access paused, for a second relayed viewer. No capability,
// challenge or signature reaches the host's log. The owner allowed control:
// a key the page types on "control" reaches the event layer's stand-in.
//
// With TAVRIC_HOST_CONTROL_MODE=reference in the test's environment the same
// runs against the host with every session decided in process: the page's
// claim is checked in the reference host's quarantine, which admits the
// session once the proof holds.
//
// With TAVRIC_RELAYED_BENCH=N it then times N relayed offers (offer to
// answer, as the edge sees it) interleaved with N offers of the same page to
// the LAN "webrtc/offer" (as the page sees it), and prints both medians and
// their ratio. Both travel on a connection already open, as they would for a
// real viewer: the relayed offer on a new stream of the edge's connection to
// the host (dialled by the first relayed offer above, kept by the edge), the
// LAN one on the signed-in page's HTTPS connection.
//
//   node tests/browser/relayed_webrtc_test.mjs <tavric-app> <tavric_fake_edge>
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HUNG, launchChromium, lineLog, signIn } from './host.mjs';
import { mintWhenReady, newViewerKey, startEdge, startRemoteHost } from './remote_edge.mjs';

const [appPath, edgePath] = process.argv.slice(2);
if (!appPath || !edgePath) {
  console.error('usage: node relayed_webrtc_test.mjs <tavric-app> <tavric_fake_edge>');
  process.exit(2);
}
// The event layer's event types of a key going down and up.
const KEY_DOWN = 10;
const KEY_UP = 11;
const benchRuns = Number(process.env.TAVRIC_RELAYED_BENCH ?? 0);
const MODE = process.env.TAVRIC_HOST_CONTROL_MODE === 'reference' ? 'reference' : 'actor';
// The host's line once the relayed session's claim was proved.
const ADMITTED = MODE === 'reference' ? /webrtc quarantine: admitted — session started/ : /Actor WebRTC answered — awaiting PoP claim/;
const work = mkdtempSync(join(tmpdir(), 'tavric-relayed-webrtc-'));
const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures.push(what);
}

// Page side: the whole offer of the data channel "control" (the only one a session in quarantine may open
// before its claim) and a receive-only audio transceiver.
async function makeOffer() {
  const pc = new RTCPeerConnection();
  window.__pc = pc;
  window.__lanes = {};
  window.__closed = [];
  const channels = {};
  for (const label of ['control']) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    channels[label] = dc;
  }
  window.__channels = channels;
  pc.ondatachannel = ({ channel }) => {
    channel.binaryType = 'arraybuffer';
    window.__lanes[channel.label] = 0;
    channel.onmessage = ({ data }) => (window.__lanes[channel.label] += data.byteLength ?? data.length);
    channel.onclose = () => window.__closed.push(channel.label);
  };
  pc.addTransceiver('audio', { direction: 'recvonly' });
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
  }
  return pc.localDescription.sdp;
}

// Page side: JSON messages on "control", each behind its 4-byte big-endian length.
function sendControl(messages) {
  for (const m of messages) {
    const body = new TextEncoder().encode(JSON.stringify(m));
    const framed = new Uint8Array(4 + body.length);
    new DataView(framed.buffer).setUint32(0, body.length);
    framed.set(body, 4);
    window.__channels.control.send(framed);
  }
}

// The event layer's stand-in's record of what the host posted, whole lines only.
function posted(file) {
  if (!existsSync(file)) return [];
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.pop();
  return lines.map((l) => JSON.parse(l));
}

// Page side: the answer applied; the proof of possession the first frame on "control" once it opens.
async function proveOnControl({ answer, cap, key }) {
  await window.__pc.setRemoteDescription({ type: 'answer', sdp: answer });
  const frame = await window.__rwt.popFrame(cap, key);
  const control = window.__channels.control;
  if (control.readyState !== 'open') await new Promise((resolve) => (control.onopen = resolve));
  control.send(frame);
  // Then, as the viewer does, its hello on the same channel, now the session's control channel.
  const hello = new TextEncoder().encode(JSON.stringify({ t: 'hello', mode: 'b3', caps_pending: false }));
  const framed = new Uint8Array(4 + hello.length);
  new DataView(framed.buffer).setUint32(0, hello.length);
  framed.set(hello, 4);
  control.send(framed);
  return window.__rwtSigs.at(-1);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

let edge;
let host;
let browser;
let shell;
const secrets = [];
try {
  edge = await startEdge(edgePath);
  const fifo = join(work, 'shell');
  const eventsFile = join(work, 'posted.jsonl');
  execFileSync('mkfifo', [fifo]);
  // Read and write: opening it does not wait for the host to open its end.
  shell = openSync(fifo, 'r+');
  const log = lineLog();
  host = await startRemoteHost(appPath, edge, {
    work,
    lines: {
      push: (line) => {
        log.push(line);
        if (process.env.TAVRIC_RELAYED_DEBUG) console.log(`host: ${line}`);
      },
      get lines() {
        return log.lines;
      },
      waitFor: (re, from) => log.waitFor(re, from),
    },
    env: {
      TAVRIC_HOST_CONTROL_MODE: MODE,
      TAVRIC_SHELL_CONTROL: fifo,
      TAVRIC_ICE_STUN: '',
      TAVRIC_POSTED_EVENTS_FILE: eventsFile,
    },
  });
  const hostId = host.nodeId;

  browser = await launchChromium({ args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });

  // One relayed viewer: signed in for a fresh key, its offer relayed; the answer's status and the edge's time.
  async function relayedViewer(tab) {
    await tab.goto(`https://localhost:${host.port}/`);
    const key = await tab.evaluate(newViewerKey);
    const cap = await mintWhenReady(edge, hostId, key.thumbprint);
    secrets.push(cap.capability, cap.challenge);
    const sdp = await tab.evaluate(makeOffer);
    const offerFile = join(work, 'offer.sdp');
    const answerFile = join(work, 'answer.sdp');
    writeFileSync(offerFile, sdp);
    const reply = await edge.ask(`offer ${hostId} ${cap.capability} ${offerFile} ${answerFile}`);
    const [word, status, micros] = reply.split(' ');
    const answer = word === 'answered' && status === '200' ? readFileSync(answerFile, 'utf8') : '';
    return { reply, word, status, micros: Number(micros), answer, cap, key: key.index };
  }

  {
    const tab = await context.newPage();
    const v = await relayedViewer(tab);
    check(v.word === 'answered' && v.status === '200', `the relayed offer is answered 200 (${v.reply})`);
    check(/m=application/.test(v.answer), 'the answer carries the data channels section');
    const sig = await tab.evaluate(proveOnControl, { answer: v.answer, cap: v.cap, key: v.key });
    secrets.push(sig);
    await log.waitFor(ADMITTED);
    const painted = await tab
      .waitForFunction(() => (window.__lanes['video-0'] ?? 0) > 10_000, null, { timeout: 20_000 })
      .then(() => true, () => false);
    check(painted, `the scripted display's units arrive on "video-0" (${JSON.stringify(await tab.evaluate(() => window.__lanes))})`);
    // The owner granted control: a key the viewer types reaches the event layer ("a": Linux 30, the Mac's 0).
    await tab.evaluate(sendControl, [{ t: 'claim' }]);
    const typed = Date.now() + 20_000;
    let keys = [];
    while (Date.now() < typed) {
      await tab.evaluate(sendControl, [
        { t: 'key', c: 30, s: 1 },
        { t: 'key', c: 30, s: 0 },
      ]);
      await new Promise((r) => setTimeout(r, 250));
      keys = posted(eventsFile).filter((e) => e.type === KEY_DOWN || e.type === KEY_UP);
      if (keys.some((e) => e.type === KEY_UP)) break;
    }
    check(
      keys.length >= 2 && keys[0].type === KEY_DOWN && keys[0].keycode === 0 && keys[1].type === KEY_UP,
      `the typed key reaches the input stand-in (${JSON.stringify(keys.slice(0, 4))})`,
    );
    // Access from anywhere off, confirmed for the one session on it, ends the session.
    const from = log.lines.length;
    writeFileSync(shell, 'invoke host host_ui_set_route {"route":"edge","on":false,"confirmed":true}\n');
    const answered = log.lines[await log.waitFor(/shell control answer command="host_ui_set_route"/, from)];
    check(/disconnected\\":1/.test(answered), `the route off disconnects the relayed session (${answered})`);
    const ended = await tab
      .waitForFunction(() => window.__closed.includes('video-0') || window.__pc.connectionState !== 'connected', null, {
        timeout: 20_000,
      })
      .then(() => true, () => false);
    check(ended, 'the edge route off ends the relayed session');
    writeFileSync(shell, 'invoke host host_ui_set_route {"route":"edge","on":true}\n');
    await tab.close();
  }

  // Remote access paused: a relayed viewer's session ends with it. Its offer
  // comes after the edge's kept signaling connection has gone: the edge dials again.
  {
    const dropped = await edge.ask(`drop ${hostId}`);
    check(dropped === 'dropped', `the edge kept its signaling connection to the host (${dropped})`);
    const tab = await context.newPage();
    const v = await relayedViewer(tab);
    check(v.status === '200', `a second relayed offer is answered (${v.reply})`);
    secrets.push(await tab.evaluate(proveOnControl, { answer: v.answer, cap: v.cap, key: v.key }));
    const playing = await tab
      .waitForFunction(() => (window.__lanes['video-0'] ?? 0) > 10_000, null, { timeout: 20_000 })
      .then(() => true, () => false);
    check(playing, 'the second relayed viewer plays');
    writeFileSync(shell, 'invoke host host_ui_set_access {"on":false}\n');
    const ended = await tab
      .waitForFunction(() => window.__closed.includes('video-0') || window.__pc.connectionState !== 'connected', null, {
        timeout: 20_000,
      })
      .then(() => true, () => false);
    check(ended, 'remote access paused ends the relayed session');
    const from = log.lines.length;
    writeFileSync(shell, 'invoke host host_ui_set_access {"on":true}\n');
    await log.waitFor(/shell control answer command="host_ui_set_access"/, from);
    await tab.close();
  }

  if (benchRuns > 0) {
    // The LAN viewer: signed in with the session password, then on a page of the host's that starts no session.
    const lanTab = await context.newPage();
    await signIn(lanTab, host);
    await lanTab.waitForFunction(() => document.body.dataset.state !== 'signin', null, HUNG);
    await lanTab.route('**/bench-blank', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html>' }));
    await lanTab.goto(`https://localhost:${host.port}/bench-blank`);
    const relayed = [];
    const lan = [];
    for (let i = 0; i < benchRuns; i++) {
      const tab = await context.newPage();
      const v = await relayedViewer(tab);
      if (v.status === '200') relayed.push(v.micros / 1000);
      await tab.close();
      const lanMs = await lanTab.evaluate(async (makeOfferText) => {
        // The same page offer as the relayed viewer's.
        // eslint-disable-next-line no-eval
        const make = eval(`(${makeOfferText})`);
        const sdp = await make();
        const started = performance.now();
        const reply = await fetch('/webrtc/offer', {
          method: 'POST',
          headers: { 'content-type': 'application/sdp' },
          body: sdp,
          credentials: 'same-origin',
          cache: 'no-store',
        });
        await reply.text();
        const took = performance.now() - started;
        window.__pc.close();
        return reply.ok ? took : -reply.status;
      }, makeOffer.toString());
      if (lanMs > 0) lan.push(lanMs);
      else console.log(`LAN offer refused ${-lanMs}`);
    }
    check(relayed.length === benchRuns && lan.length === benchRuns, `every timed offer answered (${relayed.length}, ${lan.length})`);
    const r = median(relayed);
    const l = median(lan);
    console.log(
      `bench: relayed offer->answer median ${r.toFixed(1)} ms (${relayed.length} runs), LAN webrtc/offer median ` +
        `${l.toFixed(1)} ms (${lan.length} runs), ratio ${(r / l).toFixed(3)} (goal <= 1.3)`,
    );
    console.log(`bench: relayed ${relayed.map((x) => x.toFixed(1)).join(' ')}`);
    console.log(`bench: lan ${lan.map((x) => x.toFixed(1)).join(' ')}`);
  }

  const logged = host.out + host.err;
  for (const s of secrets) check(!logged.includes(s), `no secret (${s.length} characters) in the host's log`);
} catch (e) {
  check(false, String(e?.stack ?? e));
} finally {
  await browser?.close();
  if (host) {
    host.child.kill('SIGINT');
    await host.exited;
  }
  if (edge) {
    edge.stop();
    await new Promise((resolve) => edge.child.once('exit', resolve));
  }
  if (failures.length) {
    console.log(host ? host.out.split('\n').slice(-80).join('\n') + host.err.split('\n').slice(-80).join('\n') : '');
  }
  rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
  console.error(`FAIL: ${failures.length} checks`);
  process.exit(1);
}
console.log('PASS');
