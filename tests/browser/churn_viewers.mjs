// What the churn test drives besides the viewer pages: a UDP relay that can
// drop every packet between a page and the host, and the test's own viewers
// (page init scripts) that hold each phase of a WebTransport or WebRTC session
// until the test ends it.
import dgram from 'node:dgram';
/**
 * A UDP relay between the page and the host that can drop every packet: the
 * page's connection then sees nothing more of the host, and the host nothing
 * of the page, until the QUIC idle timeout (or ICE consent). It listens on
 * `address` and forwards to `hostAddress`:`hostPort` (which a WebRTC relay
 * learns from the host's answer: `relay.target(address, port)`).
 */
export async function startRelay(hostPort, { address = '127.0.0.1', hostAddress = '127.0.0.1' } = {}) {
  const front = dgram.createSocket('udp4');
  const peers = new Map();
  const relay = { dropping: false, port: 0, address, hostAddress, hostPort, relayed: 0 };
  relay.target = (to, port) => Object.assign(relay, { hostAddress: to, hostPort: port });
  front.on('message', (msg, from) => {
    if (relay.dropping || !relay.hostPort) return;
    const key = `${from.address}:${from.port}`;
    let back = peers.get(key);
    if (!back) {
      back = dgram.createSocket('udp4');
      back.on('message', (reply) => {
        if (!relay.dropping) front.send(reply, from.port, from.address);
      });
      back.on('error', () => undefined);
      peers.set(key, back);
    }
    relay.relayed++;
    back.send(msg, relay.hostPort, relay.hostAddress);
  });
  front.on('error', () => undefined);
  await new Promise((resolve) => front.bind(0, address, resolve));
  relay.port = front.address().port;
  relay.close = () => {
    for (const s of peers.values()) s.close();
    front.close();
  };
  return relay;
}

/**
 * A viewer of the test's own in a page of the host's origin (signed in, the
 * viewer page itself idle at its sign-in form): it opens "wt" where it is told,
 * holds the control stream, answers the liveness lease and reads every stream
 * to its end, so each phase of a session can be ended at will.
 */
export function installTestViewer() {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const frame = (msg) => {
    const body = enc.encode(JSON.stringify(msg));
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  const config = JSON.parse(document.getElementById('tavric-config').textContent);
  const hash = new Uint8Array(config.certHash.match(/../g).map((h) => parseInt(h, 16)));
  window.TestViewer = class {
    constructor(port, resume) {
      this.port = port;
      this.resume = resume;
      this.bytes = 0;
      this.streams = 0;
      this.controlFrames = 0;
      this.ended = null;
    }
    async open() {
      const res = await fetch(`wt-ticket?resume=${this.resume}`, { credentials: 'same-origin', cache: 'no-store' });
      const { ticket } = await res.json();
      this.wt = new WebTransport(`https://127.0.0.1:${this.port}/wt?ticket=${ticket}`, {
        serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
      });
      this.wt.closed.then(
        () => (this.ended = 'closed'),
        (e) => (this.ended = `lost: ${e.message}`),
      );
      await this.wt.ready;
    }
    async control() {
      const bidi = await this.wt.createBidirectionalStream();
      this.writer = bidi.writable.getWriter();
      this.send({ t: 'hello', mode: 'b3', caps_pending: true });
      this.send({ t: 'caps', av1: false, hevc: false, max_streams: 1, multistream: false });
      this.send({ t: 'stream_sub', op: 'workspace-1', sids: [0] });
      this.keepAlive = setInterval(() => this.send({ t: 'ka' }), 1000);
      void this.readControl(bidi.readable);
      void this.readStreams();
    }
    send(msg) {
      this.writer?.write(frame(msg)).catch(() => undefined);
    }
    async readControl(readable) {
      const reader = readable.getReader();
      let buf = new Uint8Array(0);
      let binding = null;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          const joined = new Uint8Array(buf.length + value.length);
          joined.set(buf);
          joined.set(value, buf.length);
          buf = joined;
          while (buf.length >= 4) {
            const n = new DataView(buf.buffer, buf.byteOffset).getUint32(0);
            if (buf.length < 4 + n) break;
            const msg = JSON.parse(dec.decode(buf.subarray(4, 4 + n)));
            buf = buf.slice(4 + n);
            this.controlFrames++;
            if (msg.t === 'control_cap') {
              binding = msg.binding;
              this.send({ t: 'control_ready', version: 1, binding });
            } else if (msg.t === 'control_challenge' && msg.binding === binding) {
              this.send({ t: 'control_pong', binding, id: msg.id });
            }
          }
        }
      } catch {
        // the session ended
      }
    }
    async readStreams() {
      const streams = this.wt.incomingUnidirectionalStreams.getReader();
      try {
        for (;;) {
          const { value, done } = await streams.read();
          if (done) return;
          this.streams++;
          void (async () => {
            const r = value.getReader();
            try {
              for (;;) {
                const { value: chunk, done: end } = await r.read();
                if (end) return;
                this.bytes += chunk.length;
              }
            } catch {
              // reset by the host
            }
          })();
        }
      } catch {
        // the session ended
      }
    }
    close() {
      clearInterval(this.keepAlive);
      try {
        this.wt.close({ closeCode: 0, reason: 'test viewer closed' });
      } catch {
        // already closed
      }
    }
  };
}

