import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  certHashBytes,
  formatWait,
  isResumeToken,
  newResumeToken,
  postOffer,
  sessionInfo,
  signIn,
  signInMessage,
  wtTicket,
  wtUrl,
  type FetchLike,
} from '../src/net/api.js';

/** A fetch that answers one scripted response and records what was asked. */
function fake(status: number, body: string): { fetch: FetchLike; calls: Array<{ url: string; init?: RequestInit }> } {
  const calls: Array<{ url: string; init?: RequestInit }> = [];
  return {
    calls,
    fetch: async (url, init) => {
      calls.push({ url, init });
      return new Response(body, { status, headers: { 'content-type': 'application/json' } });
    },
  };
}

const failing: FetchLike = async () => {
  throw new TypeError('Failed to fetch');
};

describe('sign-in', () => {
  test('posts the password as JSON to "auth"', async () => {
    const f = fake(200, '{"user":"ana","fullName":"","os":"mac","host":"studio","ecoDefault":false}');
    const r = await signIn(f.fetch, 'pa"ss');
    assert.deepEqual(r, { ok: true, account: { user: 'ana', fullName: 'ana', host: 'studio', ecoDefault: false } });
    assert.equal(f.calls[0]?.url, 'auth');
    assert.equal(f.calls[0]?.init?.method, 'POST');
    assert.deepEqual(JSON.parse(String(f.calls[0]?.init?.body)), { password: 'pa"ss' });
  });

  test('each refusal becomes a sentence the person can act on', async () => {
    const cases: Array<[number, string, RegExp]> = [
      [401, '{"error":"bad_password","attemptsLeft":4}', /^Wrong password\. 4 attempts left/],
      [401, '{"error":"bad_password","attemptsLeft":1}', /^Wrong password\. 1 attempt left/],
      [401, '{"error":"bad_password","attemptsLeft":0}', /paused/],
      [429, '{"error":"blocked","retryAfter":899}', /^Too many wrong passwords\. Try again in 14 min 59 s\.$/],
      [503, '{"error":"paused","message":"Remote access to this Mac is paused."}', /^Remote access to this Mac is paused\. Try again once its owner resumes it\.$/],
      [503, '{"error":"busy"}', /does not understand/],
      [413, 'body too large', /too long/],
      [500, '{"error":"internal"}', /could not start a session/],
      [401, '{"error":"bad_password"}', /does not understand/],
      [200, 'not json', /does not understand/],
      [502, '', /does not understand/],
    ];
    for (const [status, body, want] of cases) {
      const r = await signIn(fake(status, body).fetch, 'x');
      assert.equal(r.ok, false, `${status} ${body}`);
      if (!r.ok) assert.match(signInMessage(r), want, `${status} ${body}`);
    }
    const r = await signIn(failing, 'x');
    assert.ok(!r.ok && r.kind === 'network');
    assert.match(signInMessage(r), /cannot be reached/);
  });

  test('waits read in hours, minutes and seconds', () => {
    const cases: Array<[number, string]> = [
      [0, '0 s'], [45, '45 s'], [60, '1 min'], [899, '14 min 59 s'], [900, '15 min'], [3600, '1 h'], [3900, '1 h 5 min'], [86400, '24 h'], [-3, '0 s'], [12.9, '12 s'],
    ];
    for (const [s, want] of cases) assert.equal(formatWait(s), want, String(s));
  });
});

describe('session info, tickets and the WebTransport address', () => {
  test('session-info tells a signed-in page from a fresh one', async () => {
    assert.deepEqual(await sessionInfo(fake(200, '{"user":null,"fullName":null,"os":"mac","authed":false}').fetch), { authed: false });
    assert.deepEqual(
      await sessionInfo(fake(200, '{"user":"ana","fullName":"Ana B","os":"mac","host":"studio","ecoDefault":true,"authed":true}').fetch),
      { authed: true, account: { user: 'ana', fullName: 'Ana B', host: 'studio', ecoDefault: true } },
    );
    assert.deepEqual(await sessionInfo(failing), { error: 'network' });
  });

  test('wt-ticket carries the resume token and maps each status', async () => {
    const t = 'a'.repeat(64);
    const ok = fake(200, `{"ticket":"${t}"}`);
    assert.deepEqual(await wtTicket(ok.fetch, 'tok_en-123'), { ok: true, ticket: t });
    assert.equal(ok.calls[0]?.url, 'wt-ticket?resume=tok_en-123');
    const cases: Array<[number, string, string]> = [
      [401, '{"error":"auth"}', 'auth'],
      [503, '{"error":"busy"}', 'busy'],
      [503, '{"error":"paused","message":"Remote access to this Mac is paused."}', 'paused'],
      [500, '{"error":"internal"}', 'internal'],
      [200, '{"ticket":"short"}', 'unexpected'],
    ];
    for (const [status, body, kind] of cases) assert.deepEqual(await wtTicket(fake(status, body).fetch, 'tokentoken'), { ok: false, kind });
  });

  test('resume tokens have the form the host registers', () => {
    let n = 0;
    const token = newResumeToken((b) => b.map(() => n++ * 37));
    assert.equal(token.length, 32);
    assert.ok(isResumeToken(token));
    for (const [t, ok] of [['abcdefgh', true], ['abcdefg', false], ['a'.repeat(128), true], ['a'.repeat(129), false], ['abc.defgh', false], ['abc=defgh', false]] as const) {
      assert.equal(isResumeToken(t), ok, t);
    }
  });

  test('the certificate hash is pinned as 32 bytes; anything else pins nothing', () => {
    const hex = '00ff'.repeat(16);
    assert.deepEqual([...certHashBytes(hex)!].slice(0, 4), [0, 255, 0, 255]);
    assert.equal(certHashBytes(''), null);
    assert.equal(certHashBytes('00ff'), null);
    assert.equal(certHashBytes('zz'.repeat(32)), null);
  });

  test('the wt address brackets IPv6 hosts', () => {
    assert.equal(wtUrl('studio.local', '8443', 'T'), 'https://studio.local:8443/wt?ticket=T');
    assert.equal(wtUrl('fe80::1', '8443', 'T'), 'https://[fe80::1]:8443/wt?ticket=T');
    assert.equal(wtUrl('[fe80::1]', '8443', 'T'), 'https://[fe80::1]:8443/wt?ticket=T');
  });
});

describe('the offer', () => {
  test("each of the host's replies keeps its reason for the page", async () => {
    const reason = 'set_remote_description: The offer\'s section 0 (application) takes data-channel messages of at most 1024 bytes';
    const cases: Array<[number, string, string, string]> = [
      [400, reason, 'refused', reason],
      [422, 'native_codec_conflict: another viewer requires a different video codec', 'refused', 'native_codec_conflict: another viewer requires a different video codec'],
      [500, 'register codecs: no H.264', 'failed', 'register codecs: no H.264'],
      [413, 'body too large', 'too_large', 'body too large'],
      [401, 'auth required', 'auth', 'auth required'],
      [502, 'bad gateway', 'unexpected', 'status 502'],
    ];
    for (const [status, body, kind, text] of cases) {
      const r = await postOffer(fake(status, body).fetch, 'v=0\r\n');
      assert.deepEqual(r, { ok: false, kind, text }, `${status}`);
    }
  });
});
