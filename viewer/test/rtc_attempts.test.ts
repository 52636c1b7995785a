// The data-channel session's attempts: the greeting of a new connection (the screen chosen before the session
// is its first stream request), and a lane whose picture the host can no longer recover: the page says
// "Picture lost, reconnecting", connects again, counts it once in its statistics however many notices came,
// and a host that floods such notices on every new connection is tried again ever more slowly. On the bulk channel
// a file's chunks keep their order through a full buffer, and those still waiting when the connection ends are told.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { Backoff, reconnectingText, STEADY_MS, TAKEN_OVER_TEXT, type SessionState } from '../src/session/shared.js';
import { RtcSession } from '../src/session/webrtc.js';

describe('the status line while the page waits', () => {
  test('a reason that says the page reconnects is not said twice', () => {
    assert.equal(reconnectingText('Picture lost, reconnecting.', 1500), 'Picture lost, reconnecting in 2 s…');
    assert.equal(reconnectingText('The host cannot be reached.', 500), 'The host cannot be reached. Reconnecting in 1 s…');
  });
});

describe('the waits between attempts', () => {
  test('connections that end soon after they open keep the waits growing; a steady one starts them afresh', () => {
    const b = new Backoff();
    let now = 0;
    const waits: number[] = [];
    const connection = (upMs: number | null) => {
      b.begin();
      now += 50;
      if (upMs !== null) b.live(now);
      now += upMs ?? 0;
      const w = b.ended(now);
      waits.push(w);
      now += w;
    };
    for (let i = 0; i < 6; i++) connection(100);
    assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 8000]);
    connection(STEADY_MS);
    connection(null); // never opened
    connection(STEADY_MS - 1);
    assert.deepEqual(waits.slice(6), [500, 1000, 2000]);
  });
});

class FakeChannel {
  binaryType = 'arraybuffer';
  readyState = 'open';
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onbufferedamountlow: (() => void) | null = null;
  readonly sent: Uint8Array[] = [];
  constructor(readonly label: string) {}
  send(b: Uint8Array): void {
    this.sent.push(b.slice());
  }
  /** The page's control frames so far, as JSON. */
  frames(): { t: string; [k: string]: unknown }[] {
    const out: { t: string }[] = [];
    for (const m of this.sent) {
      for (let at = 0; at + 4 <= m.length; ) {
        const n = new DataView(m.buffer, m.byteOffset + at).getUint32(0);
        out.push(JSON.parse(new TextDecoder().decode(m.subarray(at + 4, at + 4 + n))));
        at += 4 + n;
      }
    }
    return out;
  }
}

