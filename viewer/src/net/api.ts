// The host's sign-in routes as the page uses them: "auth" (password, sets
// the session cookie), "session-info", "wt-ticket" (a one-shot ticket for the
// WebTransport session, bound to the page's resume token) and "logout".
// Every answer becomes a value the page can show; nothing here throws.
//
//   const r = await signIn(fetch, 'secret');
//   if (!r.ok) show(signInMessage(r));

export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface Account {
  user: string;
  fullName: string;
  host: string;
  ecoDefault: boolean;
}

export type SignInResult =
  | { ok: true; account: Account }
  | { ok: false; kind: 'bad_password'; attemptsLeft: number }
  | { ok: false; kind: 'blocked'; retryAfter: number }
  | { ok: false; kind: 'paused' | 'too_large' | 'internal' | 'network' | 'unexpected' };

async function readJson(res: Response): Promise<Record<string, unknown> | null> {
  try {
    const v: unknown = await res.json();
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function account(o: Record<string, unknown>): Account | null {
  if (typeof o.user !== 'string') return null;
  return {
    user: o.user,
    fullName: typeof o.fullName === 'string' && o.fullName !== '' ? o.fullName : o.user,
    host: typeof o.host === 'string' ? o.host : '',
    ecoDefault: o.ecoDefault === true,
  };
}

const count = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);

export async function signIn(fetchFn: FetchLike, password: string): Promise<SignInResult> {
  let res: Response;
  try {
    res = await fetchFn('auth', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ password }),
      credentials: 'same-origin',
    });
  } catch {
    return { ok: false, kind: 'network' };
  }
  if (res.status === 413) return { ok: false, kind: 'too_large' };
  const body = await readJson(res);
  if (res.status === 200 && body) {
    const a = account(body);
    return a ? { ok: true, account: a } : { ok: false, kind: 'unexpected' };
  }
  if (res.status === 401 && body?.error === 'bad_password') {
    const left = count(body.attemptsLeft);
    if (left !== null) return { ok: false, kind: 'bad_password', attemptsLeft: left };
  }
  if (res.status === 429 && body?.error === 'blocked') {
    const s = count(body.retryAfter);
    if (s !== null) return { ok: false, kind: 'blocked', retryAfter: s };
  }
  if (res.status === 503 && body?.error === 'paused') return { ok: false, kind: 'paused' };
  if (res.status === 500) return { ok: false, kind: 'internal' };
  return { ok: false, kind: 'unexpected' };
}

/** What the page says while the Mac's owner has paused remote access. */
export const PAUSED_MESSAGE = 'Remote access to this Mac is paused. Try again once its owner resumes it.';

/** "14 min 59 s", "1 h 5 min", "45 s". */
export function formatWait(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return m > 0 ? `${h} h ${m} min` : `${h} h`;
  if (m > 0) return r > 0 ? `${m} min ${r} s` : `${m} min`;
  return `${r} s`;
}

/** The sentence the sign-in form shows for a refused sign-in. */
export function signInMessage(r: Exclude<SignInResult, { ok: true }>): string {
  switch (r.kind) {
    case 'bad_password':
      if (r.attemptsLeft === 0) return 'Wrong password. Sign-in from this device is now paused for a while.';
      return `Wrong password. ${r.attemptsLeft} ${r.attemptsLeft === 1 ? 'attempt' : 'attempts'} left before sign-in is paused.`;
    case 'blocked':
      return `Too many wrong passwords. Try again in ${formatWait(r.retryAfter)}.`;
    case 'paused':
      return PAUSED_MESSAGE;
    case 'too_large':
      return 'That password is too long for the host to check.';
    case 'internal':
      return 'The password was right, but the host could not start a session. Try again.';
    case 'network':
      return 'The host cannot be reached. Check the connection and try again.';
    case 'unexpected':
      return 'The host gave an answer this page does not understand. Reload the page and try again.';
  }
}

export type SessionInfo = { authed: true; account: Account } | { authed: false } | { error: 'network' | 'unexpected' };

