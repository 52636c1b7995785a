// A stand-in for the host's web server, for the page tests: it serves the
// built viewer (pages rendered with a configuration block as the host renders
// them, hashed assets with their brotli forms, icons, manifest) under the
// host's security headers, and fakes the sign-in routes with a scripted
// account: password "correct horse", five wrong attempts block for 899 s.
//
//   const host = await startFakeHost(dist);  // host.url, host.requests, host.tamper = 'viewer-wt'
//
// With `host.edge` set the pages are the edge's ("isEdge"): the edge's
// "connect/again" answers each standing grant with a new capability for
// `host.edge.candidate`, noted in `host.capabilities`.
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';

export const PASSWORD = 'correct horse';
export const CSP =
  "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
export const VERSION = 'v0.2.4732<&>';

const ACCOUNT = { user: 'ana', fullName: 'Ana Example', os: 'mac', host: 'studio', ecoDefault: false };

// The host's script-safe JSON: "<", U+2028 and U+2029 escaped so the block cannot end early.
function scriptSafe(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

export async function startFakeHost(dist) {
  const manifest = JSON.parse(readFileSync(join(dist, 'assets.json'), 'utf8'));
  const assetConfig = JSON.parse(readFileSync(join(dist, 'asset-config.json'), 'utf8'));
  const assets = new Map(manifest.assets.map((a) => [a.name, a]));
  const pages = new Map();
  for (const p of manifest.pages) for (const r of p.routes) pages.set(r, p.file);

  const state = {
    url: '',
    requests: [],
    tamper: null,
    failures: 0,
    sessions: new Set(),
    resumeTokens: [],
    encodings: new Map(),
    /** The WebRTC offers posted: content type, size and query. */
    offers: [],
    /** Answers an offer's SDP with { status, body } (the WebRTC test's host double); unset: 500. */
    offer: null,
    /** The edge's pages and sign-in: { candidate: "host:port" }; unset: the host's own pages. */
    edge: null,
    /** The capabilities "connect/again" handed out, in order. */
    capabilities: [],
  };

  const render = (file, port) => {
    const config = {
      assets: assetConfig,
      authHost: '',
      certHash: 'ab'.repeat(32),
      host: 'macos',
      isEdge: state.edge !== null,
      sessionLayout: '',
      sessionVariant: '',
      touchPassthrough: '',
      velidKey: '',
      version: VERSION,
      wtPort: String(port),
    };
    const block = `<script type="application/json" id="tavric-config">${scriptSafe(config)}</script>`;
    return readFileSync(join(dist, file), 'utf8').replaceAll('<!--__TAVRIC_CONFIG__-->', block).replaceAll('__VERSION__', escapeHtml(VERSION));
  };

  const cookieOf = (req) => /(?:^|;\s*)tavric_session=([0-9a-f]{64})/.exec(req.headers.cookie ?? '')?.[1] ?? '';
  const json = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store', ...headers });
    res.end(JSON.stringify(body));
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const path = url.pathname;
    state.requests.push({ method: req.method, path, query: url.search });
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      const body = raw.toString('utf8');
      const port = server.address().port;
      if (req.method === 'GET' && pages.has(path)) {
        res.writeHead(200, {
          'content-type': 'text/html; charset=utf-8',
          'cache-control': 'no-cache',
          'content-security-policy': CSP,
          'x-content-type-options': 'nosniff',
          'referrer-policy': 'no-referrer',
        });
        res.end(render(pages.get(path), port));
        return;
      }
      if (req.method === 'GET' && path.startsWith('/v/')) {
        const a = assets.get(path.slice(3));
        if (!a) {
          res.writeHead(404, { 'cache-control': 'no-store' });
          res.end();
          return;
        }
        let bytes = readFileSync(join(dist, a.file));
        const headers = {
          'content-type': a.contentType,
          'cache-control': 'public, max-age=31536000, immutable',
          'x-content-type-options': 'nosniff',
          vary: 'Accept-Encoding',
        };
        if (state.tamper && a.stem === state.tamper) {
          bytes = Buffer.concat([bytes, Buffer.from('\n/* changed */\n')]);
        } else if (a.brotli && /\bbr\b/.test(req.headers['accept-encoding'] ?? '')) {
          bytes = readFileSync(join(dist, a.brotli));
          headers['content-encoding'] = 'br';
        }
        state.encodings.set(a.name, headers['content-encoding'] ?? 'identity');
        res.writeHead(200, headers);
        res.end(bytes);
        return;
      }
      const icon = manifest.icons.find((i) => i.route === path);
      if (req.method === 'GET' && icon) {
        res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'public, max-age=86400' });
        res.end(readFileSync(join(dist, icon.file)));
        return;
      }
      if (req.method === 'GET' && path === '/manifest.webmanifest') {
        res.writeHead(200, { 'content-type': 'application/manifest+json', 'cache-control': 'no-store' });
        res.end(JSON.stringify({ name: 'Tavric — studio', short_name: 'Tavric', start_url: '/', display: 'standalone', icons: [] }));
        return;
      }
      if (req.method === 'POST' && path === '/auth') {
        let password = '';
        try {
          const parsed = JSON.parse(body);
          if (typeof parsed.password === 'string') password = parsed.password;
        } catch {
          // an empty password, as the host does
        }
        if (state.failures >= 5) return json(res, 429, { error: 'blocked', retryAfter: 899 });
        if (password !== PASSWORD) {
          state.failures++;
          if (state.failures >= 5) return json(res, 429, { error: 'blocked', retryAfter: 899 });
          return json(res, 401, { error: 'bad_password', attemptsLeft: 5 - state.failures });
        }
        const token = randomBytes(32).toString('hex');
        state.sessions.add(token);
        return json(res, 200, ACCOUNT, {
          'set-cookie': `tavric_session=${token}; HttpOnly; Secure; SameSite=Strict; Max-Age=43200; Path=/`,
        });
      }
      if (req.method === 'GET' && path === '/session-info') {
        if (state.sessions.has(cookieOf(req))) return json(res, 200, { ...ACCOUNT, authed: true });
        return json(res, 200, { user: null, fullName: null, os: 'mac', authed: false });
      }
      if (req.method === 'GET' && path === '/wt-ticket') {
        if (!state.sessions.has(cookieOf(req))) return json(res, 401, { error: 'auth' });
        state.resumeTokens.push(url.searchParams.get('resume'));
        return json(res, 200, { ticket: randomBytes(32).toString('hex') });
      }
      if (req.method === 'POST' && path === '/webrtc/offer') {
        // As the host answers: the cookie first, then the body's size, then one complete answer.
        state.offers.push({ type: req.headers['content-type'] ?? '', bytes: raw.length, query: url.search });
        const text = (status, t, type = 'text/plain; charset=utf-8') => {
          res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
          res.end(t);
        };
        if (!state.sessions.has(cookieOf(req))) return text(401, 'auth required');
        if (raw.length > 262144) return text(413, 'body too large');
        if (!state.offer) return text(500, 'no WebRTC negotiation in this fake host');
        Promise.resolve(state.offer(body)).then(
          (a) => text(a.status ?? 200, a.body, (a.status ?? 200) === 200 ? 'application/sdp' : undefined),
          (e) => text(500, String(e?.message ?? e)),
        );
        return;
      }
      if (req.method === 'POST' && path === '/connect/again' && state.edge) {
        let grant = '';
        try {
          grant = String(JSON.parse(body).grant_id ?? '');
        } catch {
          // no grant: refused below
        }
        if (!/^[0-9a-f]{32}$/.test(grant)) return json(res, 404, { error: 'no such grant' });
        const capability = randomBytes(32).toString('hex');
        state.capabilities.push(capability);
        return json(res, 200, {
          capability,
          challenge: randomBytes(32).toString('hex'),
          host_node_id: 'node-fake',
          attempt_id: state.capabilities.length,
          wt_candidates: [state.edge.candidate],
          wt_cert_sha256: 'cd'.repeat(32),
          grant_id: grant,
        });
      }
      if (req.method === 'POST' && path === '/logout') {
        state.sessions.delete(cookieOf(req));
        return json(res, 200, {}, { 'set-cookie': 'tavric_session=; HttpOnly; Secure; SameSite=Strict; Max-Age=0; Path=/' });
      }
      res.writeHead(404, { 'cache-control': 'no-store' });
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `http://localhost:${server.address().port}`;
  state.close = () => new Promise((resolve) => server.close(resolve));
  state.reset = () => {
    state.requests = [];
    state.tamper = null;
    state.failures = 0;
    state.sessions.clear();
    state.resumeTokens = [];
    state.encodings.clear();
    state.offers = [];
    state.offer = null;
    state.edge = null;
    state.capabilities = [];
  };
  return state;
}

/**
 * Where a page test keeps the screenshots a person looks at afterwards: TAVRIC_SCREENSHOTS, else
 * screenshots/<name> beside the unit-tests folder the test was given. `shoot(tab, what)` saves one; a screenshot
 * that cannot be taken is said and does not fail the test.
 *
 *   const shoot = screenshots('uplink', harnessDir);
 *   await shoot(tab, 'no-camcaps');
 */
export function screenshots(name, harnessDir) {
  const folder = process.env.TAVRIC_SCREENSHOTS ?? join(dirname(resolve(harnessDir)), 'screenshots', name);
  mkdirSync(folder, { recursive: true });
  return (tab, what) => tab.screenshot({ path: join(folder, `${what}.png`) }).catch((e) => console.log(`no screenshot ${what}: ${e.message}`));
}
