import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { describe, test } from 'node:test';
import {
  beginSignIn,
  connectAgain,
  finishSignIn,
  jwkThumbprint,
  parseCapability,
  popFrame,
  popTranscript,
  rwtUrl,
  signInBase,
  signInReturn,
} from '../src/net/remote.js';

const good = {
  capability: 'ab'.repeat(32),
  challenge: '01'.repeat(32),
  host_node_id: 'node-1',
  attempt_id: 1001,
  wt_candidates: ['127.0.0.1:4433', '::1:4433'],
  wt_cert_sha256: 'cd'.repeat(32),
  grant_id: 'ef'.repeat(16),
  issued_mode: 1,
};

describe('the edge capability record', () => {
  test('a good record is taken whole', () => {
    const cap = parseCapability(good)!;
    assert.equal(cap.capability, good.capability);
    assert.equal(cap.attemptId, 1001n);
    assert.deepEqual(cap.candidates, good.wt_candidates);
    assert.equal(cap.grantId, good.grant_id);
  });

  test('a record with any part missing or malformed is refused', () => {
    const cases: [string, Record<string, unknown>][] = [
      ['capability 63 digits', { capability: 'a'.repeat(63) }],
      ['capability upper case', { capability: 'AB'.repeat(32) }],
      ['challenge odd length', { challenge: '012' }],
      ['challenge empty', { challenge: '' }],
      ['no host', { host_node_id: '' }],
      ['attempt negative', { attempt_id: -1 }],
      ['attempt not whole', { attempt_id: 1.5 }],
      ['attempt as text', { attempt_id: '1001' }],
      ['attempt past 2^53', { attempt_id: 2 ** 53 }],
      ['hash short', { wt_cert_sha256: 'cd'.repeat(31) }],
      ['grant 15 bytes', { grant_id: 'ef'.repeat(15) }],
      ['no candidates', { wt_candidates: [] }],
      ['a candidate not text', { wt_candidates: ['127.0.0.1:1', 7] }],
      ['candidates not a list', { wt_candidates: '127.0.0.1:4433' }],
    ];
    for (const [name, change] of cases) assert.equal(parseCapability({ ...good, ...change }), null, name);
    assert.equal(parseCapability(null), null);
    assert.equal(parseCapability('text'), null);
  });

  test('only host:port candidates are kept, and "rwt" is opened on them', () => {
    const cap = parseCapability({ ...good, wt_candidates: ['127.0.0.1:0', 'evil.example/x:1', '10.0.0.2:70000', '10.0.0.3:443', 'nohost'] })!;
    assert.deepEqual(cap.candidates, ['10.0.0.3:443']);
    assert.equal(rwtUrl('127.0.0.1:4433', good.capability), `https://127.0.0.1:4433/rwt?cap=${good.capability}`);
    assert.equal(rwtUrl('fe80::1:4433', 'c'), 'https://[fe80::1]:4433/rwt?cap=c');
    assert.equal(rwtUrl('[::1]:4433', 'c'), 'https://[::1]:4433/rwt?cap=c');
  });
});

describe('the proof of possession', () => {
  test('the transcript is the labelled, length-prefixed parts and the attempt id', () => {
    const cap = parseCapability({ ...good, challenge: '0a0b', host_node_id: 'h', attempt_id: 258 })!;
    const hex = Buffer.from(popTranscript(cap)).toString('hex');
    const len = (n: number) => n.toString(16).padStart(8, '0');
    const text = (s: string) => len(s.length) + Buffer.from(s).toString('hex');
    assert.equal(hex, text('tavric-connect-pop-v1') + text(good.capability) + len(2) + '0a0b' + text('h') + '0000000000000102');
  });

  test('a WebCrypto key signs a frame the host can check with the thumbprint it was given', async () => {
    const pair = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    const jwk = await crypto.subtle.exportKey('jwk', pair.publicKey);
    const cap = parseCapability(good)!;
    const sig = new Uint8Array(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, pair.privateKey, popTranscript(cap)));
    const frame = popFrame({ x: jwk.x!, y: jwk.y! }, sig);
    const length = new DataView(frame.buffer).getUint32(0);
    assert.equal(length, frame.length - 4);
    const body = JSON.parse(new TextDecoder().decode(frame.slice(4)));
    assert.deepEqual(Object.keys(body), ['jwk', 'sig']);
    assert.deepEqual(body.jwk, { x: jwk.x, y: jwk.y });
    // As the host reads it: the raw r‖s over the transcript, under the key the frame names.
    const key = createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: body.jwk.x, y: body.jwk.y }, format: 'jwk' });
    const raw = Buffer.from(body.sig, 'base64url');
    assert.equal(raw.length, 64);
    assert.ok(verify('sha256', popTranscript(cap), { key, dsaEncoding: 'ieee-p1363' }, raw));
    // The thumbprint (RFC 7638) is over the canonical members, whatever order the export gave.
    const again = await jwkThumbprint({ x: jwk.x!, y: jwk.y! });
    assert.equal(again.length, 43);
    assert.equal(again, createHash('sha256').update(`{"crv":"P-256","kty":"EC","x":"${jwk.x}","y":"${jwk.y}"}`).digest('base64url'));
  });
});