class FakePeer {
  readonly channels = new Map<string, FakeChannel>();
  ondatachannel = null;
  onconnectionstatechange: (() => void) | null = null;
  ontrack = null;
  iceGatheringState = 'complete';
  connectionState = 'connected';
  localDescription: { sdp: string } | null = null;
  createDataChannel(label: string): FakeChannel {
    const c = new FakeChannel(label);
    this.channels.set(label, c);
    return c;
  }
  addTransceiver(): void {}
  async createOffer(): Promise<{ type: string; sdp: string }> {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription(d: { sdp: string }): Promise<void> {
    this.localDescription = d;
  }
  async setRemoteDescription(): Promise<void> {}
  close(): void {
    this.connectionState = 'closed';
  }
}

class FakeDecoder {
  state = 'unconfigured';
  decodeQueueSize = 0;
  configure(): void {
    this.state = 'configured';
  }
  decode(): void {}
  close(): void {
    this.state = 'closed';
  }
}

/** Control frames as the host writes them: [u32 BE length][JSON]. */
function frames(texts: string[]): Uint8Array {
  const parts = texts.map((t) => new TextEncoder().encode(t));
  const out = new Uint8Array(parts.reduce((n, p) => n + 4 + p.length, 0));
  let at = 0;
  for (const p of parts) {
    new DataView(out.buffer).setUint32(at, p.length);
    out.set(p, at + 4);
    at += 4 + p.length;
  }
  return out;
}

const exhausted = (fid: number) =>
  `{"clock":"7","dc_id":3,"epoch":1,"fid":${fid},"label":"video-0","media_incarnation":"4","media_revision":"2",` +
  `"reason":"recovery-exhausted","session":"7","sid":0,"source_gen":"2","t":"dc_recovery_exhausted"}`;

const settle = () => new Promise((r) => setImmediate(r));

describe("the data-channel session's attempts", () => {
  let clock = 0;
  beforeEach(() => {
    clock = 10_000;
    mock.method(performance, 'now', () => clock);
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    (globalThis as Record<string, unknown>).VideoDecoder = FakeDecoder;
    (globalThis as Record<string, unknown>).EncodedVideoChunk = class {};
  });
  afterEach(() => {
    mock.timers.reset();
    mock.restoreAll();
  });

  /** A session against stand-in peers; `end()` stops it. */
  function rig() {
    const peers: FakePeer[] = [];
    const states: SessionState[] = [];
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const noop = () => {};
    const session = new RtcSession(
      {
        decodeCaps: { av1: false, hevc: false },
        fetch: async () => new Response('v=0 answer', { status: 200 }),
        peer: () => {
          const p = new FakePeer();
          peers.push(p);
          return p as unknown as RTCPeerConnection;
        },
      },
      canvas,
      { state: (s) => states.push(s), role: noop, ladder: noop, problem: noop, picture: noop },
    );
    return { session, peers, states, run: () => session.run() };
  }

  async function end(r: ReturnType<typeof rig>, running: Promise<void>): Promise<void> {
    (r.session as unknown as { stopped: boolean }).stopped = true;
    // A session waiting for the person (taken over) ends too.
    r.session.retryNow();
    const last = r.peers.at(-1);
    if (last) {
      last.connectionState = 'closed';
      last.onconnectionstatechange?.();
    }
    for (let i = 0; i < 20; i++) await settle();
    mock.timers.tick(10_000);
    await running;
  }

  const whenLive = async (states: SessionState[]) => {
    for (let i = 0; i < 50 && states.at(-1)?.kind !== 'live'; i++) await settle();
    assert.equal(states.at(-1)?.kind, 'live');
  };

  test('the screen chosen first is the first stream request of the first connection only', async () => {
    const r = rig();
    r.session.streams.choose({ kind: 'window', id: 1000 });
    const running = r.run();
    try {
      await whenLive(r.states);
      await settle();
      const control = r.peers[0]!.channels.get('control')!;
      const tags = control.frames().map((f) => f.t);
      assert.deepEqual(tags.slice(0, 5), ['hello', 'caps', 'stream_sub', 'stream_add', 'audio']);
      const add = control.frames().find((f) => f.t === 'stream_add');
      assert.deepEqual([add?.kind, add?.id], ['window', 1000]);
      // The next connection resumes what is shown; it asks for no screen again.
      control.onmessage?.({ data: frames([exhausted(1)]).buffer });
      for (let i = 0; i < 50 && r.states.at(-1)?.kind !== 'reconnecting'; i++) await settle();
      const s = r.states.at(-1)!;
      mock.timers.tick(s.kind === 'reconnecting' ? s.retryInMs : 0);
      await whenLive(r.states);
      await settle();
      const again = r.peers[1]!.channels.get('control')!.frames().map((f) => f.t);
      assert.ok(again.includes('stream_sub') && !again.includes('stream_add'), again.join(', '));
    } finally {
      await end(r, running);
    }
  });

  test('a flood of notices on every connection: said in words, counted once each, and the waits keep growing', async () => {
    const r = rig();
    const { session, peers, states } = r;
    const running = r.run();
    const waits: number[] = [];
    try {
      for (let connection = 1; connection <= 6; connection++) {
        for (let i = 0; i < 50 && states.at(-1)?.kind !== 'live'; i++) await settle();
        assert.equal(states.at(-1)?.kind, 'live', `connection ${connection} opens`);
        clock += 200;
        const control = peers.at(-1)!.channels.get('control')!;
        // A thousand notices, some in one message, some a message each, and some garbage between them.
        control.onmessage?.({ data: frames(Array.from({ length: 500 }, (_, i) => exhausted(i))).buffer });
        for (let i = 0; i < 500; i++) control.onmessage?.({ data: frames([i % 10 ? exhausted(i) : '{"t":"dc_recovery_exhausted"}']).buffer });
        for (let i = 0; i < 50 && states.at(-1)?.kind !== 'reconnecting'; i++) await settle();
        const s = states.at(-1)!;
        assert.equal(s.kind, 'reconnecting', `connection ${connection} ends`);
        if (s.kind !== 'reconnecting') return;
        assert.equal(s.reason, 'Picture lost, reconnecting.');
        waits.push(s.retryInMs);
        clock += s.retryInMs;
        mock.timers.tick(s.retryInMs);
      }
      assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 8000]);
      assert.equal(session.counters.lanesGivenUp, 6);
      assert.ok(session.statsLines().includes('pictures lost and reconnected 6'), session.statsLines().join('\n'));
      assert.ok(peers.slice(0, 6).every((p) => p.connectionState === 'closed'), 'each ended connection is closed');
    } finally {
      await end(r, running);
    }
  });

