import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  DENIED_TEXT,
  ListingPasses,
  MAX_LISTED,
  SourceDiscovery,
  busyRetryMs,
  isChallenge,
  pageIdentity,
  readHostMessage,
  subjectHeader,
  type DiscoveryState,
  type HostMessage,
} from '../src/session/sources.js';

// A page as the host writes it: compact, keys sorted, ids as the catalog gives them.
const entry = (i: number | string) => ({ can_resize: false, id: typeof i === 'number' ? String(i) : i, kind: 'display', label: `Display ${i}`, source_kind: 'screen' });
const pageText = (from: number, n: number, first: boolean) =>
  JSON.stringify({ '@odata.context': '$metadata#CaptureSources', ...(first ? { reusable: true } : {}), value: Array.from({ length: n }, (_, i) => entry(from + i)) });
const CHALLENGE = `tavric-sources-v1.node-test.${'ab'.repeat(32)}.${'0f'.repeat(32)}`;

describe('the host\'s messages on "sources"', () => {
  test('pages, "done" and "denied" read as the host sends them; anything else is named', () => {
    const cases: { text: string; want: string }[] = [
      { text: 'done', want: 'done' },
      { text: 'denied', want: 'denied' },
      { text: pageText(0, 32, true), want: 'page first 32' },
      { text: pageText(32, 1, false), want: 'page 1' },
      { text: '{"value":[]}', want: 'page 0' },
      { text: '{"value":[{"id":7,"kind":"window","label":"Notes"}]}', want: 'page 1' },
      { text: pageText(0, 33, true), want: 'bad: a page of 33 screens, more than 32' },
      { text: 'Done', want: 'bad: a message that is not a page of screens' },
      { text: '{"value":[] ', want: 'bad: a message that is not a page of screens' },
      { text: '[1,2]', want: 'bad: a message that is not a page of screens' },
      { text: '{"values":[]}', want: 'bad: a page without its list' },
      { text: '{"reusable":1,"value":[]}', want: 'bad: a page this page cannot read' },
      { text: '{"value":[{"id":"01","kind":"display"}]}', want: 'bad: a screen this page cannot read' },
      { text: '{"value":[{"id":"-1","kind":"display"}]}', want: 'bad: a screen this page cannot read' },
      { text: '{"value":[{"id":4294967296,"kind":"display"}]}', want: 'bad: a screen this page cannot read' },
      { text: '{"value":[{"id":1,"kind":"printer"}]}', want: 'bad: a screen this page cannot read' },
      { text: '{"value":[{"id":1,"kind":"display","label":5}]}', want: 'bad: a screen this page cannot read' },
      { text: '{"value":[{"id":1,"kind":"display","id":2}]}', want: 'bad: a message that is not a page of screens' },
    ];
    const name = (m: HostMessage) =>
      m.t === 'page' ? `page${m.first ? ' first' : ''} ${m.sources.length}` : m.t === 'bad' ? `bad: ${m.text}` : m.t;
    for (const c of cases) assert.equal(name(readHostMessage(c.text)), c.want, c.text.slice(0, 60));
  });

  test("a source's members come through; a catalog's decimal text id is a number", () => {
    const m = readHostMessage('{"value":[{"can_resize":true,"id":"1000","kind":"window","label":"Terminal","source_kind":"window"}]}');
    assert.deepEqual(m, { t: 'page', first: false, sources: [{ kind: 'window', id: 1000, label: 'Terminal', sourceKind: 'window', canResize: true }] });
  });

  test('the challenge is the fixed prefix and three non-empty parts', () => {
    for (const [text, ok] of [
      [CHALLENGE, true],
      ['tavric-sources-v1.a.b.c', true],
      ['tavric-sources-v2.a.b.c', false],
      ['tavric-sources-v1.a.b', false],
      ['tavric-sources-v1.a..c', false],
      ['tavric-sources-v1.a.b.c d', false],
      [`tavric-sources-v1.a.b.${'c'.repeat(1024)}`, false],
      ['{"value":[]}', false],
    ] as const) {
      assert.equal(isChallenge(text), ok, text.slice(0, 40));
    }
  });

  test('the subject header is base64url without padding, of the UTF-8 bytes', () => {
    for (const s of ['alice', 'zoë', 'a?b>c', 'x'.repeat(100)]) assert.equal(subjectHeader(s), Buffer.from(s, 'utf8').toString('base64url'));
  });
});

