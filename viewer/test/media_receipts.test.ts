// The media receipts of the host's capacity trains: when the page sends them
// (around a train's markers, never for every frame), what they name (the
// unit's frame id and epoch, when the whole unit came), and which kind each
// carrier and lane sends. Both sessions are driven whole, through a stand-in
// peer connection and a stand-in transport: a base unit and a chroma unit of a
// train are receipted, a unit still missing a chunk (or whose stream was reset)
// is not.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import {
  DC_RECEIPT_TAGS,
  HOLD_MS,
  MAX_RECENT,
  MediaReceipts,
  RECENT_MS,
  WT_FRAME_RECEIPT_TAGS,
  WT_SINGLE_RECEIPT_TAGS,
  type ReceivedUnit,
} from '../src/session/receipts.js';
import { newLaneContext, onLaneUnit, type LaneSink } from '../src/session/shared.js';
import { RtcSession } from '../src/session/webrtc.js';
import { WtSession, type TransportLike } from '../src/session/wt.js';
import { CHUNK_PIECE } from '../src/wire/chunks.js';
import { KIND_DELTA, KIND_INIT, KIND_KEY, KIND_MASK, KIND_PROBE, KIND_RKEY, LaneReader, type Unit } from '../src/wire/lane.js';
import { FakePeer } from './fake_rtc.js';
import { concat, unit } from './support.js';

const enc = new TextEncoder();
const dec = new TextDecoder();

function u32(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n);
  return b;
}

/** A video payload: frame id, time stamp, a few bytes of picture. */
function media(fid: number, bytes = 8): Uint8Array {
  return concat(u32(fid), new Uint8Array(8), new Uint8Array(bytes).fill(9));
}

function initPayload(role: string, sid: number, epoch: number): Uint8Array {
  return enc.encode(JSON.stringify({ role, codec: 'avc1.42E01F', codedWidth: 320, codedHeight: 192, sid, epoch }));
}

function probePayload(sid: number, epoch: number, id: number, seq: number): Uint8Array {
  const p = new Uint8Array(30);
  const v = new DataView(p.buffer);
  v.setUint32(0, sid);
  v.setUint32(4, epoch);
  v.setUint32(8, id);
  v.setUint16(12, seq);
  return p;
}

function one(kind: number, payload: Uint8Array): Unit {
  const [u] = new LaneReader().push(unit(kind, payload));
  assert.ok(u);
  return u;
}

const base = (fid: number, epoch = 3): ReceivedUnit => ({ lane: 'base', sid: 0, epoch, fid });

