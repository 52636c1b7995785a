// The data channels' speed run: a Chromium page sends 1 GiB (or the MiB
// given) in 16 KiB messages on one unordered channel over loopback, once to
// the host's peer connection (webrtc_test_peer, a "sink:" channel that
// counts and answers "done") and once to a second RTCPeerConnection of its
// own (Chromium at both ends). Prints both rates, their ratio, and the
// host's CPU seconds per GiB. A benchmark, not a test: run it by hand on a
// release build.
//
//   node webrtc_datachannel_speed.mjs build/release/platform/webrtc/webrtc_test_peer [MiB]
import { readFileSync } from 'node:fs';
import { answerSdp, launchChromium, offerParts, openTab, pageOffer, startPeer } from './webrtc_peer.mjs';

const peerPath = process.argv[2];
const MIB = Number(process.argv[3] ?? 1024);
if (!peerPath || !(MIB > 0)) {
  console.error('usage: node webrtc_datachannel_speed.mjs <webrtc_test_peer> [MiB]');
  process.exit(2);
}
const TOTAL = MIB * 1048576;
const MESSAGE = 16384;

// In the page: sends `total` bytes on `dc`, keeping Chromium's buffer
// between 1 and 4 MiB; resolves when `done` does.
function pumpSource() {
  return `
    window.pump = (dc, total, size, done) => new Promise((resolve) => {
      const chunk = new Uint8Array(size);
      let sent = 0;
      const started = performance.now();
      dc.bufferedAmountLowThreshold = 1 << 20;
      const pump = () => {
        while (sent < total && dc.bufferedAmount < (4 << 20)) {
          dc.send(chunk);
          sent += size;
        }
      };
      dc.addEventListener('bufferedamountlow', pump);
      pump();
      done.then(() => resolve(performance.now() - started));
    });`;
}

async function toHost(tab, peer) {
  const sdp = await pageOffer(
    tab,
    ({ total }) => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      window.dc = pc.createDataChannel(`sink:${total}`, { ordered: false });
    },
    { total: TOTAL },
  );
  const offer = offerParts(sdp);
  peer.send({ ...offer, channels: { open: [] } });
  let answer;
  do answer = await peer.next();
  while (!answer.ufrag && answer.state !== 'failed');
  if (!answer.ufrag) throw new Error(`no answer: ${JSON.stringify(answer)}`);
  const cpu = () => {
    const f = readFileSync(`/proc/${peer.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, in clock ticks of 1/100 s
  };
  await tab.evaluate(async ({ sdp }) => {
    await window.pc.setRemoteDescription({ type: 'answer', sdp });
    if (window.dc.readyState !== 'open') await new Promise((r) => window.dc.addEventListener('open', r));
  }, { sdp: answerSdp(offer, answer, 262144) });
  const before = cpu();
  const ms = await tab.evaluate(({ total, size }) => {
    const done = new Promise((r) => window.dc.addEventListener('message', (e) => typeof e.data === 'string' && r()));
    return window.pump(window.dc, total, size, done);
  }, { total: TOTAL, size: MESSAGE });
  return { ms, cpu: cpu() - before };
}

async function chromiumToChromium(tab) {
  return tab.evaluate(async ({ total, size }) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.addEventListener('icecandidate', (e) => e.candidate && b.addIceCandidate(e.candidate));
    b.addEventListener('icecandidate', (e) => e.candidate && a.addIceCandidate(e.candidate));
    const send = a.createDataChannel('speed', { ordered: false });
    const received = new Promise((resolve) =>
      b.addEventListener('datachannel', (e) => {
        let got = 0;
        e.channel.binaryType = 'arraybuffer';
        e.channel.addEventListener('message', (m) => {
          got += m.data.byteLength;
          if (got >= total) resolve();
        });
      }),
    );
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    if (send.readyState !== 'open') await new Promise((r) => send.addEventListener('open', r));
    const ms = await window.pump(send, total, size, received);
    a.close();
    b.close();
    return { ms };
  }, { total: TOTAL, size: MESSAGE });
}

let browser;
try {
  browser = await launchChromium('tavric-chromium-dc-speed-');
  const { context } = browser;
  const tab = await openTab(context);
  tab.on('close', () => console.log('tab closed'));
  context.on('close', () => console.log('context closed'));
  await tab.evaluate(pumpSource());
  const peer = startPeer(peerPath);
  const host = await toHost(tab, peer);
  peer.child.stdin.end();
  await tab.evaluate(() => window.pc.close());
  const c2c = await chromiumToChromium(tab);
  const rate = (ms) => MIB / (ms / 1000);
  const gib = MIB / 1024;
  console.log(`${MIB} MiB in ${MESSAGE}-byte messages, one unordered channel, loopback`);
  console.log(`  page -> host:     ${host.ms.toFixed(0)} ms, ${rate(host.ms).toFixed(1)} MiB/s, host CPU ${(host.cpu / gib).toFixed(2)} s per GiB`);
  console.log(`  page -> Chromium: ${c2c.ms.toFixed(0)} ms, ${rate(c2c.ms).toFixed(1)} MiB/s`);
  console.log(`  ratio host / Chromium: ${(c2c.ms / host.ms).toFixed(2)}x (goal >= 1.0x)`);
} catch (e) {
  console.log('FAIL: ' + (e?.stack ?? e));
  process.exitCode = 1;
} finally {
  await browser?.close();
}