describe('the passes of the list', () => {
  const feed = (p: ListingPasses, texts: string[]) => texts.map((t) => p.take(readHostMessage(t)));

  test('33 sources come as 32 and 1 and are shown whole at "done"; a refresh replaces them', () => {
    const p = new ListingPasses();
    const states = feed(p, [pageText(0, 32, true), pageText(32, 1, false), 'done']);
    assert.deepEqual(states.map((s) => s?.kind), ['listing', 'listing', 'listed']);
    const listed = states[2] as Extract<DiscoveryState, { kind: 'listed' }>;
    assert.equal(listed.sources.length, 33);
    assert.equal(listed.sources[32]?.id, 32);
    assert.equal(listed.note, '');
    const again = feed(p, [pageText(100, 2, true), 'done']).at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
    assert.deepEqual(again.sources.map((s) => s.id), [100, 101]);
  });

  test('a broken pass is said in words and the last whole list stays', () => {
    const cases: { what: string; texts: string[]; note: RegExp }[] = [
      { what: '33 in a page', texts: [pageText(0, 33, true), 'done'], note: /a page of 33 screens/ },
      { what: 'garbage', texts: [pageText(0, 32, true), '\u0000\uffff', pageText(32, 1, false), 'done'], note: /not a page of screens/ },
      { what: 'a page after the last', texts: [pageText(0, 3, true), pageText(3, 1, false), 'done'], note: /after its last one/ },
      { what: 'a pass never begun', texts: [pageText(0, 3, false), 'done'], note: /out of turn/ },
      { what: '"done" alone', texts: ['done'], note: /never began/ },
    ];
    for (const c of cases) {
      const p = new ListingPasses();
      feed(p, [pageText(0, 2, true), 'done']);
      const s = feed(p, c.texts).at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
      assert.equal(s.kind, 'listed', c.what);
      assert.match(s.note, c.note, c.what);
      assert.deepEqual(s.sources.map((x) => x.id), [0, 1], `${c.what}: the last whole list`);
      // The next pass is read afresh.
      const next = feed(p, [pageText(5, 1, true), 'done']).at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
      assert.deepEqual([next.note, next.sources.map((x) => x.id)], ['', [5]], `${c.what}: then a good pass`);
    }
  });

  test('a host that never ends its pass is not believed past the limit, and holds no more', () => {
    const p = new ListingPasses();
    p.take(readHostMessage(pageText(0, 32, true)));
    let last: DiscoveryState | null = null;
    for (let i = 1; i <= MAX_LISTED / 32 + 10; i++) last = p.take(readHostMessage(pageText(i * 32, 32, false))) ?? last;
    assert.match(p.problem ?? '', new RegExp(`more than ${MAX_LISTED}`));
    assert.equal(last?.kind === 'listing' && last.count, MAX_LISTED);
  });
});

// A stand-in for the browser's peer connection and the one channel it opens.
class FakeChannel {
  readyState: RTCDataChannelState = 'connecting';
  sent: string[] = [];
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: Event) => void) | null = null;
  constructor(
    readonly label: string,
    readonly init: RTCDataChannelInit | undefined,
  ) {}
  send(t: string): void {
    this.sent.push(t);
  }
  host(data: unknown): void {
    this.readyState = 'open';
    this.onmessage?.({ data });
  }
}

