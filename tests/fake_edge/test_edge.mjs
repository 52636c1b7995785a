// The test edge as a person or a test meets it: `tavric_fake_edge` as a
// process (`startEdge`: its commands one line each), and its web face for one
// host (`startEdgeFront`: the host's viewer page from the edge's origin, the
// page's sign-in calls, the issuer's sign-in page).
//
// Run as a program it is the whole test edge for one host on this machine:
//
//   node tests/fake_edge/test_edge.mjs <tavric_fake_edge> <folder> [--port <viewer port>]
//
// It starts the edge, serves the host policy naming its issuer, writes into
// <folder> the host's switches (`env`, NAME='value' lines to source), an
// osascript stand-in that answers the owner's consent dialog "Allow once"
// (`tools/usr/bin/osascript`, each dialog noted in `dialogs.log`), and follows
// the host's log (`host.log`, which `env` names): each time a host's
// remote-access node comes up it tells the edge where that node is, and once
// the host has joined the edge's roster it serves the viewer's page and
// prints "viewer <URL>" (also written to `viewer-url`). Ctrl-C ends it.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, openSync, readSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { createServer as netServer } from 'node:net';
import { join, resolve as resolvePath } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

/**
 * Whether a failed call's answer is the edge's trouble rather than the viewer's: no RPC status at all (the host not
 * reached), unavailable, aborted, deadline or internal, or the host refusing the edge itself.
 */
export function edgeSide(reply) {
  const m = /rpc error \[(\d+)\]: (.*)$/.exec(reply);
  if (!m) return true;
  const code = Number(m[1]);
  if ([4, 10, 13, 14].includes(code)) return true;
  return code === 16 && /not in admitted roster|From-anywhere access is off/.test(m[2]);
}

/** The client id the fake edge's host policy names, and its ID tokens' audience. */
export const CLIENT_ID = 'host-client';

/** How long the edge may take to answer one command. */
const ANSWER_MS = Number(process.env.TAVRIC_TEST_HUNG_MS ?? 120_000);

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
        const timer = setTimeout(() => rej(new Error(`no answer to "${command.split(' ')[0]}"`)), ANSWER_MS);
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
 * with "#id_token=…&state=…". `host` is read at each request: { nodeId, port }. Listens on 127.0.0.1:`port` (0: a
 * free one). Resolves with { origin, visits: { issuer, finish, again }, thumbprints, close() }; `thumbprints` holds
 * each key thumbprint a page began a sign-in for.
 */
export async function startEdgeFront(edge, host, { subject = 'viewer-1', port = 0 } = {}) {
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
  // What the edge tells the page of a failed call: the host's status, never a secret. A refusal of the page's sign-in
  // or grant is a 403 (the page signs in again); the host not taking the edge's call just now (the edge itself not in
  // its roster yet, as after an edge restart; from-anywhere access off; the host busy or away) is a 503, and the page
  // keeps its grant for the next try.
  const minted = (res, reply) => {
    if (reply.startsWith('minted ')) return json(res, 200, JSON.parse(reply.slice('minted '.length)));
    if (edgeSide(reply)) return json(res, 503, { error: 'The computer cannot be reached through the edge just now.' });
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
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, visits, thumbprints, close: () => new Promise((r) => server.close(r)) };
}

/** A port free for both TCP and UDP now, for the host to serve on. */
async function freePort() {
  const { createSocket } = await import('node:dgram');
  for (;;) {
    const tcp = netServer();
    await new Promise((r) => tcp.listen(0, '127.0.0.1', r));
    const { port } = tcp.address();
    const udp = createSocket('udp4');
    const bound = await new Promise((r) => {
      udp.once('error', () => r(false));
      udp.bind(port, '0.0.0.0', () => r(true));
    });
    udp.close();
    await new Promise((r) => tcp.close(r));
    if (bound) return port;
  }
}

