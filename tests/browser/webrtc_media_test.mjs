// Headless Chromium receiving the host's H.264 and AV1 RTP and Opus: the page
// offers to receive audio and video, the host's media peer answers with its
// engine and answer rules, and once ICE and DTLS are up sends an ffmpeg clip
// (x264 High, then libaom AV1) as RTP on its static video track and a 1 kHz
// sine as Opus on its sample track, while the page's SRTCP comes back
// through our intake to the RTCP observer,
// through the stages and SRTP. getStats must show frames decoded and audio
// samples received, no packet lost on loopback, and no NACK or PLI storm.
//
//   node webrtc_media_test.mjs <path to webrtc_media_peer>
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM_ARGS, checks, endPeer, launchChromium, openTab, pageOffer, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node webrtc_media_test.mjs <webrtc_media_peer>');
  process.exit(2);
}
const FPS = 30;
const SECONDS = 5;
const LIMIT_MS = 60000;

const run = checks({ passed: 'all passed', failed: (n) => `${n} failed` });
const { check } = run;

function makePeer() {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.tracks = 0;
  pc.addEventListener('track', (e) => {
    window.tracks++;
    // Audio is decoded as the output pulls it: play it.
    if (e.track.kind === 'audio') {
      const el = new Audio();
      el.srcObject = new MediaStream([e.track]);
      el.play().catch((err) => console.log('play: ' + err));
      window.player = el;
    }
  });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  pc.addTransceiver('video', { direction: 'recvonly' });
}

async function applyAnswer(sdp) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
}

async function inbound() {
  let out = null;
  let audio = null;
  const remote = {};
  (await window.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') out = s;
    if (s.type === 'inbound-rtp' && s.kind === 'audio') audio = s;
    if (s.type === 'remote-outbound-rtp') remote[s.kind] = s;
  });
  return { state: window.pc.connectionState, tracks: window.tracks, stats: out, audio, remote };
}

// One page and one host peer: the clip sent as `codec` ("h264" or "av1") with the sine beside it.
async function session(codec, clip) {
  console.log(`--- ${codec}`);
  const peer = startPeer(peerPath);
  const tab = await openTab(context);
  try {
    const offer = await pageOffer(tab, makePeer);
    // TAVRIC_TWCC_LOG=<prefix>: the peer logs what it stamped and the page's feedback to <prefix>.<codec>.
    const twcc_log = process.env.TAVRIC_TWCC_LOG ? `${process.env.TAVRIC_TWCC_LOG}.${codec}` : undefined;
    peer.send({ sdp: offer, [codec]: clip, fps: FPS, seconds: SECONDS, twcc_log });
    const answer = await peer.next();
    if (!answer.sdp) throw new Error('no answer: ' + JSON.stringify(answer));
    console.log('answer:\n' + answer.sdp.trim());
    check(/a=setup:active/.test(answer.sdp) && /a=group:BUNDLE 0 1/.test(answer.sdp), 'the answer bundles and sets up DTLS');
    await tab.evaluate(applyAnswer, answer.sdp);
    const within = (p, what) => Promise.race([p, new Promise((_, no) => setTimeout(() => no(new Error(what)), LIMIT_MS))]);
    const host = await within(peer.next(), 'no state');
    console.log('host: ' + JSON.stringify(host));
    check(host.state === 'connected', 'ICE and DTLS came up on the host');
    const sent = await within(peer.next(), 'no send report');
    console.log('sent: ' + JSON.stringify(sent));
    // What arrived is in the stats a moment after the last packet.
    let last = null;
    for (let i = 0; i < 20; i++) {
      last = await tab.evaluate(inbound);
      // Every packet sent counted on both tracks: the last audio packet can land after the last video frame.
      const v = last.stats;
      const au = last.audio;
      if (v && v.framesDecoded >= sent.sent_frames - 5 && v.packetsReceived >= sent.sent_packets &&
          au && au.packetsReceived >= sent.audio_packets) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    console.log('page: ' + JSON.stringify(last));
    const s = last.stats || {};
    check(last.tracks === 2, 'the page got an audio and a video track');
    const a = last.audio || {};
    check(a.packetsReceived === sent.audio_packets && sent.audio_packets >= 240,
      `every Opus packet received (${a.packetsReceived} of ${sent.audio_packets})`);
    check(a.totalSamplesReceived >= 48000 * (SECONDS - 1), `audio samples received (${a.totalSamplesReceived})`);
    check(a.packetsLost === 0, `no audio packet lost (${a.packetsLost})`);
    check(s.framesDecoded >= sent.sent_frames * 0.9, `${codec} frames decoded (${s.framesDecoded} of ${sent.sent_frames} sent)`);
    check(s.packetsLost === 0, `no packet lost on loopback (${s.packetsLost})`);
    check(s.packetsReceived === sent.sent_packets, `every packet received (${s.packetsReceived} of ${sent.sent_packets})`);
    check((s.nackCount || 0) === 0 && (s.pliCount || 0) <= 2, `no NACK or PLI storm (nack ${s.nackCount}, pli ${s.pliCount})`);
    // Our sender reports as Chromium read them.
    const ro = last.remote || {};
    check(ro.video && ro.video.reportsSent >= SECONDS - 1 && ro.video.packetsSent > 0 &&
      ro.audio && ro.audio.reportsSent >= SECONDS - 1,
      `our sender reports reached the page (video ${ro.video && ro.video.reportsSent}, audio ${ro.audio && ro.audio.reportsSent})`);
    // Chromium's RTCP through our SRTCP intake, as the observer saw it.
    const r = sent.rtcp;
    check(r.rr > 0 && r.twcc > 0 && r.refused === 0 && r.malformed === 0,
      `the page's receiver reports and transport-wide feedback decrypt and parse (${JSON.stringify(r)})`);
    check(typeof s.codecId === 'string' && s.codecId.includes(`_${sent.payload_type}_`),
      `decoded as the payload type the answer settled (${sent.payload_type}, ${s.codecId})`);
  } finally {
    await endPeer(peer);
    await tab.close().catch(() => {});
  }
}

const dir = mkdtempSync(join(tmpdir(), 'tavric-webrtc-media-'));
let browser;
let context;
try {
  const source = ['-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=320x240:rate=${FPS}`, '-t', '2'];
  const h264 = join(dir, 'clip.h264');
  // High profile, no B-frames, an AUD per access unit, a key frame a second.
  execFileSync('ffmpeg', [...source, '-c:v', 'libx264', '-profile:v', 'high', '-pix_fmt', 'yuv420p', '-bf', '0',
    '-g', `${FPS}`, '-x264-params', 'aud=1', '-f', 'h264', h264]);
  const av1 = join(dir, 'clip.obu');
  // Profile 0, real-time (no frames held back), a key frame a second.
  execFileSync('ffmpeg', [...source, '-c:v', 'libaom-av1', '-usage', 'realtime', '-cpu-used', '8', '-g', `${FPS}`,
    '-pix_fmt', 'yuv420p', '-f', 'obu', av1]);
  browser = await launchChromium(undefined, {
    args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'],
    profile: join(dir, 'profile'),
  });
  context = browser.context;
  await session('h264', h264);
  await session('av1', av1);
} catch (e) {
  run.fail(e);
} finally {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
}
run.exit();