class FakePeer {
  channels: FakeChannel[] = [];
  closed = false;
  remote: string | null = null;
  localDescription: { sdp: string } | null = null;
  iceGatheringState = 'complete';
  connectionState = 'new';
  onconnectionstatechange: (() => void) | null = null;
  createDataChannel(label: string, init?: RTCDataChannelInit): FakeChannel {
    const c = new FakeChannel(label, init);
    this.channels.push(c);
    return c;
  }
  async createOffer(): Promise<{ type: 'offer'; sdp: string }> {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription(d: { sdp: string }): Promise<void> {
    this.localDescription = d;
  }
  async setRemoteDescription(d: { sdp: string }): Promise<void> {
    this.remote = d.sdp;
  }
  addEventListener(): void {}
  close(): void {
    this.closed = true;
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(what: string, ok: () => boolean, ms = 2000): Promise<void> {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
}

/** A discovery against scripted offer answers (status and body, or a thrown fetch). */
function rig(answers: ({ status: number; body: string } | 'throw')[], token: (c: string) => Promise<string> = async (c) => `token-for:${c}`) {
  const peers: FakePeer[] = [];
  const posts: { url: string; init: RequestInit | undefined }[] = [];
  const states: DiscoveryState[] = [];
  const d = new SourceDiscovery(
    {
      identity: { subject: 'alice', token },
      fetch: async (url, init) => {
        posts.push({ url, init });
        const a = answers.shift() ?? { status: 200, body: 'v=0 answer' };
        if (a === 'throw') throw new TypeError('Failed to fetch');
        return new Response(a.body, { status: a.status });
      },
      peer: () => {
        const p = new FakePeer();
        peers.push(p);
        return p as unknown as RTCPeerConnection;
      },
      busyRetryMs: (attempt) => attempt * 5,
    },
    (s) => states.push(s),
  );
  return { d, peers, posts, states, channel: () => peers.at(-1)!.channels[0]! };
}

describe('the list\'s connection', () => {
  test('busy waits 1, 2, 4, then 8 s', () => {
    assert.deepEqual([1, 2, 3, 4, 5, 9].map(busyRetryMs), [1000, 2000, 4000, 8000, 8000, 8000]);
  });

  test('the offer, the challenge answered with the token, the list, Refresh on the same channel', async () => {
    const r = rig([]);
    void r.d.start();
    await until('the answer', () => r.peers[0]?.remote !== null && r.peers[0]?.remote !== undefined);
    const ch = r.channel();
    assert.deepEqual([ch.label, ch.init], ['sources', { negotiated: true, id: 0 }]);
    assert.equal(r.posts[0]!.url, 'webrtc/sources');
    const headers = r.posts[0]!.init?.headers as Record<string, string>;
    assert.equal(headers['x-tavric-source-subject'], 'YWxpY2U');
    assert.equal(headers['content-type'], 'application/sdp');
    assert.equal(r.posts[0]!.init?.body, 'v=0 offer');
    ch.host(CHALLENGE);
    await until('the token', () => ch.sent.length === 1);
    assert.deepEqual(ch.sent, [`token-for:${CHALLENGE}`]);
    ch.host(pageText(0, 32, true));
    ch.host(pageText(32, 1, false));
    ch.host('done');
    const listed = r.states.at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
    assert.equal(listed.kind, 'listed');
    assert.equal(listed.sources.length, 33);
    r.d.refresh();
    assert.deepEqual(ch.sent.slice(1), ['refresh']);
    ch.host(pageText(0, 1, true));
    ch.host('done');
    assert.equal(r.d.passesSeen, 2);
    assert.equal(r.peers.length, 1);
    r.d.stop();
    assert.ok(r.peers[0]!.closed);
  });

  test('"busy" is offered again after growing waits, then the list comes', async () => {
    const busy = { status: 429, body: 'source catalog busy' };
    const r = rig([busy, busy, busy]);
    void r.d.start();
    await until('the fourth offer', () => r.posts.length === 4 && r.peers[3]?.remote != null);
    const waits = r.states.filter((s) => s.kind === 'busy').map((s) => (s.kind === 'busy' ? [s.attempt, s.retryInMs] : []));
    assert.deepEqual(waits, [[1, 5], [2, 10], [3, 15]]);
    assert.ok(r.states.some((s) => s.kind === 'busy' && /busy listing its screens/.test(s.text)));
    assert.ok(r.peers.slice(0, 3).every((p) => p.closed), 'each refused connection is closed');
    r.d.stop();
  });

  test('refusals and failures are said in words', async () => {
    const cases: { what: string; answer: { status: number; body: string } | 'throw'; kind: string; text: RegExp }[] = [
      { what: '403', answer: { status: 403, body: 'source catalog unavailable' }, kind: 'denied', text: /does not let you choose a screen/ },
      { what: '400', answer: { status: 400, body: 'invalid offer' }, kind: 'failed', text: /could not list its screens \(invalid offer\)/ },
      { what: '500 without a body', answer: { status: 500, body: '' }, kind: 'failed', text: /status 500/ },
      { what: 'no network', answer: 'throw', kind: 'failed', text: /cannot be reached/ },
    ];
    for (const c of cases) {
      const r = rig([c.answer]);
      await r.d.start();
      const s = r.states.at(-1)!;
      assert.equal(s.kind, c.kind, c.what);
      assert.match('text' in s ? s.text : '', c.text, c.what);
      assert.ok(r.peers[0]!.closed, `${c.what}: the connection is closed`);
    }
  });

  test('a host that answers the sign-in with anything but its challenge, or "denied", gets no token', async () => {
    for (const [first, kind] of [
      ['{"value":[]}', 'failed'],
      [new ArrayBuffer(4), 'failed'],
      ['denied', 'denied'],
    ] as const) {
      let asked = 0;
      const r = rig([], async () => `t${++asked}`);
      await r.d.start();
      r.channel().host(first);
      await tick();
      assert.equal(r.states.at(-1)!.kind, kind, String(first));
      assert.equal(asked, 0);
      assert.deepEqual(r.channel().sent, []);
      assert.ok(r.peers[0]!.closed);
      if (kind === 'denied') assert.equal((r.states.at(-1) as { text: string }).text, DENIED_TEXT);
    }
  });

  test('a sign-in that gives no token is said in words', async () => {
    const r = rig([], async () => {
      throw new Error('passkey refused.');
    });
    await r.d.start();
    r.channel().host(CHALLENGE);
    await until('the failure', () => r.states.at(-1)?.kind === 'failed');
    assert.match((r.states.at(-1) as { text: string }).text, /could not vouch for you to the host \(passkey refused\)/);
  });

  test('a flood of garbage and a page of 33 leave the list usable: named, then Refresh lists again', async () => {
    const r = rig([]);
    await r.d.start();
    const ch = r.channel();
    ch.host(CHALLENGE);
    await until('the token', () => ch.sent.length === 1);
    ch.host(pageText(0, 33, true));
    for (let i = 0; i < 5000; i++) ch.host(i % 2 ? `garbage ${i}` : new Uint8Array([i & 255]).buffer);
    ch.host('done');
    const s = r.states.at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
    assert.equal(s.kind, 'listed');
    assert.match(s.note, /a page of 33 screens, more than 32/);
    assert.equal(s.sources.length, 0);
    assert.ok(r.states.length < 10, `a flood does not repaint the list each time (${r.states.length} states)`);
    r.d.refresh();
    assert.deepEqual(ch.sent.slice(1), ['refresh']);
    ch.host(pageText(0, 3, true));
    ch.host('done');
    const again = r.states.at(-1) as Extract<DiscoveryState, { kind: 'listed' }>;
    assert.deepEqual([again.note, again.sources.length], ['', 3]);
  });

  test('a connection the host ends after listing keeps the list; Refresh connects again', async () => {
    const r = rig([]);
    await r.d.start();
    const ch = r.channel();
    ch.host(CHALLENGE);
    await until('the token', () => ch.sent.length === 1);
    ch.host(pageText(0, 2, true));
    ch.host('done');
    ch.readyState = 'closed';
    ch.onclose?.(new Event('close'));
    assert.equal(r.states.at(-1)!.kind, 'listed');
    r.d.refresh();
    await until('a second offer', () => r.posts.length === 2);
    assert.equal(r.peers.length, 2);
    r.d.stop();
  });

  test('a channel that closes before the list is said in words', async () => {
    const r = rig([]);
    await r.d.start();
    const ch = r.channel();
    ch.host(CHALLENGE);
    ch.onclose?.(new Event('close'));
    assert.equal(r.states.at(-1)!.kind, 'failed');
    assert.match((r.states.at(-1) as { text: string }).text, /closed before the list came/);
  });
});

describe("the viewer's sign-in the page was given", () => {
  test('only a subject of 1 to 512 bytes with a token function counts', async () => {
    const token = (c: string) => `t:${c}`;
    const cases: { v: unknown; ok: boolean }[] = [
      { v: { subject: 'alice', token }, ok: true },
      { v: { subject: 'é'.repeat(256), token }, ok: true },
      { v: { subject: 'é'.repeat(257), token }, ok: false },
      { v: { subject: '', token }, ok: false },
      { v: { subject: 'alice', token: 'abc' }, ok: false },
      { v: { subject: 5, token }, ok: false },
      { v: 'alice', ok: false },
      { v: null, ok: false },
      { v: undefined, ok: false },
    ];
    for (const c of cases) assert.equal(pageIdentity({ TavricIdentity: c.v }) !== null, c.ok, JSON.stringify(c.v));
    const id = pageIdentity({ TavricIdentity: { subject: 'alice', token } })!;
    assert.equal(await id.token('n'), 't:n');
    const empty = pageIdentity({ TavricIdentity: { subject: 'alice', token: () => '' } })!;
    await assert.rejects(empty.token('n'), /gave no token/);
  });
});
