// The page's choice of transport: the order for each route and query, what the
// browser lacks, and the fallback state machine (a transport without a picture
// in 4 s, two failed tries before or after a picture, the last one kept); then
// the whole ChosenSession over stand-in sessions: one session at a time, the
// old one stopped before the next starts, the wait it announced kept, and the
// words the statistics overlay shows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { DecodeCaps, Outgoing } from '../src/control/codec.js';
import {
  ChosenSession,
  PICTURE_DEADLINE_MS,
  plan,
  shortReason,
  TransportChoice,
  unavailable,
  type BrowserOffer,
  type SessionMaker,
  type TransportId,
} from '../src/session/choose.js';
import type { SessionHooks, SessionState, ViewerSession } from '../src/session/shared.js';
import { ViewerStats } from '../src/stats/stats.js';

const ALL: BrowserOffer = { webTransport: true, peerConnection: true, videoDecoder: true, certHash: true };

describe('the order for a route and a query', () => {
  const cases: [string, 'root' | 'webrtc', string, TransportId[], boolean][] = [
    ['"/" starts at the top', 'root', '', ['wt', 'native', 'dc'], false],
    ['"webrtc" starts at native RTP', 'webrtc', '', ['native', 'dc'], false],
    ['?transport=wt forces WebTransport', 'webrtc', '?transport=wt', ['wt'], true],
    ['?transport=native forces native RTP', 'root', '?transport=native', ['native'], true],
    ['?transport=dc forces data channels', 'root', '?transport=dc&stats', ['dc'], true],
    ['"webrtc?native" stays on native RTP', 'webrtc', '?native&stats', ['native'], true],
    ['"?native" means nothing on "/"', 'root', '?native', ['wt', 'native', 'dc'], false],
  ];
  for (const [name, route, search, order, forced] of cases) {
    test(name, () => {
      const p = plan(route, search);
      assert.deepEqual(p.order, order);
      assert.equal(p.forced, forced);
      assert.equal(p.note, '');
    });
  }

  test('an unknown transport is said and the route keeps its own order', () => {
    const p = plan('root', `?transport=${'x'.repeat(40)}`);
    assert.deepEqual(p.order, ['wt', 'native', 'dc']);
    assert.equal(p.forced, false);
    assert.match(p.note, /^Unknown transport "x{16}…" ignored/);
  });
});

describe('what the browser lacks', () => {
  test('each transport names what is missing', () => {
    assert.equal(unavailable('wt', { ...ALL, webTransport: false }), 'WebTransport unavailable');
    assert.equal(unavailable('wt', { ...ALL, certHash: false }), 'no certificate hash for WebTransport');
    assert.equal(unavailable('dc', { ...ALL, videoDecoder: false }), 'WebCodecs unavailable');
    // The browser plays the native track itself: no WebCodecs needed.
    assert.equal(unavailable('native', { ...ALL, videoDecoder: false }), null);
    assert.equal(unavailable('native', { ...ALL, peerConnection: false }), 'WebRTC unavailable');
  });

  test('transports the browser cannot use are passed over at once, in order, with their reasons', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], { ...ALL, webTransport: false });
    assert.equal(c.current, 'native');
    assert.equal(c.describe(), 'native RTP (WebTransport unavailable)');
    const none = new TransportChoice(['wt', 'dc'], { ...ALL, webTransport: false, peerConnection: false });
    assert.equal(none.current, null);
    assert.deepEqual(
      none.passed.map((p) => p.id),
      ['wt', 'dc'],
    );
  });
});

const failed = (reason: string, retryInMs = 500): SessionState => ({ kind: 'reconnecting', attempt: 1, reason, retryInMs });