/** Calls `onLine` with each line appended to `file` from now on (it is emptied first). */
function follow(file, onLine) {
  writeFileSync(file, '');
  let at = 0;
  let partial = '';
  const buffer = Buffer.alloc(1 << 16);
  const timer = setInterval(() => {
    const fd = openSync(file, 'r');
    try {
      for (let n; (n = readSync(fd, buffer, 0, buffer.length, at)) > 0; at += n) {
        partial += buffer.toString('utf8', 0, n);
      }
    } finally {
      closeSync(fd);
    }
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const line of lines) onLine(line);
  }, 200);
  return () => clearInterval(timer);
}

/** The value of `name="…"` in a host log line. */
const fieldOf = (line, name) => new RegExp(`${name}="([^"]*)"`).exec(line)?.[1];

const single = (text) => `'${String(text).replace(/'/g, `'\\''`)}'`;

async function main(argv) {
  const [edgePath, folderArg, ...rest] = argv;
  const portAt = rest.indexOf('--port');
  if (!edgePath || !folderArg || (portAt >= 0 && !/^\d+$/.test(rest[portAt + 1] ?? ''))) {
    console.error('usage: node tests/fake_edge/test_edge.mjs <tavric_fake_edge> <folder> [--port <viewer port>]');
    process.exit(2);
  }
  const folder = resolvePath(folderArg);
  const tools = join(folder, 'tools');
  mkdirSync(join(tools, 'usr', 'bin'), { recursive: true });
  const edge = await startEdge(resolvePath(edgePath));
  const policy = await edge.ask(`policy ${CLIENT_ID}`);
  if (policy !== 'ok') throw new Error(`the edge's policy: ${policy}`);
  // The owner's consent dialog: noted, then answered "Allow once".
  const dialogs = join(folder, 'dialogs.log');
  const osascript = join(tools, 'usr', 'bin', 'osascript');
  writeFileSync(osascript, `#!/bin/sh\necho "$*" | tr '\\n' ' ' >> ${single(dialogs)}\necho >> ${single(dialogs)}\necho once\n`);
  chmodSync(osascript, 0o755);
  const host = { nodeId: null, port: await freePort() };
  const hostLog = join(folder, 'host.log');
  const switches = {
    TAVRIC_VELID: '1',
    TAVRIC_EDGE_BOOTSTRAP_URL: edge.url,
    TAVRIC_TEST_EDGE_NODE: edge.node,
    TAVRIC_TEST_EDGE_CA_FILE: edge.ca,
    TAVRIC_TEST_OIDC_ORIGIN: new URL(edge.url).origin,
    TAVRIC_TEST_TOOL_ROOT: tools,
    TAVRIC_WEB_WT: String(host.port),
    TAVRIC_LOG_FILE: hostLog,
  };
  let front = null;
  let pending = Promise.resolve();
  const stopFollowing = follow(hostLog, (line) => {
    // One step at a time, in the log's order.
    pending = pending.then(async () => {
      if (/the remote-access node serves on loopback only/.test(line)) {
        host.nodeId = fieldOf(line, 'node_id');
        host.addr = fieldOf(line, 'addrs')?.split(',')[0];
        console.log(`host node ${host.nodeId} at ${host.addr}`);
      } else if (/edge roster synced edges=1/.test(line) && host.addr) {
        const known = await edge.ask(`host ${host.nodeId}@${host.addr}`);
        if (known !== 'ok') return console.error(`the edge could not learn the host's address: ${known}`);
        host.addr = null;
        front ??= await startEdgeFront(edge, host, { port: portAt >= 0 ? Number(rest[portAt + 1]) : 0 });
        writeFileSync(join(folder, 'viewer-url'), `${front.origin}/\n`);
        console.log(`viewer ${front.origin}/`);
      }
    });
  });
  writeFileSync(join(folder, 'env'), Object.entries(switches).map(([k, v]) => `${k}=${single(v)}\n`).join(''));
  console.log(`edge ${edge.url}`);
  console.log(`switches ${join(folder, 'env')}`);
  const stop = () => {
    stopFollowing();
    edge.stop();
    front?.close();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  edge.child.once('exit', () => process.exit(0));
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolvePath(process.argv[1])).href) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(String(e?.stack ?? e));
    process.exit(1);
  });
}