describe('when the page receipts media units', () => {
  function recorder(tags = DC_RECEIPT_TAGS) {
    const sent: Outgoing[] = [];
    return { sent, r: new MediaReceipts((m) => sent.push(m), tags) };
  }

  test('nothing is receipted without a marker; units inside a window are, with their members', () => {
    const { sent, r } = recorder();
    r.unit(base(1), 1000);
    assert.deepEqual(sent, []);
    r.marker(5000);
    r.unit(base(2), 5010.4);
    r.unit({ lane: 'chroma', sid: 0, epoch: 3, fid: 2 }, 5011);
    assert.deepEqual(sent, [
      { t: 'dc_media_receipt', sid: 0, epoch: 3, fid: 2, recv_us: 5_010_400 },
      { t: 'dc_chroma_receipt', sid: 0, epoch: 3, fid: 2, recv_us: 5_011_000 },
    ]);
  });

  test('units that came just before the first marker are receipted when it comes, once', () => {
    const { sent, r } = recorder();
    r.unit(base(10), 1000 - RECENT_MS - 1); // too old to be the train's
    r.unit(base(11), 1000 - RECENT_MS);
    r.unit(base(12), 990);
    r.marker(1000);
    r.marker(1001); // the window is open: nothing is replayed twice
    assert.deepEqual(
      sent.map((m) => [m.fid, m.recv_us]),
      [
        [11, (1000 - RECENT_MS) * 1000],
        [12, 990_000],
      ],
    );
  });

  test('the window lasts HOLD_MS after the latest marker', () => {
    const cases = [
      { at: 1000 + HOLD_MS - 1, sent: true },
      { at: 1000 + HOLD_MS, sent: false },
      { at: 1000 + 200 + HOLD_MS - 1, sent: true, second: 1200 },
    ];
    for (const c of cases) {
      const { sent, r } = recorder();
      r.marker(1000);
      if (c.second !== undefined) r.marker(c.second);
      r.unit(base(5), c.at);
      assert.equal(sent.length, c.sent ? 1 : 0, JSON.stringify(c));
    }
  });

  test("another stream's units are never receipted, and at most MAX_RECENT units are kept", () => {
    const { sent, r } = recorder();
    r.unit({ lane: 'base', sid: 2, epoch: 3, fid: 1 }, 900);
    for (let i = 0; i < MAX_RECENT + 5; i++) r.unit(base(100 + i), 950);
    r.marker(1000);
    assert.equal(sent.length, MAX_RECENT);
    assert.equal(sent[0]!.fid, 105, 'the oldest went first');
    r.unit({ lane: 'base', sid: 2, epoch: 3, fid: 1 }, 1001);
    assert.equal(sent.length, MAX_RECENT);
  });

  test('a new connection forgets the window and the kept units', () => {
    const { sent, r } = recorder();
    r.unit(base(1), 990);
    r.marker(1000);
    r.reset();
    r.unit(base(2), 1010);
    assert.equal(sent.length, 1);
  });

  test('each carrier sends its own kinds, and a stamp of 0 goes as 1', () => {
    const cases = [
      { tags: DC_RECEIPT_TAGS, kinds: ['dc_media_receipt', 'dc_chroma_receipt'] },
      { tags: WT_SINGLE_RECEIPT_TAGS, kinds: ['wt_single_media_receipt', 'wt_single_chroma_receipt'] },
      { tags: WT_FRAME_RECEIPT_TAGS, kinds: ['wt_frame_media_receipt', 'wt_frame_chroma_receipt'] },
    ];
    for (const c of cases) {
      const { sent, r } = recorder(c.tags);
      r.marker(0);
      r.unit(base(1), 0);
      r.unit({ lane: 'chroma', sid: 0, epoch: 3, fid: 1 }, 0);
      assert.deepEqual(
        sent.map((m) => [m.t, m.recv_us]),
        [
          [c.kinds[0], 1],
          [c.kinds[1], 1],
        ],
      );
    }
  });
});

describe('which lane units reach the receipts', () => {
  test('whole video units of base and chroma lanes, with the frame id and the epoch', () => {
    const cases = [
      { role: 'base', kind: KIND_KEY, lane: 'base' },
      { role: 'base', kind: KIND_DELTA, lane: 'base' },
      { role: 'base', kind: KIND_RKEY, lane: 'base' },
      { role: 'chroma', kind: KIND_DELTA, lane: 'chroma' },
      { role: 'base', kind: KIND_MASK, lane: null },
      { role: 'base', kind: KIND_PROBE, lane: null, payload: probePayload(0, 3, 9, 0) },
      { role: 'other', kind: KIND_DELTA, lane: null },
    ];
    for (const c of cases) {
      const got: Array<[ReceivedUnit, number, boolean]> = [];
      const sink: LaneSink = { video: () => null, probe: () => {}, media: (u, at, single) => got.push([u, at, single]) };
      const ctx = newLaneContext(true);
      // A unit that overtakes the INIT waits for it, and keeps its arrival.
      onLaneUnit(one(c.kind, c.payload ?? media(77)), 5, ctx, sink);
      onLaneUnit(one(KIND_INIT, initPayload(c.role, 0, 3)), 6, ctx, sink);
      assert.deepEqual(got, c.lane ? [[{ lane: c.lane, sid: 0, epoch: 3, fid: 77 }, 5, true]] : [], JSON.stringify(c));
    }
  });

  test("the unit's own epoch and whole-arrival time win over its lane's and its hand-on", () => {
    const got: Array<[ReceivedUnit, number, boolean]> = [];
    const sink: LaneSink = { video: () => null, probe: () => {}, media: (u, at, single) => got.push([u, at, single]) };
    const ctx = newLaneContext(false);
    onLaneUnit(one(KIND_INIT, initPayload('base', 0, 3)), 1, ctx, sink);
    const u = one(KIND_DELTA, media(8));
    u.epoch = 4;
    u.receivedAt = 2;
    onLaneUnit(u, 9, ctx, sink);
    onLaneUnit(one(KIND_DELTA, media(5, 0).subarray(0, 11)), 9, ctx, sink); // shorter than a media head
    assert.deepEqual(got, [[{ lane: 'base', sid: 0, epoch: 4, fid: 8 }, 2, false]]);
  });
});