describe('the issuer coming back to the page', () => {
  const state = '0123456789abcdef0123456789abcdef';
  test('a token and the sign-in it answers; anything else is not a return', () => {
    assert.deepEqual(signInReturn(`#id_token=aa.bb.cc&state=${state}`), { idToken: 'aa.bb.cc', state });
    assert.deepEqual(signInReturn(`#error=access_denied&state=${state}`), { error: 'access_denied', state });
    for (const hash of ['', '#', `#id_token=aa.bb.cc`, `#id_token=aa.bb&state=${state}`, `#id_token=a<b.c.d&state=${state}`, '#id_token=aa.bb.cc&state=XYZ', `#id_token=${'a'.repeat(16384)}.b.c&state=${state}`]) {
      assert.equal(signInReturn(hash), null, hash);
    }
  });
});

describe('the edge sign-in calls', () => {
  type Call = { url: string; body: unknown };
  const edge = (status: number, json: unknown, calls: Call[] = []) => async (url: string, init?: RequestInit) => {
    calls.push({ url, body: JSON.parse(String(init?.body)) });
    return new Response(json === undefined ? 'not json' : JSON.stringify(json), { status });
  };

  test('the sign-in host is the page\'s own origin unless the configuration names one', () => {
    assert.equal(signInBase(''), '');
    assert.equal(signInBase('id.example'), 'https://id.example/');
    assert.equal(signInBase('https://id.example/'), 'https://id.example/');
  });

  test('begin names the key and goes only to an http(s) issuer', async () => {
    const calls: Call[] = [];
    const txn = 'ab'.repeat(16);
    const r = await beginSignIn(edge(200, { txn, authorize: 'https://issuer.example/authorize?nonce=n' }, calls), '', 'thumb');
    assert.deepEqual(r, { ok: true, value: { txn, authorize: 'https://issuer.example/authorize?nonce=n' } });
    assert.deepEqual(calls, [{ url: 'connect/begin', body: { thumbprint: 'thumb' } }]);
    for (const authorize of ['javascript:alert(1)', 'data:text/html,x', 'not a url']) {
      const bad = await beginSignIn(edge(200, { txn, authorize }), '', 'thumb');
      assert.equal(bad.ok, false, authorize);
    }
    assert.equal((await beginSignIn(edge(200, { txn: 'short', authorize: 'https://i/' }), '', 't')).ok, false);
  });

  test('a refused sign-in or grant is told apart from an edge that cannot answer', async () => {
    const txn = 'ab'.repeat(16);
    const cases: [string, ReturnType<typeof edge>, string][] = [
      ['403', edge(403, { error: 'grant revoked' }), 'refused'],
      ['401', edge(401, {}), 'refused'],
      ['404', edge(404, undefined), 'refused'],
      ['500', edge(500, { error: 'x'.repeat(400) }), 'unexpected'],
      ['a broken capability', edge(200, { ...good, capability: 'zz' }), 'unexpected'],
      ['no candidate it can use', edge(200, { ...good, wt_candidates: ['nohost'] }), 'unexpected'],
      ['network', async () => Promise.reject(new TypeError('failed')), 'network'],
    ];
    for (const [name, fetchFn, kind] of cases) {
      const again = await connectAgain(fetchFn, '', good.grant_id);
      assert.equal(again.ok, false, name);
      if (!again.ok) {
        assert.equal(again.kind, kind, name);
        // The edge's own words only when short; never more than a line.
        assert.ok(again.message.length <= 300, name);
      }
    }
    const calls: Call[] = [];
    const done = await finishSignIn(edge(200, good, calls), 'https://id.example/', txn, 'aa.bb.cc');
    assert.ok(done.ok);
    assert.deepEqual(calls, [{ url: 'https://id.example/connect/finish', body: { txn, id_token: 'aa.bb.cc' } }]);
  });
});
