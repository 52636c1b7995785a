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
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { HUNG, startHost } from './host.mjs';

/** The client id the fake edge's host policy names, and its ID tokens' audience. */
export const CLIENT_ID = 'host-client';

/**
 * Starts `tavric_fake_edge`; resolves once it is ready with { child, url, ca, node, ask(line),
 * mint(host, thumbprint, { link }), stderr }. `ask` sends one command and resolves with its one-line answer.
 */
export function startEdge(edgePath) {
  const child = spawn(edgePath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const edge = { child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (edge.stderr += d));
  const answers = [];
  const waiting = [];
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (!edge.ready) {
        const [key, value] = [line.slice(0, line.indexOf(' ')), line.slice(line.indexOf(' ') + 1)];
        if (key === 'bootstrap_url') edge.url = value;
        if (key === 'ca_file') edge.ca = value;
        if (key === 'edge') edge.node = value;
        if (line === 'ready') {
          edge.ready = true;
          resolve(edge);
        }
        return;
      }
      const w = waiting.shift();
      if (w) w(line);
      else answers.push(line);
    });
    child.once('exit', (code) => reject(new Error(`tavric_fake_edge exited with ${code}: ${edge.stderr}`)));
    edge.ask = (command) =>
      new Promise((res, rej) => {
        const timer = setTimeout(() => rej(new Error(`no answer to "${command.split(' ')[0]}"`)), HUNG.timeout);
        const got = (line) => {
          clearTimeout(timer);
          res(line);
        };
        if (answers.length) got(answers.shift());
        else waiting.push(got);
        child.stdin.write(command + '\n');
      });
    // A viewer's sign-in through the host's TavricConnect: the capability, or throws with the status.
    // With `link` the edge asks the host to offer its owner to link this computer to the account.
    edge.mint = async (hostId, thumbprint, { link = false } = {}) => {
      const reply = await edge.ask(`mint ${hostId} ${thumbprint} ${CLIENT_ID}${link ? ' link' : ''}`);
      if (!reply.startsWith('minted ')) throw new Error(`the edge's sign-in failed: ${reply}`);
      return JSON.parse(reply.slice('minted '.length));
    };
    edge.stop = () => child.stdin.end();
  });
}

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
 * node and the roster is synced, with the host of startHost and its `nodeId`.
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
 * closedMs } (ms since the connection was made; `first`: the host's first bytes on the control channel).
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
  await Promise.race([Promise.all([first, closed]), new Promise((res) => setTimeout(res, waitMs))]);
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

/** A GET of the host's own page or asset (its certificate is its own): { status, headers, body }. */
function hostGet(port, path) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: '127.0.0.1', port, path, method: 'GET', rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

/**
 * The edge's web face for one host, as a remote viewer meets it: the host's viewer page served from the edge's own
 * origin (its configuration saying "isEdge"), the host's assets passed through, the page's sign-in calls (JSON POSTs
 * "connect/begin", "connect/finish", "connect/again") run over the fake edge's TavricConnect steps for the page's
 * session (a cookie), and the velid issuer's sign-in page, which signs `subject` in at once and sends the browser back
 * with "#id_token=…&state=…". Resolves with { origin, visits: { issuer, finish, again }, thumbprints, close() };
 * `thumbprints` holds each key thumbprint a page began a sign-in for.
 */
export async function startEdgeFront(edge, host, { subject = 'viewer-1' } = {}) {
  const sessions = new Map(); // cookie -> { txn, nonce }
  const visits = { issuer: 0, finish: 0, again: 0 };
  const thumbprints = [];
  let origin = '';
  const json = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store', ...headers });
    res.end(JSON.stringify(body));
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let text = '';
      req.setEncoding('utf8');
      req.on('data', (d) => (text += d));
      req.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch {
          resolve(null);
        }
      });
    });
  const cookieOf = (req) => /(?:^|;\s*)edge_session=([0-9a-f]{32})/.exec(req.headers.cookie ?? '')?.[1] ?? null;
  // What the edge tells the page of a failed call: the host's status, never a secret.
  const minted = (res, reply) => {
    if (reply.startsWith('minted ')) return json(res, 200, JSON.parse(reply.slice('minted '.length)));
    json(res, 403, { error: reply.replace(/^failed /, '') });
  };
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, origin);
      if (req.method === 'POST' && url.pathname === '/connect/begin') {
        const body = await readBody(req);
        if (typeof body?.thumbprint !== 'string' || !/^[A-Za-z0-9_-]{1,512}$/.test(body.thumbprint)) return json(res, 400, { error: 'thumbprint' });
        thumbprints.push(body.thumbprint);
        const session = cookieOf(req) ?? randomBytes(16).toString('hex');
        const reply = await edge.ask(`start ${host.nodeId} edge-${session} ${body.thumbprint}`);
        if (!reply.startsWith('begun ')) return json(res, 403, { error: reply.replace(/^failed /, '') });
        const [, txn, nonce] = reply.split(' ');
        sessions.set(session, { txn, nonce });
        const authorize = new URL('/issuer/authorize', origin);
        for (const [k, v] of Object.entries({ client_id: CLIENT_ID, response_type: 'id_token', redirect_uri: `${origin}/`, nonce, state: txn })) {
          authorize.searchParams.set(k, v);
        }
        return json(res, 200, { txn, authorize: authorize.href }, { 'set-cookie': `edge_session=${session}; Path=/; HttpOnly; SameSite=Lax` });
      }
      if (req.method === 'GET' && url.pathname === '/issuer/authorize') {
        visits.issuer++;
        const nonce = url.searchParams.get('nonce') ?? '';
        const state = url.searchParams.get('state') ?? '';
        const back = url.searchParams.get('redirect_uri') ?? '';
        if (!/^pk1\.\d+\.[0-9a-f]{64}$/.test(nonce) || !/^[0-9a-f]{32}$/.test(state) || !back.startsWith(`${origin}/`)) {
          res.writeHead(400);
          return res.end();
        }
        const token = (await edge.ask(`token ${nonce} ${subject} ${CLIENT_ID}`)).slice('token '.length);
        res.writeHead(302, { location: `${back}#id_token=${token}&state=${state}`, 'cache-control': 'no-store' });
        return res.end();
      }
      if (req.method === 'POST' && url.pathname === '/connect/finish') {
        visits.finish++;
        const body = await readBody(req);
        const session = cookieOf(req);
        const held = session && sessions.get(session);
        if (!held || body?.txn !== held.txn || typeof body.id_token !== 'string' || !/^[\w.-]+$/.test(body.id_token)) {
          return json(res, 403, { error: 'no sign-in of this session' });
        }
        return minted(res, await edge.ask(`finish ${host.nodeId} edge-${session} ${held.txn} ${subject} ${body.id_token}`));
      }
      if (req.method === 'POST' && url.pathname === '/connect/again') {
        visits.again++;
        const body = await readBody(req);
        const session = cookieOf(req);
        if (!session || typeof body?.grant_id !== 'string' || !/^[0-9a-f]{32}$/.test(body.grant_id)) {
          return json(res, 403, { error: 'no sign-in of this session' });
        }
        return minted(res, await edge.ask(`again ${host.nodeId} edge-${session} ${body.grant_id} ${subject}`));
      }
      if (req.method === 'POST' && url.pathname === '/logout') return json(res, 200, {});
      if (req.method !== 'GET') {
        res.writeHead(405);
        return res.end();
      }
      // The host's page and assets, passed through; the page learns it is the edge's.
      const got = await hostGet(host.port, url.pathname);
      const headers = {};
      for (const k of ['content-type', 'cache-control', 'x-content-type-options', 'content-security-policy']) {
        if (got.headers[k]) headers[k] = got.headers[k];
      }
      let body = got.body;
      if (url.pathname === '/') {
        const text = body.toString('utf8');
        const m = /(<script type="application\/json" id="tavric-config">)(.*?)(<\/script>)/s.exec(text);
        if (!m) throw new Error('the host page has no configuration');
        const config = JSON.parse(m[2]);
        config.isEdge = true;
        config.authHost = '';
        const safe = JSON.stringify(config).replace(/</g, '\\u003c');
        body = Buffer.from(text.slice(0, m.index) + m[1] + safe + m[3] + text.slice(m.index + m[0].length));
        // The page reaches the host's "rwt" straight: any of the capability's candidates, on the host's port.
        headers['content-security-policy'] = String(headers['content-security-policy']).replace(
          "connect-src 'self'",
          `connect-src 'self' https://*:${config.wtPort}`,
        );
      }
      res.writeHead(got.status, headers);
      res.end(body);
    } catch (e) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, visits, thumbprints, close: () => new Promise((r) => server.close(r)) };
}
