// What the remote-viewer tests and the connect bench share: the fake edge as
// a process (its capability minted over TavricConnect on the host's loopback
// node), tavric-app started against it with remote access on, and the page's
// side of "rwt": a WebCrypto P-256 key, its proof-of-possession frame, and a
// WebTransport class that opens "rwt?cap=…" in place of the page's "wt".
//
//   const edge = await startEdge(edgePath);
//   const host = await startRemoteHost(appPath, edge, { work, lines });
//   const key = await tab.evaluate(newViewerKey);                     // { index, thumbprint }
//   const cap = await edge.mint(host.nodeId, key.thumbprint);        // what the edge hands the page
//   await tab.evaluate(rwtConnect, { cap, key: key.index });
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CLIENT_ID, startEdge, startEdgeFront } from '../fake_edge/test_edge.mjs';
import { HUNG, startHost } from './host.mjs';

// The fake edge's process and its web face live beside it, where a person runs them too.
export { CLIENT_ID, startEdge, startEdgeFront };

/** The value of `name="…"` in a host log line. */
export function field(line, name) {
  const m = new RegExp(`${name}="([^"]*)"`).exec(line);
  if (!m) throw new Error(`no ${name} in: ${line}`);
  return m[1];
}

/**
 * tavric-app with remote access on against `edge`, its owner answering every consent dialog "Allow once" (a stand-in
 * osascript under `work`); `lines` (a lineLog) sees every line. With `shellConsent` there is no osascript, as on
 * Linux: the desktop shell asks the owner, and the test answers there. Resolves once the edge reaches the host's
 * node and the roster is synced, with the host of startHost, its `nodeId` and `nodeAddr`.
 */
export async function startRemoteHost(appPath, edge, { work, lines, env = {}, release, shellConsent = false }) {
  const tools = join(work, 'tools');
  mkdirSync(join(tools, 'usr', 'bin'), { recursive: true });
  // Every dialog the owner is shown is noted in `dialogs` (its script on one line), then answered.
  const dialogs = join(work, 'dialogs.log');
  if (!shellConsent) {
    writeFileSync(join(tools, 'usr', 'bin', 'osascript'), `#!/bin/sh\necho "$*" | tr '\\n' ' ' >> '${dialogs}'\necho >> '${dialogs}'\necho once\n`);
    chmodSync(join(tools, 'usr', 'bin', 'osascript'), 0o755);
  }
  const policy = await edge.ask(`policy ${CLIENT_ID}`);
  if (policy !== 'ok') throw new Error(`the edge's policy: ${policy}`);
  const host = await startHost(appPath, {
    work,
    release,
    settings: { page_port: 0 },
    env: {
      TAVRIC_VELID: '1',
      TAVRIC_EDGE_BOOTSTRAP_URL: edge.url,
      TAVRIC_TEST_EDGE_NODE: edge.node,
      TAVRIC_TEST_EDGE_CA_FILE: edge.ca,
      TAVRIC_TEST_OIDC_ORIGIN: new URL(edge.url).origin,
      TAVRIC_TEST_TOOL_ROOT: tools,
      ...env,
    },
    onLine: (line) => lines.push(line),
  });
  const at = await lines.waitFor(/the remote-access node serves on loopback only/);
  host.nodeId = field(lines.lines[at], 'node_id');
  host.dialogs = dialogs;
  const addr = field(lines.lines[at], 'addrs').split(',')[0];
  host.nodeAddr = addr;
  await lines.waitFor(/edge roster synced edges=1/);
  const known = await edge.ask(`host ${host.nodeId}@${addr}`);
  if (known !== 'ok') throw new Error(`the edge could not learn the host's address: ${known}`);
  return host;
}

/**
 * Mints a capability for the page's key `key`, retrying while the host's sign-in is not ready yet (its policy or
 * signing keys still on their way). Answers the capability.
 */
