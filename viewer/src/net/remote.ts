// A remote viewer's way in: the page the edge serves signs the person in at
// the edge's OpenID issuer and gets a connect capability for its own key,
// then opens "rwt?cap=…" straight to the host and proves that it holds the
// key with the first bytes on the control stream.
//
// The edge's sign-in calls (same origin as the page, or the configuration's
// sign-in host), each a JSON POST:
//   connect/begin  {"thumbprint"}         -> {"txn", "authorize"}   the issuer's address to go to
//   connect/finish {"txn", "id_token"}    -> a capability           the host's owner is asked
//   connect/again  {"grant_id"}           -> a capability           from the standing grant, no owner
// The issuer sends the person back to the page with "#id_token=…&state=<txn>".

import type { FetchLike } from './api.js';

/** What the edge hands the page for one connection (the host's connect capability). */
export interface RemoteCapability {
  capability: string;
  challenge: string;
  hostNodeId: string;
  attemptId: bigint;
  candidates: string[];
  certHash: string;
  grantId: string;
}

export interface PublicJwk {
  x: string;
  y: string;
}

const HEX64 = /^[0-9a-f]{64}$/;

/** The edge's capability record as the page takes it; null when any part is missing or malformed. */
export function parseCapability(v: unknown): RemoteCapability | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const candidates = Array.isArray(o.wt_candidates) ? o.wt_candidates.filter((c): c is string => typeof c === 'string') : [];
  const attempt = o.attempt_id;
  if (
    typeof o.capability !== 'string' ||
    !HEX64.test(o.capability) ||
    typeof o.challenge !== 'string' ||
    !/^([0-9a-f]{2}){1,256}$/.test(o.challenge) ||
    typeof o.host_node_id !== 'string' ||
    o.host_node_id === '' ||
    typeof attempt !== 'number' ||
    !Number.isSafeInteger(attempt) ||
    attempt < 0 ||
    typeof o.wt_cert_sha256 !== 'string' ||
    !HEX64.test(o.wt_cert_sha256) ||
    typeof o.grant_id !== 'string' ||
    !/^[0-9a-f]{32}$/.test(o.grant_id) ||
    candidates.length === 0 ||
    candidates.length !== (o.wt_candidates as unknown[]).length
  ) {
    return null;
  }
  return {
    capability: o.capability,
    challenge: o.challenge,
    hostNodeId: o.host_node_id,
    attemptId: BigInt(attempt),
    candidates: candidates.filter(validCandidate),
    certHash: o.wt_cert_sha256,
    grantId: o.grant_id,
  };
}

/** "host:port" (an IPv6 host in brackets or bare), a port of 1 to 65535. */
function validCandidate(c: string): boolean {
  const at = c.lastIndexOf(':');
  if (at <= 0) return false;
  const port = Number(c.slice(at + 1));
  return /^[0-9]{1,5}$/.test(c.slice(at + 1)) && port >= 1 && port <= 65535 && /^[0-9A-Za-z.:[\]-]+$/.test(c.slice(0, at));
}

/** "https://<candidate>/rwt?cap=<capability>"; an IPv6 address gets its brackets. */
export function rwtUrl(candidate: string, capability: string): string {
  const at = candidate.lastIndexOf(':');
  let host = candidate.slice(0, at);
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  return `https://${host}:${candidate.slice(at + 1)}/rwt?cap=${capability}`;
}

export function b64url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function hexBytes(hex: string): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** The JWK thumbprint (RFC 7638) of a P-256 public key: SHA-256 of its canonical members, base64url. */
export async function jwkThumbprint(jwk: PublicJwk, digest = (b: Uint8Array<ArrayBuffer>) => crypto.subtle.digest('SHA-256', b)): Promise<string> {
  const canonical = `{"crv":"P-256","kty":"EC","x":"${jwk.x}","y":"${jwk.y}"}`;
  return b64url(new Uint8Array(await digest(new TextEncoder().encode(canonical))));
}

/**
 * What the key signs: "tavric-connect-pop-v1", the capability, the challenge's bytes and the host's node id, each
 * after its u32 big-endian length, then the attempt id as a u64 big-endian.
 */