/**
 * The test's own WebRTC viewer, in a signed-in page of the host's origin: the
 * three channels the host takes ("control", "bulk", "feedback") and a
 * receive-only audio transceiver, as the "webrtc" page makes them; the offer
 * made, posted and answered in steps (the test may rewrite either SDP on the
 * way); then "control" held (hello, caps, stream_sub, the liveness lease
 * answered) and every lane the host opens read.
 */
export function installTestRtcViewer() {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const frame = (msg) => {
    const body = enc.encode(JSON.stringify(msg));
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  window.TestRtcViewer = class {
    constructor() {
      this.bytes = 0;
      this.lanes = 0;
      this.controlFrames = 0;
      this.ended = null;
    }
    /** The offer, once ICE has gathered. */
    async offer() {
      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      this.channel = pc.createDataChannel('control', { ordered: true });
      this.channel.binaryType = 'arraybuffer';
      pc.createDataChannel('bulk', { ordered: true });
      pc.createDataChannel('feedback', { ordered: false, maxRetransmits: 0 });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.ondatachannel = (e) => {
        this.lanes++;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => (this.bytes += m.data.byteLength ?? 0);
      };
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.ended ??= pc.connectionState;
      };
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== 'complete') {
        await new Promise((resolve) => {
          const t = setTimeout(resolve, 5000);
          pc.addEventListener('icegatheringstatechange', () => {
            if (pc.iceGatheringState !== 'complete') return;
            clearTimeout(t);
            resolve();
          });
        });
      }
      return pc.localDescription.sdp;
    }
    /** Posts `sdp` to "webrtc/offer": the status and the body (the answer). */
    async post(sdp) {
      const res = await fetch('webrtc/offer', {
        method: 'POST',
        headers: { 'content-type': 'application/sdp' },
        body: sdp,
        credentials: 'same-origin',
        cache: 'no-store',
      });
      return { status: res.status, body: await res.text() };
    }
    async answer(sdp) {
      await this.pc.setRemoteDescription({ type: 'answer', sdp });
    }
    /** Resolves once "control" has opened (true), or the connection ended or `limitMs` passed (false). */
    opened(limitMs) {
      const ch = this.channel;
      if (ch.readyState === 'open') return Promise.resolve(true);
      return new Promise((resolve) => {
        const t = setTimeout(() => resolve(false), limitMs);
        const settle = (ok) => {
          clearTimeout(t);
          resolve(ok);
        };
        ch.addEventListener('open', () => settle(true));
        ch.addEventListener('close', () => settle(false));
      });
    }
    /** The session's first messages on "control"; then the keep-alive and the liveness lease. */
    control() {
      let buf = new Uint8Array(0);
      let binding = null;
      this.channel.onmessage = (m) => {
        const joined = new Uint8Array(buf.length + m.data.byteLength);
        joined.set(buf);
        joined.set(new Uint8Array(m.data), buf.length);
        buf = joined;
        while (buf.length >= 4) {
          const n = new DataView(buf.buffer, buf.byteOffset).getUint32(0);
          if (buf.length < 4 + n) break;
          const msg = JSON.parse(dec.decode(buf.subarray(4, 4 + n)));
          buf = buf.slice(4 + n);
          this.controlFrames++;
          if (msg.t === 'control_cap') {
            binding = msg.binding;
            this.send({ t: 'control_ready', version: 1, binding });
          } else if (msg.t === 'control_challenge' && msg.binding === binding) {
            this.send({ t: 'control_pong', binding, id: msg.id });
          }
        }
      };
      this.send({ t: 'hello', mode: 'b3', caps_pending: true });
      this.send({ t: 'caps', av1: false, hevc: false, max_streams: 1, multistream: false, dc_chunk_repair_v2: true });
      this.send({ t: 'stream_sub', op: 'workspace-1', sids: [0] });
      this.keepAlive = setInterval(() => this.send({ t: 'ka' }), 1000);
    }
    send(msg) {
      try {
        if (this.channel?.readyState === 'open') this.channel.send(frame(msg));
      } catch {
        // closing
      }
    }
    close() {
      clearInterval(this.keepAlive);
      this.pc?.close();
    }
  };
}

/**
 * Marks the session opened when the "webrtc" page makes its peer connection
 * (`instrument` marks a WebTransport's), and keeps its connections in `__pcs`.
 */
export function instrumentRtc() {
  const Real = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = class extends Real {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
      window.__marks.opened ??= performance.now();
    }
  };
}
