// Whether the host still answers a WebRTC connection: the watch over what the
// host sends back (a send of the page's left unanswered too long), and the
// whole RtcSession through a stand-in peer connection whose statistics the
// test moves: a host gone quiet whose web server refuses the page ends the
// attempt within about a second, said as "The host cannot be reached." and
// tried again within 2 s; one gone quiet whose web server answers keeps its
// connection; one that keeps answering is never asked after. A WebTransport
// page whose host's web server refuses its ticket says so, costs the transport
// nothing and tries again within 2 s; one through an edge keeps its backoff.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { bytesFromHost, HostSilence, SILENCE_MS } from '../src/session/liveness.js';
import { UNREACHABLE_WAIT_MAX_MS, type SessionState } from '../src/session/shared.js';
import { RtcSession } from '../src/session/webrtc.js';
import { WtSession, type EntryPass } from '../src/session/wt.js';
import { FakePeer } from './fake_rtc.js';

describe('the watch over what the host sends back', () => {
  type Step = ['sent' | 'heard' | 'reset', number, number?] | ['silent?', number, boolean];
  const cases: [string, Step[]][] = [
    ['nothing sent: no silence, however long nothing comes', [['heard', 0, 5], ['silent?', 60_000, false]]],
    ['a send unanswered for the whole bound', [['heard', 0, 5], ['sent', 100], ['silent?', 100 + SILENCE_MS - 1, false], ['silent?', 100 + SILENCE_MS, true]]],
    ['the same count read again is no answer', [['heard', 0, 5], ['sent', 0], ['heard', 400, 5], ['heard', 700, 5], ['silent?', SILENCE_MS, true]]],
    [
      'an answer clears the sends before it; the next send starts the bound again',
      [['heard', 0, 5], ['sent', 0], ['sent', 300], ['heard', 500, 9], ['silent?', 2000, false], ['sent', 600], ['silent?', 600 + SILENCE_MS, true]],
    ],
    ['the first read answers whatever was sent before it', [['sent', 0], ['heard', 200, 0], ['silent?', 5000, false]]],
    ['the host heard some other way starts the watch again', [['heard', 0, 5], ['sent', 0], ['reset', 800], ['silent?', 1600, false], ['sent', 900], ['silent?', 900 + SILENCE_MS, true]]],
  ];
  for (const [name, steps] of cases) {
    test(name, () => {
      const w = new HostSilence();
      for (const [op, at, arg] of steps) {
        if (op === 'sent') w.sent(at);
        else if (op === 'heard') w.heard(arg as number);
        else if (op === 'reset') w.reset();
        else assert.equal(w.silent(at), arg, `silent at ${at}`);
      }
    });
  }

  test("the host's bytes are the transports' and candidate pairs' counts, with the consent answers", () => {
    const report = [
      { type: 'transport', bytesReceived: 1000 },
      { type: 'candidate-pair', bytesReceived: 1000, responsesReceived: 7 },
      { type: 'inbound-rtp', bytesReceived: 500 },
      { type: 'data-channel', bytesReceived: 40 },
      { type: 'candidate-pair', bytesReceived: 'x' },
    ];
    assert.equal(bytesFromHost(report), 2007);
    assert.equal(bytesFromHost([]), 0);
  });
});