  test('a session another viewer took over: said, no reconnect until the person takes it back, then one', async () => {
    const r = rig();
    const running = r.run();
    try {
      await whenLive(r.states);
      const control = r.peers[0]!.channels.get('control')!;
      // The host's notice, then its close of the connection.
      control.onmessage?.({ data: frames(['{"reason":"superseded","t":"session_end"}']).buffer });
      for (let i = 0; i < 50 && r.states.at(-1)?.kind !== 'taken-over'; i++) await settle();
      assert.deepEqual(r.states.at(-1), { kind: 'taken-over', reason: TAKEN_OVER_TEXT });
      assert.equal(r.peers[0]!.connectionState, 'closed', 'the page ends the connection itself');
      control.onclose?.();
      // Long past every wait of the backoff: no new connection, nothing else said.
      const said = r.states.length;
      for (let s = 0; s < 6; s++) {
        clock += 10_000;
        mock.timers.tick(10_000);
        await settle();
      }
      assert.equal(r.peers.length, 1, 'no new connection');
      assert.equal(r.states.length, said);
      // Taken back: one new connection, and it stays.
      r.session.retryNow();
      await whenLive(r.states);
      clock += 60_000;
      mock.timers.tick(60_000);
      await settle();
      assert.equal(r.peers.length, 2);
      assert.equal(r.states.at(-1)?.kind, 'live');
    } finally {
      await end(r, running);
    }
  });

  test("the host's other reasons for ending the session are said, and the page reconnects as after any end", async () => {
    const r = rig();
    const running = r.run();
    try {
      await whenLive(r.states);
      const control = r.peers[0]!.channels.get('control')!;
      control.onmessage?.({ data: frames(['{"reason":"recovery-exhausted","t":"session_end"}']).buffer });
      await settle();
      assert.equal(r.states.at(-1)?.kind, 'live', 'the host closes the connection, not the page');
      control.onclose?.();
      for (let i = 0; i < 50 && r.states.at(-1)?.kind !== 'reconnecting'; i++) await settle();
      const s = r.states.at(-1)!;
      assert.equal(s.kind, 'reconnecting');
      if (s.kind !== 'reconnecting') return;
      assert.equal(s.reason, 'The host ended the session (recovery-exhausted).');
      clock += s.retryInMs;
      mock.timers.tick(s.retryInMs);
      await whenLive(r.states);
      assert.equal(r.peers.length, 2);
    } finally {
      await end(r, running);
    }
  });

  test("a file's chunks on the bulk channel keep their order while its buffer is full, and a connection that ends answers the waiting ones false", async () => {
    const r = rig();
    const running = r.run();
    try {
      await whenLive(r.states);
      const bulk = r.peers[0]!.channels.get('bulk')!;
      const uplink = r.session.uplink;
      const tags = () => bulk.sent.map((m) => m[6]);
      bulk.bufferedAmount = 5 * 1024 * 1024;
      const first = uplink.bulkFlow(Uint8Array.of(0xf1, 2, 1));
      assert.deepEqual(tags(), [], 'a full buffer holds the chunk');
      bulk.bufferedAmount = 2 * 1024 * 1024; // room again, before the channel says so
      const rest = [uplink.bulkFlow(Uint8Array.of(0xf1, 2, 2)), uplink.bulkFlow(Uint8Array.of(0xf1, 2, 3))];
      assert.deepEqual(tags(), [1, 2, 3], 'the chunk that waited goes first');
      bulk.bufferedAmount = 5 * 1024 * 1024;
      const later = [uplink.bulkFlow(Uint8Array.of(0xf1, 2, 4)), uplink.bulkFlow(Uint8Array.of(0xf1, 2, 5))];
      assert.deepEqual(tags(), [1, 2, 3]);
      bulk.bufferedAmount = 0;
      bulk.onbufferedamountlow?.();
      assert.deepEqual(await Promise.all([first, ...rest, ...later]), [true, true, true, true, true]);
      assert.deepEqual(tags(), [1, 2, 3, 4, 5]);
      bulk.bufferedAmount = 5 * 1024 * 1024;
      const waiting = uplink.bulkFlow(Uint8Array.of(0xf1, 2, 6));
      r.peers[0]!.channels.get('control')!.onmessage?.({ data: frames([exhausted(1)]).buffer });
      for (let i = 0; i < 50 && r.states.at(-1)?.kind !== 'reconnecting'; i++) await settle();
      assert.equal(r.states.at(-1)?.kind, 'reconnecting');
      assert.equal(await waiting, false, 'the send waiting on the ended connection is told it went');
      assert.deepEqual(tags(), [1, 2, 3, 4, 5]);
    } finally {
      await end(r, running);
    }
  });
});