describe('the fallback state machine', () => {
  test('no picture within 4 s passes the transport over, with the last reason kept', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], ALL);
    c.begin(1000);
    assert.equal(c.state({ kind: 'connecting', attempt: 1 }, 0).kind, 'stay');
    assert.equal(c.state(failed('The connection to the host failed (timed out).'), 0).kind, 'stay');
    assert.equal(c.tick(1000 + PICTURE_DEADLINE_MS - 1).kind, 'stay');
    const d = c.tick(1000 + PICTURE_DEADLINE_MS);
    assert.deepEqual(d, { kind: 'move', from: 'wt', to: 'native', reason: 'no picture within 4 s (timed out)', waitMs: 0 });
    assert.equal(c.current, 'native');
    c.begin(6000);
    assert.equal(c.tick(6000 + PICTURE_DEADLINE_MS - 1).kind, 'stay', 'the deadline starts again with the next transport');
  });

  test('two failed first tries move down after the wait the transport announced', () => {
    const c = new TransportChoice(['native', 'dc'], ALL);
    c.begin(0);
    const refusal = 'The host could not start a session (native RTP video path not negotiated).';
    assert.equal(c.state(failed(refusal, 500), 0).kind, 'stay');
    const d = c.state(failed(refusal, 1000), 0);
    assert.deepEqual(d, { kind: 'move', from: 'native', to: 'dc', reason: 'native RTP video path not negotiated', waitMs: 1000 });
    assert.equal(c.describe(), 'WebRTC data channels (native RTP: native RTP video path not negotiated)');
  });

  test('a drop after a picture resumes on the same transport, then moves down after two failed tries', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], ALL);
    c.begin(0);
    c.state({ kind: 'live' }, 0);
    c.picture();
    assert.equal(c.tick(60_000).kind, 'stay', 'a transport that painted has no deadline');
    assert.equal(c.state(failed('The host closed the session.'), 0).kind, 'stay', 'the drop itself resumes');
    assert.equal(c.state(failed('The host cannot be reached.', 1000), 0).kind, 'stay', 'first failed try');
    const d = c.state(failed('The host cannot be reached.', 2000), 0);
    assert.deepEqual(d, { kind: 'move', from: 'wt', to: 'native', reason: 'lost: The host cannot be reached', waitMs: 2000 });
  });

  test('a resumed picture forgives the tries before it', () => {
    const c = new TransportChoice(['wt', 'dc'], ALL);
    c.begin(0);
    c.picture();
    c.state(failed('drop'), 0);
    c.state(failed('try 1'), 0);
    c.picture();
    c.state(failed('drop again'), 0);
    assert.equal(c.state(failed('try 1'), 0).kind, 'stay');
    assert.equal(c.current, 'wt');
  });

  test('a host that holds the session back (paused, busy) costs the transport nothing, and its deadline waits', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], ALL);
    c.begin(0);
    const paused: SessionState = { kind: 'reconnecting', attempt: 1, reason: 'Remote access to this Mac is paused.', retryInMs: 8000, held: true };
    for (let i = 0; i < 4; i++) assert.equal(c.state(paused, i * 8000).kind, 'stay');
    assert.equal(c.tick(60_000).kind, 'stay', 'no deadline while held');
    c.state({ kind: 'connecting', attempt: 5 }, 60_000);
    assert.equal(c.tick(60_000 + PICTURE_DEADLINE_MS - 1).kind, 'stay', 'the deadline starts when the host lets the page try');
    assert.equal(c.tick(60_000 + PICTURE_DEADLINE_MS).kind, 'move');
    // After a picture too: a drop, then the host paused, never moves down.
    const p = new TransportChoice(['wt', 'dc'], ALL);
    p.begin(0);
    p.picture();
    p.state(failed('The host closed the session.'), 0);
    for (let i = 0; i < 4; i++) assert.equal(p.state(paused, i).kind, 'stay');
    assert.equal(p.current, 'wt');
  });

  test('a session another viewer took over costs the transport nothing, and no deadline runs until it is taken back', () => {
    const c = new TransportChoice(['native', 'dc'], ALL);
    c.begin(0);
    assert.equal(c.state({ kind: 'taken-over', reason: 'Another viewer took this session over.' }, 1000).kind, 'stay');
    assert.equal(c.tick(60_000).kind, 'stay', 'no deadline while the page waits for the person');
    c.state({ kind: 'connecting', attempt: 1 }, 60_000);
    assert.equal(c.tick(60_000 + PICTURE_DEADLINE_MS - 1).kind, 'stay', 'the deadline starts when the page takes it back');
    assert.equal(c.tick(60_000 + PICTURE_DEADLINE_MS).kind, 'move');
  });

  const unreachable = (retryInMs = 500): SessionState => ({ kind: 'reconnecting', attempt: 1, reason: 'The host cannot be reached.', retryInMs, unreachable: true });

  test('a host that cannot be reached costs the transport no tries, before or after a picture, and its deadline waits', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], ALL);
    c.begin(0);
    for (let i = 0; i < 6; i++) {
      c.state({ kind: 'connecting', attempt: i + 1 }, i * 2000);
      assert.equal(c.state(unreachable(), i * 2000 + 10).kind, 'stay');
    }
    assert.equal(c.tick(60_000).kind, 'stay', 'no deadline while the host is down');
    assert.equal(c.current, 'wt');
    // After a picture: the drop said as the host gone, then the host down, never moves down; the tries after
    // the host answers again count from there.
    const p = new TransportChoice(['wt', 'dc'], ALL);
    p.begin(0);
    p.picture();
    for (let i = 0; i < 6; i++) assert.equal(p.state(unreachable(), i).kind, 'stay');
    assert.equal(p.current, 'wt');
    assert.equal(p.state(failed('The connection to the host failed (refused).'), 10).kind, 'stay');
    assert.equal(p.state(failed('The connection to the host failed (refused).'), 20).kind, 'move', 'two real failures still move down');
  });

  test('a transport passed over while the host was down is tried again, best first, once a lower one paints', () => {
    const c = new TransportChoice(['wt', 'native', 'dc'], ALL);
    c.begin(0);
    c.picture();
    c.state(failed('The connection was lost (network).'), 0);
    c.state(unreachable(), 10);
    c.state({ kind: 'connecting', attempt: 3 }, 20);
    // The host's web server is back before its WebTransport endpoint.
    c.state(failed('The connection to the host failed (refused).'), 30);
    const down = c.state(failed('The connection to the host failed (refused).', 1000), 40);
    assert.deepEqual(down, { kind: 'move', from: 'wt', to: 'native', reason: 'lost: refused', waitMs: 1000 });
    // native RTP fails on its own account with the host up: passed over for good.
    c.begin(1000);
    c.state(failed('The host could not start a session (native RTP video path not negotiated).'), 1000);
    assert.equal(c.state(failed('The host could not start a session (native RTP video path not negotiated).'), 1100).kind, 'move');
    c.begin(2000);
    assert.equal(c.tick(2100).kind, 'stay', 'nothing moves before the picture');
    c.picture();
    assert.deepEqual(c.tick(2200), { kind: 'move', from: 'dc', to: 'wt', reason: 'the host answers again', waitMs: 0, back: true });
    assert.equal(c.current, 'wt');
    assert.equal(c.describe(), 'WebTransport (native RTP: native RTP video path not negotiated)');
    // Tried again once only: failing now, it moves down past native RTP (still passed over) and stays down.
    c.begin(3000);
    c.state(failed('The connection to the host failed (refused).'), 3000);
    assert.deepEqual(c.state(failed('The connection to the host failed (refused).'), 3100), {
      kind: 'move',
      from: 'wt',
      to: 'dc',
      reason: 'refused',
      waitMs: 500,
    });
    c.begin(4000);
    c.picture();
    assert.equal(c.tick(4100).kind, 'stay');
    assert.equal(c.current, 'dc');
  });

  test('a transport passed over with the host up is not tried again when a lower one paints', () => {
    const c = new TransportChoice(['wt', 'dc'], ALL);
    c.begin(0);
    c.state(failed('The connection to the host failed (refused).'), 0);
    c.state(failed('The connection to the host failed (refused).'), 10);
    c.begin(100);
    c.state(unreachable(), 200); // the host went down only after the move
    c.picture();
    assert.equal(c.tick(300).kind, 'stay');
    assert.equal(c.current, 'dc');
  });

  test('the last transport left, or one forced, is never passed over', () => {
    for (const order of [['dc'], ['wt']] as TransportId[][]) {
      const c = new TransportChoice(order, ALL);
      c.begin(0);
      for (let i = 0; i < 5; i++) assert.equal(c.state(failed('no'), 0).kind, 'stay');
      assert.equal(c.tick(10 * PICTURE_DEADLINE_MS).kind, 'stay');
      assert.equal(c.current, order[0]);
      assert.equal(c.passed.length, 0);
    }
  });

  test('the host\'s words are taken out of the session\'s sentence', () => {
    assert.equal(shortReason('The host could not start a session (500 oops).'), '500 oops');
    assert.equal(shortReason('The host could not start a session (no reason given).'), 'The host could not start a session (no reason given)');
    assert.equal(shortReason('The host cannot be reached.'), 'The host cannot be reached');
  });
});