// --- The data-channel session through a stand-in peer connection -------------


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

/** One chunk message of a lane: [u32 sequence][u16 index][u16 count][piece]. */
function chunk(seq: number, index: number, count: number, piece: Uint8Array): Uint8Array {
  const head = new Uint8Array(8);
  const v = new DataView(head.buffer);
  v.setUint32(0, seq);
  v.setUint16(4, index);
  v.setUint16(6, count);
  return concat(head, piece);
}

/** A lane unit behind the multistream envelope, cut into chunks as the host cuts it. */
function chunks(seq: number, sid: number, epoch: number, kind: number, payload: Uint8Array): Uint8Array[] {
  const whole = concat(new Uint8Array([0xfc, 0]), u32(sid), u32(epoch), u32(seq), unit(kind, payload));
  const count = Math.ceil(whole.length / CHUNK_PIECE);
  return Array.from({ length: count }, (_, i) => chunk(seq, i, count, whole.subarray(i * CHUNK_PIECE, (i + 1) * CHUNK_PIECE)));
}

describe('the data-channel session receipts a capacity train', () => {
  let clock = 0;
  beforeEach(() => {
    clock = 10_000;
    mock.method(performance, 'now', () => clock);
    // The session's timers (its tick, the wait for the control channel) stay the test's.
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    (globalThis as Record<string, unknown>).VideoDecoder = FakeDecoder;
    (globalThis as Record<string, unknown>).EncodedVideoChunk = class {};
  });
  afterEach(() => {
    mock.timers.reset();
    mock.restoreAll();
  });

  test('base and chroma units of a train go as dc receipts on "feedback"; a unit missing a chunk does not', async () => {
    let greeted!: () => void;
    const live = new Promise<void>((resolve) => (greeted = resolve));
    let peer!: FakePeer;
    const fetch = async () => new Response('v=0 answer', { status: 200 });
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const noop = () => {};
    const hooks = { state: noop, role: noop, ladder: noop, problem: noop, picture: noop };
    const session = new RtcSession(
      {
        decodeCaps: { av1: false, hevc: false },
        fetch,
        peer: () => (peer = new FakePeer(() => greeted())) as unknown as RTCPeerConnection,
      },
      canvas,
      hooks,
    );
    const running = session.run();
    await live;
    try {
      await train(peer, (ms) => (clock += ms));
    } finally {
      (session as unknown as { stopped: boolean }).stopped = true;
      peer.connectionState = 'closed';
      peer.onconnectionstatechange?.();
      await running;
    }
  });
});

