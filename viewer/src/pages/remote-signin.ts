// The remote viewer's sign-in, on the page the edge serves ("isEdge" in the
// configuration). The page keeps one P-256 key in IndexedDB whose private
// half never leaves the browser (it is made non-extractable), signs the
// person in at the edge's OpenID issuer for that key's thumbprint, and gets
// a connect capability; each connection opens "rwt?cap=…" pinned to the
// capability's certificate hash with the key's proof first on the control
// stream, and then goes on as the "wt" page. The standing grant's id is kept
// (localStorage), so a later visit, and every reconnect, asks the edge for a
// new capability from the grant without signing in or asking the owner again.

import type { Account, FetchLike } from '../net/api.js';
import {
  beginSignIn,
  connectAgain,
  finishSignIn,
  jwkThumbprint,
  popFrame,
  popTranscript,
  rwtUrl,
  signInBase,
  signInReturn,
  type PublicJwk,
  type RemoteCapability,
} from '../net/remote.js';
import type { EntryPass } from '../session/wt.js';

const DB = 'tavric-remote';
const STORE = 'keys';
const KEY_ID = 'viewer';
const GRANT_KEY = 'tavric-remote-grant';
const PENDING_KEY = 'tavric-remote-txn';

interface ViewerKey {
  privateKey: CryptoKey;
  jwk: PublicJwk;
  thumbprint: string;
}

/** What the page's sign-in asks of the remote side. */
export interface RemoteSignInPort {
  /**
   * Signs in without the person where it can (back from the issuer, or a kept grant); else a note for the sign-in
   * card, with `retry` when the kept grant still stands but the edge could not reach the host for it just now.
   */
  resume(): Promise<{ account: Account } | { note: string; retry?: boolean }>;
  /** "Sign in": goes to the issuer. Answers a note when it could not. */
  signIn(): Promise<string>;
  /** Each connection's way in. */
  entry(): Promise<EntryPass>;
  /** The person signed out: the grant is forgotten. */
  signedOut(): void;
}

function openDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB refused'));
  });
}

function dbCall<T>(mode: IDBTransactionMode, act: (s: IDBObjectStore) => IDBRequest): Promise<T> {
  return openDb().then(
    (db) =>
      new Promise<T>((resolve, reject) => {
        const req = act(db.transaction(STORE, mode).objectStore(STORE));
        req.onsuccess = () => resolve(req.result as T);
        req.onerror = () => reject(req.error ?? new Error('IndexedDB refused'));
      }).finally(() => db.close()),
  );
}

/** The page's key: the one kept, or a new one (kept when the browser lets the page keep it). */
async function viewerKey(): Promise<ViewerKey> {
  const kept = await dbCall<{ privateKey?: unknown; jwk?: unknown } | undefined>('readonly', (s) => s.get(KEY_ID)).catch(() => undefined);
  const jwk = kept?.jwk as PublicJwk | undefined;
  if (kept?.privateKey instanceof CryptoKey && typeof jwk?.x === 'string' && typeof jwk.y === 'string') {
    return { privateKey: kept.privateKey, jwk, thumbprint: await jwkThumbprint(jwk) };
  }
  const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  const pub = await crypto.subtle.exportKey('jwk', pair.publicKey);
  const made = { x: pub.x ?? '', y: pub.y ?? '' };
  await dbCall('readwrite', (s) => s.put({ privateKey: pair.privateKey, jwk: made }, KEY_ID)).catch(() => undefined);
  return { privateKey: pair.privateKey, jwk: made, thumbprint: await jwkThumbprint(made) };
}

function stored(storage: () => Storage, key: string): string | null {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}

function store(storage: () => Storage, key: string, value: string | null): void {
  try {
    if (value === null) storage().removeItem(key);
    else storage().setItem(key, value);
  } catch {
    // storage may be off: the page signs in again next time
  }
}

const ACCOUNT: Account = { user: '', fullName: 'Remote viewer', host: '', ecoDefault: false };

export class RemoteSignIn implements RemoteSignInPort {
  private key: ViewerKey | null = null;
  /** The capability the sign-in gave, spent by the first connection. */
  private held: RemoteCapability | null = null;
  private readonly base: string;

  constructor(
    authHost: string,
    private readonly fetchFn: FetchLike,
  ) {
    this.base = signInBase(authHost);
  }

  private async ownKey(): Promise<ViewerKey> {
    this.key ??= await viewerKey();
    return this.key;
  }

  async resume(): Promise<{ account: Account } | { note: string; retry?: boolean }> {
    try {
      await this.ownKey();
    } catch {
      return { note: 'This browser cannot keep the key a remote sign-in needs.' };
    }
    const back = signInReturn(location.hash);
    if (back) {
      // The token leaves the address at once; the issuer's answer is good only for the sign-in this page began.
      history.replaceState(null, '', location.pathname + location.search);
      const pending = stored(() => sessionStorage, PENDING_KEY);
      store(() => sessionStorage, PENDING_KEY, null);
      if (pending !== back.state) return { note: 'That sign-in was not started here. Sign in again.' };
      if ('error' in back) return { note: 'The sign-in was cancelled.' };
      const r = await finishSignIn(this.fetchFn, this.base, back.state, back.idToken);
      if (!r.ok) return { note: r.message };
      return this.signedIn(r.value);
    }
    const grant = stored(() => localStorage, GRANT_KEY);
    if (grant) {
      const r = await connectAgain(this.fetchFn, this.base, grant);
      if (r.ok) return this.signedIn(r.value);
      if (r.kind === 'refused') {
        store(() => localStorage, GRANT_KEY, null);
        return { note: 'Your access has ended. Sign in again.' };
      }
      // The edge or the host is away for now (an edge restarting, say): the grant is kept for the next try.
      return { note: r.message, retry: true };
    }
    return { note: '' };
  }

  private signedIn(cap: RemoteCapability): { account: Account } {
    store(() => localStorage, GRANT_KEY, cap.grantId);
    this.held = cap;
    return { account: ACCOUNT };
  }

  async signIn(): Promise<string> {
    let key: ViewerKey;
    try {
      key = await this.ownKey();
    } catch {
      return 'This browser cannot keep the key a remote sign-in needs.';
    }
    const r = await beginSignIn(this.fetchFn, this.base, key.thumbprint);
    if (!r.ok) return r.message;
    store(() => sessionStorage, PENDING_KEY, r.value.txn);
    location.assign(r.value.authorize);
    return '';
  }

  async entry(): Promise<EntryPass> {
    let cap = this.held;
    this.held = null;
    if (!cap) {
      const grant = stored(() => localStorage, GRANT_KEY);
      if (!grant) return { ok: false, kind: 'auth' };
      const r = await connectAgain(this.fetchFn, this.base, grant);
      if (!r.ok) {
        if (r.kind === 'refused') store(() => localStorage, GRANT_KEY, null);
        return { ok: false, kind: r.kind === 'refused' ? 'auth' : r.kind === 'network' ? 'network' : 'unexpected' };
      }
      cap = r.value;
    }
    const key = await this.ownKey();
    const sig = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.privateKey, popTranscript(cap));
    return {
      ok: true,
      url: rwtUrl(cap.candidates[0]!, cap.capability),
      certHash: cap.certHash,
      first: popFrame(key.jwk, new Uint8Array(sig)),
    };
  }

  signedOut(): void {
    store(() => localStorage, GRANT_KEY, null);
    this.held = null;
  }
}