/** A stand-in session: its run() lasts until stop() or logout(); the test plays its states. */
class FakeSession implements ViewerSession {
  readonly stats = new ViewerStats();
  readonly transport = 'fake';
  readonly sent: Outgoing[] = [];
  sound: boolean[] = [];
  stopped = false;
  private end: (() => void) | null = null;
  constructor(
    readonly id: TransportId,
    readonly hooks: SessionHooks,
  ) {}
  run(): Promise<void> {
    return new Promise((resolve) => (this.end = resolve));
  }
  retryNow(): void {}
  async logout(): Promise<void> {
    this.hooks.state({ kind: 'signed-out', reason: 'You have signed out.' });
    this.end?.();
  }
  stop(): void {
    this.stopped = true;
    this.end?.();
  }
  setSound(on: boolean): void {
    this.sound.push(on);
  }
  sendInput(msg: Outgoing): void {
    this.sent.push(msg);
  }
}

function harness(order: TransportId[], offer: BrowserOffer = ALL) {
  const made: FakeSession[] = [];
  const states: SessionState[] = [];
  const pictures: number[] = [];
  const lost = { count: 0 };
  let now = 0;
  const maker = (id: TransportId): SessionMaker => ({
    session(_c, _d, _canvas, hooks) {
      const s = new FakeSession(id, hooks);
      made.push(s);
      return s;
    },
  });
  const hooks: SessionHooks = {
    state: (s) => states.push(s),
    role: () => undefined,
    ladder: () => undefined,
    problem: () => undefined,
    picture: (w) => pictures.push(w),
    controlLost: () => lost.count++,
  };
  const choice = new TransportChoice(order, offer);
  const session = new ChosenSession(
    choice,
    {
      config: null,
      decodeCaps: {} as DecodeCaps,
      canvas: {} as HTMLCanvasElement,
      makers: { wt: maker('wt'), native: maker('native'), dc: maker('dc') },
      now: () => now,
    },
    hooks,
  );
  return { made, states, pictures, lost, session, choice, setNow: (t: number) => (now = t) };
}