/** The host's side of the train, with the page's clock moved by `advance`. */
async function train(peer: FakePeer, advance: (ms: number) => void): Promise<void> {
  const feedback = peer.channels.get('feedback')!;
  const receipts = () =>
    feedback.sent.map((b) => JSON.parse(dec.decode(b)) as Outgoing).filter((m) => m.t === 'dc_media_receipt' || m.t === 'dc_chroma_receipt');

  const baseLane = peer.lane('video-1');
  const chromaLane = peer.lane('video-2');
  for (const c of chunks(0, 0, 3, KIND_INIT, initPayload('base', 0, 3))) baseLane.deliver(c);
  for (const c of chunks(0, 0, 3, KIND_INIT, initPayload('chroma', 0, 3))) chromaLane.deliver(c);
  const t0 = 10_000;
  // Before any train: a delta is shown and not receipted.
  for (const c of chunks(1, 0, 3, KIND_KEY, media(40))) baseLane.deliver(c);
  advance(RECENT_MS + 1);
  assert.deepEqual(receipts(), []);

  // A chroma unit of the train overtakes its first marker; then a marker, a delta of two chunks, and a
  // delta whose second chunk never comes.
  advance(5);
  for (const c of chunks(1, 0, 3, KIND_DELTA, media(41))) chromaLane.deliver(c);
  advance(5);
  for (const c of chunks(2, 0, 3, KIND_PROBE, probePayload(0, 3, 9, 0))) baseLane.deliver(c);
  const [first, second] = chunks(3, 0, 3, KIND_DELTA, media(41, CHUNK_PIECE));
  baseLane.deliver(first!);
  advance(7);
  baseLane.deliver(second!);
  const [partial] = chunks(4, 0, 3, KIND_DELTA, media(42, CHUNK_PIECE));
  baseLane.deliver(partial!);

  const at = (ms: number) => ms * 1000;
  assert.deepEqual(receipts(), [
    { t: 'dc_chroma_receipt', sid: 0, epoch: 3, fid: 41, recv_us: at(t0 + RECENT_MS + 6) },
    { t: 'dc_media_receipt', sid: 0, epoch: 3, fid: 41, recv_us: at(t0 + RECENT_MS + 18) },
  ]);
  assert.ok(
    feedback.sent.some((b) => (JSON.parse(dec.decode(b)) as Outgoing).t === 'dc_probe_receipt'),
    'the marker has its own receipt',
  );
}

// --- The WebTransport session through a stand-in transport --------------------

class FakeTransport {
  readonly ready = Promise.resolve(undefined);
  readonly closed: Promise<WebTransportCloseInfo>;
  readonly incomingUnidirectionalStreams: ReadableStream<ReadableStream<Uint8Array>>;
  readonly datagrams: WebTransportDatagramDuplexStream;
  readonly received: Outgoing[] = [];
  settle!: (info: WebTransportCloseInfo) => void;
  private uni!: ReadableStreamDefaultController<ReadableStream<Uint8Array>>;
  private pending = new Uint8Array(0);

  constructor() {
    this.closed = new Promise((resolve) => (this.settle = resolve));
    this.incomingUnidirectionalStreams = new ReadableStream({ start: (c) => void (this.uni = c) });
    const readable = new ReadableStream<Uint8Array>();
    this.datagrams = { readable, writable: new WritableStream() } as unknown as WebTransportDatagramDuplexStream;
  }

  async createBidirectionalStream(): Promise<WebTransportBidirectionalStream> {
    const readable = new ReadableStream<Uint8Array>();
    const writable = new WritableStream<Uint8Array>({ write: (chunk) => this.fromViewer(chunk) });
    return { readable, writable } as unknown as WebTransportBidirectionalStream;
  }

  close(): void {
    this.settle({ closeCode: 0, reason: '' });
  }

  /** One stream of the host's, its bytes in one chunk; `reset` ends it with an error instead of its end. */
  stream(bytes: Uint8Array, reset = false): void {
    this.uni.enqueue(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(bytes);
          if (reset) c.error(new Error('reset'));
          else c.close();
        },
      }),
    );
  }

  private fromViewer(chunk: Uint8Array): void {
    const data = concat(this.pending, chunk);
    let at = 0;
    while (data.length - at >= 4) {
      const len = new DataView(data.buffer, data.byteOffset + at).getUint32(0);
      if (data.length - at - 4 < len) break;
      this.received.push(JSON.parse(dec.decode(data.subarray(at + 4, at + 4 + len))) as Outgoing);
      at += 4 + len;
    }
    this.pending = data.slice(at);
  }
}

