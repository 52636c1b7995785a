// The host's WebRTC test peer (webrtc_test_peer) as the browser tests drive
// it: one JSON object a line each way; and the SDP the tests carry between it
// and the page.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

/** Starts the peer at `peerPath`; `next()` is its next line as JSON, `send(obj)` writes one. */
export function startPeer(peerPath) {
  const child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiters = [];
  lines.on('line', (line) => (waiters.length ? waiters.shift()(line) : queue.push(line)));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const next = () =>
    queue.length
      ? Promise.resolve(queue.shift())
      : Promise.race([
          new Promise((resolve) => waiters.push(resolve)),
          exited.then((code) => Promise.reject(new Error(`webrtc_test_peer exited with ${code}`))),
        ]);
  return {
    child,
    next: async () => JSON.parse(await next()),
    send: (obj) => child.stdin.write(JSON.stringify(obj) + '\n'),
    exited,
  };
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