export function popTranscript(cap: RemoteCapability): Uint8Array<ArrayBuffer> {
  const enc = new TextEncoder();
  const parts: Uint8Array[] = [];
  const withLength = (bytes: Uint8Array) => {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, bytes.length);
    parts.push(len, bytes);
  };
  withLength(enc.encode('tavric-connect-pop-v1'));
  withLength(enc.encode(cap.capability));
  withLength(hexBytes(cap.challenge));
  withLength(enc.encode(cap.hostNodeId));
  const attempt = new Uint8Array(8);
  new DataView(attempt.buffer).setBigUint64(0, cap.attemptId);
  parts.push(attempt);
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** The proof frame: u32 big-endian length, then {"jwk":{x,y},"sig"} with the raw r‖s signature in base64url. */
export function popFrame(jwk: PublicJwk, signature: Uint8Array): Uint8Array<ArrayBuffer> {
  const body = new TextEncoder().encode(JSON.stringify({ jwk: { x: jwk.x, y: jwk.y }, sig: b64url(signature) }));
  const frame = new Uint8Array(4 + body.length);
  new DataView(frame.buffer).setUint32(0, body.length);
  frame.set(body, 4);
  return frame;
}

/** The issuer's answer in the page's fragment; null when the fragment is not one. */
export function signInReturn(hash: string): { idToken: string; state: string } | { error: string; state: string } | null {
  if (!hash.startsWith('#')) return null;
  const p = new URLSearchParams(hash.slice(1));
  const state = p.get('state') ?? '';
  if (!/^[0-9a-f]{32}$/.test(state)) return null;
  const error = p.get('error');
  if (error !== null) return { error, state };
  const idToken = p.get('id_token') ?? '';
  if (!/^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$/.test(idToken) || idToken.length > 16384) return null;
  return { idToken, state };
}

export type EdgeFailure = 'refused' | 'network' | 'unexpected';
export type EdgeResult<T> = { ok: true; value: T } | { ok: false; kind: EdgeFailure; message: string };

async function post(fetchFn: FetchLike, base: string, path: string, body: unknown): Promise<{ status: number; json: unknown } | null> {
  try {
    const res = await fetchFn(`${base}${path}`, {
      method: 'POST',
      credentials: 'include',
      cache: 'no-store',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    let json: unknown = null;
    try {
      json = await res.json();
    } catch {
      json = null;
    }
    return { status: res.status, json };
  } catch {
    return null;
  }
}

function failure<T>(r: { status: number; json: unknown } | null): EdgeResult<T> {
  if (!r) return { ok: false, kind: 'network', message: 'The sign-in service cannot be reached.' };
  const said = (r.json as { error?: unknown } | null)?.error;
  const message = typeof said === 'string' && said.length <= 300 ? said : `The sign-in service answered ${r.status}.`;
  // 401, 403 and 404: the sign-in or the grant is no longer good; the person signs in again.
  if (r.status === 401 || r.status === 403 || r.status === 404) return { ok: false, kind: 'refused', message };
  return { ok: false, kind: 'unexpected', message };
}

/** The base of the edge's sign-in calls: the configuration's sign-in host, else the page's own origin. */
export function signInBase(authHost: string): string {
  if (authHost === '') return '';
  return /^https?:\/\//.test(authHost) ? authHost.replace(/\/+$/, '') + '/' : `https://${authHost.replace(/\/+$/, '')}/`;
}

export async function beginSignIn(fetchFn: FetchLike, base: string, thumbprint: string): Promise<EdgeResult<{ txn: string; authorize: string }>> {
  const r = await post(fetchFn, base, 'connect/begin', { thumbprint });
  const o = r?.json as { txn?: unknown; authorize?: unknown } | null;
  if (r?.status === 200 && typeof o?.txn === 'string' && /^[0-9a-f]{32}$/.test(o.txn) && typeof o.authorize === 'string') {
    let url: URL;
    try {
      url = new URL(o.authorize);
    } catch {
      return { ok: false, kind: 'unexpected', message: 'The sign-in service named no issuer.' };
    }
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return { ok: false, kind: 'unexpected', message: 'The sign-in service named no issuer.' };
    return { ok: true, value: { txn: o.txn, authorize: url.href } };
  }
  return failure(r);
}

async function capabilityCall(fetchFn: FetchLike, base: string, path: string, body: unknown): Promise<EdgeResult<RemoteCapability>> {
  const r = await post(fetchFn, base, path, body);
  if (r?.status === 200) {
    const cap = parseCapability(r.json);
    if (cap && cap.candidates.length > 0) return { ok: true, value: cap };
    return { ok: false, kind: 'unexpected', message: 'The sign-in service sent an unreadable capability.' };
  }
  return failure(r);
}

export function finishSignIn(fetchFn: FetchLike, base: string, txn: string, idToken: string): Promise<EdgeResult<RemoteCapability>> {
  return capabilityCall(fetchFn, base, 'connect/finish', { txn, id_token: idToken });
}

export function connectAgain(fetchFn: FetchLike, base: string, grantId: string): Promise<EdgeResult<RemoteCapability>> {
  return capabilityCall(fetchFn, base, 'connect/again', { grant_id: grantId });
}