/** A peer connection whose statistics say what the host sent so far. */
class StatsPeer extends FakePeer {
  bytes = 0;
  constructor() {
    super(() => {});
  }
  async getStats(): Promise<Map<string, { type: string; bytesReceived: number }>> {
    return new Map([['T01', { type: 'transport', bytesReceived: this.bytes }]]);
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

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

describe('a data-channel session whose host goes quiet', () => {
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

  /** A session against stand-in peers; the host's web server answers `session-info` while `webUp`. */
  function rig() {
    const peers: StatsPeer[] = [];
    const states: SessionState[] = [];
    const asked: number[] = [];
    const web = { up: true };
    const noop = () => {};
    const session = new RtcSession(
      {
        decodeCaps: { av1: false, hevc: false },
        fetch: async (url) => {
          if (url === 'session-info') {
            asked.push(clock);
            if (!web.up) throw new TypeError('Failed to fetch');
            return new Response('{"authed":true,"user":"ada"}', { status: 200 });
          }
          if (!web.up) throw new TypeError('Failed to fetch');
          return new Response('v=0 answer', { status: 200 });
        },
        peer: () => {
          const p = new StatsPeer();
          peers.push(p);
          return p as unknown as RTCPeerConnection;
        },
      },
      { getContext: () => null } as unknown as HTMLCanvasElement,
      { state: (s) => states.push(s), role: noop, ladder: noop, problem: noop, picture: noop },
    );
    const running = session.run();
    /** Moves time on by one session tick; the host sends `bytes` in it. */
    const tick = async (bytes: number) => {
      peers.at(-1)!.bytes += bytes;
      clock += 250;
      mock.timers.tick(250);
      await settle();
    };
    const end = async () => {
      (session as unknown as { stopped: boolean }).stopped = true;
      session.stop();
      await settle();
      mock.timers.tick(10_000);
      await running;
    };
    return { session, peers, states, asked, web, tick, end };
  }

  const whenLive = async (states: SessionState[]) => {
    for (let i = 0; i < 50 && states.at(-1)?.kind !== 'live'; i++) await settle();
    assert.equal(states.at(-1)?.kind, 'live');
  };

  test('a host gone with its web server ends the attempt within about a second, and is tried again within 2 s', async () => {
    const r = rig();
    try {
      await whenLive(r.states);
      for (let i = 0; i < 8; i++) await r.tick(120);
      assert.deepEqual(r.asked, [], 'a host that answers is never asked after');
      const lastHeard = clock;
      r.web.up = false;
      while (r.states.at(-1)?.kind === 'live' && clock - lastHeard < 5000) await r.tick(0);
      const s = r.states.at(-1)!;
      assert.equal(s.kind, 'reconnecting');
      if (s.kind !== 'reconnecting') return;
      assert.ok(clock - lastHeard <= SILENCE_MS + 500, `the loss was seen ${clock - lastHeard} ms after the host's last bytes`);
      assert.equal(s.reason, 'The host cannot be reached.');
      assert.equal(s.unreachable, true);
      assert.ok(s.retryInMs <= UNREACHABLE_WAIT_MAX_MS, `tried again in ${s.retryInMs} ms`);
      assert.equal(r.peers[0]!.connectionState, 'closed');
      // Offers the host cannot take are said the same way, and the waits stay within 2 s.
      const waits: number[] = [];
      for (let i = 0; i < 6; i++) {
        const last = r.states.at(-1) as Extract<SessionState, { kind: 'reconnecting' }>;
        clock += last.retryInMs;
        mock.timers.tick(last.retryInMs);
        for (let j = 0; j < 50 && r.states.length < 100 && (r.states.at(-1) === last || r.states.at(-1)?.kind === 'connecting'); j++) await settle();
        const next = r.states.at(-1)!;
        assert.equal(next.kind, 'reconnecting');
        if (next.kind !== 'reconnecting') return;
        assert.deepEqual([next.reason, next.unreachable], ['The host cannot be reached.', true]);
        waits.push(next.retryInMs);
      }
      assert.ok(waits.every((w) => w <= UNREACHABLE_WAIT_MAX_MS), waits.join(', '));
      // The host back: the next offer is answered and the session lives again.
      r.web.up = true;
      const last = r.states.at(-1) as Extract<SessionState, { kind: 'reconnecting' }>;
      clock += last.retryInMs;
      mock.timers.tick(last.retryInMs);
      await whenLive(r.states);
    } finally {
      await r.end();
    }
  });

  test('a quiet host whose web server answers keeps its connection, asked after once per silence', async () => {
    const r = rig();
    try {
      await whenLive(r.states);
      await r.tick(100);
      const start = clock;
      for (let i = 0; i < 20; i++) await r.tick(0); // 5 s of nothing on the connection
      assert.equal(r.states.at(-1)?.kind, 'live', 'no reconnect for a host that is there');
      assert.ok(r.asked.length >= 1, 'the web server was asked');
      assert.ok(r.asked.length <= Math.ceil((clock - start) / SILENCE_MS), `asked ${r.asked.length} times in ${clock - start} ms`);
      for (let i = 1; i < r.asked.length; i++) assert.ok(r.asked[i]! - r.asked[i - 1]! >= SILENCE_MS, 'never faster than the bound');
      const before = r.asked.length;
      for (let i = 0; i < 12; i++) await r.tick(80);
      assert.equal(r.asked.length, before, 'answering again, the host is asked after no more');
      assert.equal(r.peers.length, 1);
    } finally {
      await r.end();
    }
  });
});

describe('a WebTransport session whose host cannot be reached', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
  afterEach(() => mock.timers.reset());

  const refused = async (): Promise<Response> => {
    throw new TypeError('Failed to fetch');
  };
  const cases: [string, EntryPass | null, number[]][] = [
    ['asked directly: tried again within 2 s', null, [500, 1000, 2000, 2000, 2000, 2000]],
    ["through an edge: the edge's backoff kept", { ok: false, kind: 'network' }, [500, 1000, 2000, 4000, 8000, 8000]],
  ];
  for (const [name, pass, want] of cases) {
    test(name, async () => {
      const states: SessionState[] = [];
      const noop = () => {};
      const session = new WtSession(
        {
          hostname: 'h',
          port: '1',
          certHash: '',
          resumeToken: 'r'.repeat(32),
          decodeCaps: { av1: false, hevc: false },
          fetch: refused,
          ...(pass ? { entry: async () => pass } : {}),
        },
        { getContext: () => null } as unknown as HTMLCanvasElement,
        { state: (s) => states.push(s), role: noop, ladder: noop, problem: noop, picture: noop },
      );
      const running = session.run();
      const said: Extract<SessionState, { kind: 'reconnecting' }>[] = [];
      for (let i = 0; i < want.length; i++) {
        for (let j = 0; j < 50 && states.filter((s) => s.kind === 'reconnecting').length <= i; j++) await settle();
        const s = states.filter((x) => x.kind === 'reconnecting')[i];
        assert.ok(s && s.kind === 'reconnecting', `try ${i + 1} ends`);
        said.push(s);
        mock.timers.tick(s.retryInMs);
      }
      assert.deepEqual(
        said.map((s) => s.retryInMs),
        want,
      );
      assert.ok(
        said.every((s) => s.reason === 'The host cannot be reached.' && s.unreachable === true && !s.held),
        JSON.stringify(said),
      );
      session.stop();
      mock.timers.tick(10_000);
      await running;
    });
  }
});