export async function mintWhenReady(edge, hostId, thumbprint, options = {}) {
  const end = Date.now() + HUNG.timeout;
  for (;;) {
    try {
      return await edge.mint(hostId, thumbprint, options);
    } catch (e) {
      if (Date.now() > end || !/\[14\]|\[9\]|policy|provider/.test(e.message)) throw e;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

/** Page: a fresh P-256 key in `window.__viewerKeys`; answers its index and its JWK thumbprint. */
export async function newViewerKey() {
  const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  const jwk = await crypto.subtle.exportKey('jwk', pair.publicKey);
  const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const canonical = `{"crv":"P-256","kty":"EC","x":"${jwk.x}","y":"${jwk.y}"}`;
  const thumbprint = b64(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(canonical)));
  window.__viewerKeys ??= [];
  window.__viewerKeys.push({ key: pair.privateKey, jwk });
  // The helpers the other page functions use.
  window.__rwt ??= {
    b64,
    hex: (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16))),
    // The proof: a 4-byte big-endian length, then {"jwk":{x,y},"sig"} with the raw r‖s over the transcript.
    async popFrame(cap, index, { forge = false } = {}) {
      const { key: k, jwk: pub } = window.__viewerKeys[index];
      const enc = new TextEncoder();
      const parts = [];
      const u32 = (n) => {
        const b = new Uint8Array(4);
        new DataView(b.buffer).setUint32(0, n);
        return b;
      };
      const part = (text) => {
        const bytes = enc.encode(text);
        parts.push(u32(bytes.length), bytes);
      };
      part('tavric-connect-pop-v1');
      part(cap.capability);
      const challenge = window.__rwt.hex(cap.challenge);
      parts.push(u32(challenge.length), challenge);
      part(cap.host_node_id);
      const attempt = new Uint8Array(8);
      new DataView(attempt.buffer).setBigUint64(0, BigInt(cap.attempt_id));
      parts.push(attempt);
      const transcript = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
      let at = 0;
      for (const p of parts) {
        transcript.set(p, at);
        at += p.length;
      }
      const sig = new Uint8Array(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, k, transcript));
      if (forge) sig[10] ^= 0x40;
      // Kept for the tests' check that no log holds one.
      (window.__rwtSigs ??= []).push(window.__rwt.b64(sig));
      const body = enc.encode(JSON.stringify({ jwk: { x: pub.x, y: pub.y }, sig: window.__rwt.b64(sig) }));
      const frame = new Uint8Array(4 + body.length);
      new DataView(frame.buffer).setUint32(0, body.length);
      frame.set(body, 4);
      return frame;
    },
    // "rwt" on the port of the capability's first candidate, over loopback, pinned to its certificate hash.
    url(cap, query) {
      const port = cap.wt_candidates[0].slice(cap.wt_candidates[0].lastIndexOf(':') + 1);
      return `https://localhost:${port}/rwt${query}`;
    },
    options(cap) {
      return { serverCertificateHashes: [{ algorithm: 'sha-256', value: window.__rwt.hex(cap.wt_cert_sha256) }] };
    },
  };
  return { index: window.__viewerKeys.length - 1, thumbprint };
}

/**
 * Page: one raw "rwt" connection with the capability `cap` and the key `key`. `query` replaces "?cap=…" when given;
 * `proof` is 'good', 'forged' or 'none' (nothing is sent on the first stream). With a good proof the page then says
 * hello on the same stream, which is the session's control channel. Answers { ready, readyMs, firstMs, closed,
 * closedMs } (ms since the connection was made; `first`: the host's first bytes on the control channel) once the
 * host's first bytes have come (the page then closes the connection), or the connection has closed without them, or
 * `waitMs` has passed.
 */
export async function rwtConnect({ cap, key, query, proof = 'good', waitMs = 15000 }) {
  const r = window.__rwt;
  const frame = proof === 'none' ? null : await r.popFrame(cap, key, { forge: proof === 'forged' });
  const t0 = performance.now();
  const wt = new WebTransport(r.url(cap, query ?? `?cap=${cap.capability}`), r.options(cap));
  const out = { ready: false };
  const closed = wt.closed.then(
    (info) => ({ code: info.closeCode, reason: info.reason }),
    (e) => ({ error: String(e) }),
  );
  closed.then((c) => {
    out.closed = c;
    out.closedMs = performance.now() - t0;
  });
  try {
    await wt.ready;
  } catch (e) {
    out.error = String(e);
    await closed;
    return out;
  }
  out.ready = true;
  out.readyMs = performance.now() - t0;
  const control = await wt.createBidirectionalStream();
  const writer = control.writable.getWriter();
  if (frame) {
    await writer.write(frame);
    if (proof === 'good') {
      const hello = new TextEncoder().encode(JSON.stringify({ t: 'hello', mode: 'b3', caps_pending: false }));
      const framed = new Uint8Array(4 + hello.length);
      new DataView(framed.buffer).setUint32(0, hello.length);
      framed.set(hello, 4);
      await writer.write(framed);
    }
  }
  const reader = control.readable.getReader();
  const first = reader.read().then(
    ({ done }) => {
      if (!done) out.firstMs = performance.now() - t0;
    },
    () => undefined,
  );
  // Done once the host's first bytes come, or else once the connection has closed, within `waitMs`.
  const answered = first.then(() => (out.firstMs === undefined ? closed : undefined));
  await Promise.race([answered, new Promise((res) => setTimeout(res, waitMs))]);
  if (out.firstMs !== undefined) wt.close({ closeCode: 0, reason: 'bye' });
  await Promise.race([closed, new Promise((res) => setTimeout(res, 2000))]);
  return out;
}

/**
 * Page init script: the viewer page's "wt" connections go to "rwt" with the capability in `window.__rwtCap`
 * (`window.__rwtKey` the key's index) and the proof written first on the page's first stream, which then goes on
 * as the page's control channel. Installed after the picture probe, whose WebTransport it extends.
 */
export function rwtInViewer() {
  const Base = window.WebTransport;
  window.__rwtOpened = 0;
  window.WebTransport = class extends Base {
    constructor(url, options) {
      const cap = window.__rwtCap;
      const remote = cap && String(url).includes('/wt?');
      super(remote ? window.__rwt.url(cap, `?cap=${cap.capability}`) : url, remote ? window.__rwt.options(cap) : options);
      this.__proof = remote ? window.__rwt.popFrame(cap, window.__rwtKey) : null;
      if (remote) window.__rwtOpened++;
    }
    async createBidirectionalStream(...args) {
      const stream = await super.createBidirectionalStream(...args);
      const proof = this.__proof;
      this.__proof = null;
      if (proof) {
        const w = stream.writable.getWriter();
        await w.write(await proof);
        w.releaseLock();
      }
      return stream;
    }
  };
}