const turn = (ms = 0) => new Promise((r) => setTimeout(r, ms));

describe('the chosen session', () => {
  test('the deadline stops the first session before the next starts, and the overlay names both', async () => {
    const h = harness(['wt', 'native', 'dc'], { ...ALL, webTransport: false });
    const running = h.session.run();
    assert.deepEqual(
      h.made.map((s) => s.id),
      ['native'],
    );
    h.session.setSound(true);
    h.setNow(PICTURE_DEADLINE_MS);
    await turn(150);
    assert.deepEqual(
      h.made.map((s) => s.id),
      ['native', 'dc'],
    );
    assert.equal(h.made[0]!.stopped, true);
    assert.deepEqual(h.made[1]!.sound, [true], 'the sound wish goes to the next session');
    assert.equal(h.session.transport, 'WebRTC data channels (WebTransport unavailable; native RTP: no picture within 4 s)');
    const said = h.states.at(-1)!;
    assert.equal(said.kind, 'reconnecting');
    assert.match((said as { reason: string }).reason, /native RTP passed over \(no picture within 4 s\); trying WebRTC data channels/);
    assert.equal(h.lost.count, 1, 'the page hears once that the old control channel is gone');
    // The old session's late words reach nothing; the new one's do.
    h.made[0]!.hooks.controlLost?.();
    assert.equal(h.lost.count, 1);
    h.made[0]!.hooks.picture(1, 1);
    h.made[1]!.hooks.picture(2, 2);
    assert.deepEqual(h.pictures, [2]);
    h.session.sendInput({ t: 'claim' } as Outgoing);
    assert.equal(h.made[1]!.sent.length, 1);
    await h.session.logout();
    await running;
    assert.equal(h.states.at(-1)!.kind, 'signed-out');
  });

  test('two refused tries move on no sooner than the announced wait', async () => {
    const h = harness(['native', 'dc']);
    const running = h.session.run();
    const native = h.made[0]!;
    native.hooks.state({ kind: 'connecting', attempt: 1 });
    native.hooks.state(failed('The host could not start a session (native RTP video path not negotiated).', 50));
    assert.equal(h.states.at(-1)!.kind, 'reconnecting', 'the first failure is the session\'s own retry');
    const at = Date.now();
    native.hooks.state(failed('The host could not start a session (native RTP video path not negotiated).', 300));
    await turn(0);
    assert.equal(native.stopped, true);
    assert.equal(h.made.length, 1, 'not before the wait');
    while (h.made.length < 2) await turn(10);
    assert.ok(Date.now() - at >= 290, `the next began ${Date.now() - at} ms later`);
    assert.equal(h.made[1]!.id, 'dc');
    assert.deepEqual(h.choice.passed, [{ id: 'native', reason: 'native RTP video path not negotiated' }]);
    h.session.stop();
    await running;
  });

  test('signing out while the page waits to move on signs out', async () => {
    const h = harness(['native', 'dc']);
    const running = h.session.run();
    const native = h.made[0]!;
    native.hooks.state(failed('refused', 50));
    native.hooks.state(failed('refused', 5000));
    await turn(20);
    assert.equal(native.stopped, true);
    await h.session.logout();
    await running;
    assert.equal(h.states.at(-1)!.kind, 'signed-out');
    assert.equal(h.made.length, 1, 'no next session after the sign-out');
  });

  test('a lower transport that paints after the host was down gives way to the one passed over, said in words', async () => {
    const h = harness(['wt', 'dc']);
    const running = h.session.run();
    const wt = h.made[0]!;
    wt.hooks.picture(640, 360);
    wt.hooks.state(failed('The connection was lost (network).'));
    wt.hooks.state({ kind: 'reconnecting', attempt: 2, reason: 'The host cannot be reached.', retryInMs: 20, unreachable: true });
    wt.hooks.state(failed('The connection to the host failed (refused).', 20));
    wt.hooks.state(failed('The connection to the host failed (refused).', 20));
    for (let i = 0; i < 100 && h.made.length < 2; i++) await turn(10);
    const dc = h.made[1]!;
    assert.equal(dc.id, 'dc');
    dc.hooks.picture(640, 360);
    for (let i = 0; i < 100 && h.made.length < 3; i++) await turn(10);
    assert.equal(dc.stopped, true, 'the painting fallback is stopped first');
    assert.equal(h.made[2]!.id, 'wt');
    const said = h.states.at(-1)!;
    assert.equal(said.kind, 'reconnecting');
    assert.equal((said as { reason: string }).reason, 'The host answers again; trying WebTransport again.');
    assert.equal(h.session.transport, 'WebTransport');
    h.session.stop();
    await running;
  });

  test('a painting session stays through a drop and its first failed try', async () => {
    const h = harness(['wt', 'dc']);
    const running = h.session.run();
    const wt = h.made[0]!;
    wt.hooks.state({ kind: 'live' });
    wt.hooks.picture(640, 360);
    h.setNow(60_000);
    await turn(150);
    wt.hooks.state(failed('The host closed the session.'));
    wt.hooks.state(failed('The host cannot be reached.'));
    wt.hooks.state({ kind: 'live' });
    await turn(150);
    assert.equal(h.made.length, 1);
    assert.equal(wt.stopped, false);
    assert.equal(h.session.transport, 'WebTransport');
    h.session.stop();
    await running;
  });
});
