// The source-offer route as the browser tests reach it: source_route_peer
// serves "POST /webrtc/sources" on loopback HTTPS, as the relayed handler
// would, with a self-signed certificate it prints on its first line.
//
//   const { peer, route } = await startRoute(peerPath, { sources: 33 });
//   const r = await offerTo(route, { header: subjectHeader('alice'), body: sdp });  // { status, type, body }
//   const token = await signIn(route, { subject: 'alice', nonce: challenge });    // the issuer's ID token
import { Agent, request as httpsRequest } from 'node:https';
import { startPeer } from './webrtc_peer.mjs';

// The relayed header's form of a subject: base64url without padding.
export const subjectHeader = (subject) => Buffer.from(subject, 'utf8').toString('base64url');

/**
 * source_route_peer with `sources` catalog entries: the peer and its route
 * ({ port, certificate, agent }); with `keepLog`, `peer.log()` is its log.
 */
export async function startRoute(peerPath, { sources = 33, limitMs = 30000, keepAlive = false, keepLog = false } = {}) {
  const peer = startPeer(peerPath, { limitMs, keepLog });
  peer.send({ sources });
  const route = await peer.next();
  route.limitMs = limitMs;
  // With keepAlive, every offer goes over one connection (one TLS handshake).
  route.agent = keepAlive ? new Agent({ keepAlive: true, maxSockets: 1, ca: route.certificate }) : false;
  return { peer, route };
}

function post(route, path, { headers, body }) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port: route.port, path, method: 'POST', headers };
    const req = httpsRequest({ ...options, ca: route.certificate, agent: route.agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks).toString() }),
      );
    });
    req.on('error', reject);
    req.setTimeout(route.limitMs, () => req.destroy(new Error(`${path} did not answer`)));
    req.end(body);
  });
}

/** POST /webrtc/sources with the subject header `header` (none when undefined): { status, type, body }. */
export function offerTo(route, { header, body }) {
  const headers = { 'content-type': 'application/sdp' };
  if (header !== undefined) headers['x-tavric-source-subject'] = header;
  return post(route, '/webrtc/sources', { headers, body });
}

/**
 * The page's sign-in at the loopback issuer: its RS256 ID token for `subject`
 * with `nonce`, expiring `expiresIn` seconds from now (300 unless given).
 */
export async function signIn(route, { subject, nonce, expiresIn }) {
  const body = JSON.stringify({ subject, nonce, ...(expiresIn === undefined ? {} : { expires_in: expiresIn }) });
  const r = await post(route, '/testing/sign-in', { headers: { 'content-type': 'application/json' }, body });
  if (r.status !== 200) throw new Error(`sign-in refused: ${r.status} ${r.body}`);
  return r.body;
}