/** Turns the event loop until `ready` holds; no clock time passes. */
async function settled(ready: () => boolean): Promise<void> {
  for (let i = 0; i < 1000 && !ready(); i++) await new Promise<void>((r) => setImmediate(r));
  assert.ok(ready(), 'the page got there');
}

describe('the WebTransport session receipts a capacity train', () => {
  beforeEach(() => {
    mock.method(performance, 'now', () => 20_000);
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    (globalThis as Record<string, unknown>).VideoDecoder = FakeDecoder;
    (globalThis as Record<string, unknown>).EncodedVideoChunk = class {};
  });
  afterEach(() => {
    mock.timers.reset();
    mock.restoreAll();
  });

  test('a single-stream lane sends wt_single kinds, frame streams wt_frame kinds; a reset unit stream nothing', async () => {
    const t = new FakeTransport();
    const fetch = async () => new Response(JSON.stringify({ ticket: 'a'.repeat(64) }), { status: 200 });
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const noop = () => {};
    const hooks = { state: noop, role: noop, ladder: noop, problem: noop, picture: noop };
    const session = new WtSession(
      {
        hostname: 'h',
        port: '1',
        certHash: '',
        resumeToken: 'r',
        decodeCaps: { av1: false, hevc: false },
        fetch,
        connect: () => t as unknown as TransportLike,
      },
      canvas,
      hooks,
    );
    const running = session.run();
    try {
      await settled(() => t.received.some((m) => m.t === 'stream_sub'));
      // A single-stream lane: INIT, a marker, a delta; then a lane of another stream.
      t.stream(
        concat(unit(KIND_INIT, initPayload('base', 0, 3)), unit(KIND_PROBE, probePayload(0, 3, 9, 0)), unit(KIND_DELTA, media(50))),
      );
      t.stream(concat(unit(KIND_INIT, initPayload('base', 2, 3)), unit(KIND_PROBE, probePayload(2, 3, 9, 0)), unit(KIND_DELTA, media(51))));
      // Frame streams of epoch 4: each lane's INIT and a delta, a marker on a stream of its own, and a delta
      // whose stream the host reset before its end.
      const frameStream = (lane: number, seq: number, u: Uint8Array) => concat(new Uint8Array([0xfc, lane]), u32(0), u32(4), u32(seq), u);
      t.stream(frameStream(0, 0, unit(KIND_INIT, initPayload('base', 0, 4))));
      t.stream(frameStream(1, 0, unit(KIND_INIT, initPayload('chroma', 0, 4))));
      t.stream(concat(new Uint8Array([0xfe, 0]), u32(0), u32(4), u32(1), unit(KIND_PROBE, probePayload(0, 4, 11, 0))));
      t.stream(frameStream(0, 1, unit(KIND_DELTA, media(60))));
      t.stream(frameStream(1, 1, unit(KIND_DELTA, media(60))));
      t.stream(frameStream(0, 2, unit(KIND_DELTA, media(61))), true);
      const kinds = ['wt_single_media_receipt', 'wt_single_chroma_receipt', 'wt_frame_media_receipt', 'wt_frame_chroma_receipt'];
      const receipts = () => t.received.filter((m) => kinds.includes(m.t));
      await settled(() => receipts().length >= 3 && t.received.filter((m) => m.t === 'wt_frame_probe_receipt').length === 1);
      // The reset stream's turn has come and gone too.
      for (let i = 0; i < 50; i++) await new Promise<void>((r) => setImmediate(r));
      const sorted = receipts().sort((a, b) => a.t.localeCompare(b.t));
      assert.deepEqual(sorted, [
        { t: 'wt_frame_chroma_receipt', sid: 0, epoch: 4, fid: 60, recv_us: 20_000_000 },
        { t: 'wt_frame_media_receipt', sid: 0, epoch: 4, fid: 60, recv_us: 20_000_000 },
        { t: 'wt_single_media_receipt', sid: 0, epoch: 3, fid: 50, recv_us: 20_000_000 },
      ]);
    } finally {
      (session as unknown as { stopped: boolean }).stopped = true;
      t.settle({ closeCode: 0, reason: 'done' });
      await running;
    }
  });
});