export async function sessionInfo(fetchFn: FetchLike): Promise<SessionInfo> {
  let res: Response;
  try {
    res = await fetchFn('session-info', { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    return { error: 'network' };
  }
  const body = await readJson(res);
  if (res.status !== 200 || !body) return { error: 'unexpected' };
  if (body.authed !== true) return { authed: false };
  const a = account(body);
  return a ? { authed: true, account: a } : { error: 'unexpected' };
}

export type TicketResult =
  | { ok: true; ticket: string }
  | { ok: false; kind: 'auth' | 'paused' | 'busy' | 'internal' | 'network' | 'unexpected' };

export async function wtTicket(fetchFn: FetchLike, resumeToken: string): Promise<TicketResult> {
  let res: Response;
  try {
    // The token's alphabet needs no escaping, and the host reads it verbatim.
    res = await fetchFn(`wt-ticket?resume=${resumeToken}`, { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    return { ok: false, kind: 'network' };
  }
  const body = await readJson(res);
  if (res.status === 200 && typeof body?.ticket === 'string' && /^[0-9a-f]{64}$/.test(body.ticket)) {
    return { ok: true, ticket: body.ticket };
  }
  if (res.status === 401) return { ok: false, kind: 'auth' };
  if (res.status === 503 && body?.error === 'paused') return { ok: false, kind: 'paused' };
  if (res.status === 503) return { ok: false, kind: 'busy' };
  if (res.status === 500) return { ok: false, kind: 'internal' };
  return { ok: false, kind: 'unexpected' };
}

export async function signOut(fetchFn: FetchLike): Promise<boolean> {
  try {
    const res = await fetchFn('logout', { method: 'POST', credentials: 'same-origin' });
    return res.status === 200;
  } catch {
    return false;
  }
}

const TOKEN_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

/** A resume token: 32 characters of [A-Za-z0-9_-], kept for the page's life so a reconnect resumes. */
export function newResumeToken(random: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array): string {
  const bytes = random(new Uint8Array(32));
  let out = '';
  for (const b of bytes) out += TOKEN_ALPHABET[b & 63];
  return out;
}

/** The form the host accepts: 8 to 128 characters of letters, digits, "-" and "_". */
export function isResumeToken(t: string): boolean {
  return /^[A-Za-z0-9_-]{8,128}$/.test(t);
}

/** The WebTransport URL of the host's "wt" endpoint. */
export function wtUrl(hostname: string, port: string, ticket: string): string {
  const host = hostname.includes(':') && !hostname.startsWith('[') ? `[${hostname}]` : hostname;
  return `https://${host}:${port}/wt?ticket=${ticket}`;
}

/** The certificate hash of the page configuration (64 hex digits) as bytes, or null. */
export function certHashBytes(hex: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) return null;
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** The largest offer the host reads. */
export const MAX_OFFER_BYTES = 262144;

export type OfferResult =
  | { ok: true; answer: string }
  | { ok: false; kind: 'auth' | 'too_large' | 'refused' | 'failed' | 'network' | 'unexpected'; text: string };

/**
 * Sends the page's complete offer (every ICE candidate in it) to "webrtc/offer"
 * and answers the host's one complete answer. Nothing is trickled either way.
 */
export async function postOffer(fetchFn: FetchLike, sdp: string, path = 'webrtc/offer'): Promise<OfferResult> {
  if (new TextEncoder().encode(sdp).length > MAX_OFFER_BYTES) {
    return { ok: false, kind: 'too_large', text: `the offer is larger than the host's ${MAX_OFFER_BYTES} bytes` };
  }
  let res: Response;
  try {
    res = await fetchFn(path, {
      method: 'POST',
      headers: { 'content-type': 'application/sdp' },
      body: sdp,
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    return { ok: false, kind: 'network', text: '' };
  }
  let text = '';
  try {
    text = await res.text();
  } catch {
    return { ok: false, kind: 'network', text: '' };
  }
  // The host's error bodies are one line of plain text; a page shows at most a sentence of it.
  const said = text.trim().slice(0, 300);
  if (res.status === 200) {
    return text.startsWith('v=0') ? { ok: true, answer: text } : { ok: false, kind: 'unexpected', text: 'the answer is not SDP' };
  }
  if (res.status === 401) return { ok: false, kind: 'auth', text: said };
  if (res.status === 413) return { ok: false, kind: 'too_large', text: said };
  // 400: the host refused the offer for what it says; 422: a codec another viewer holds.
  if (res.status === 400 || res.status === 422) return { ok: false, kind: 'refused', text: said };
  if (res.status === 500) return { ok: false, kind: 'failed', text: said };
  return { ok: false, kind: 'unexpected', text: `status ${res.status}` };
}
