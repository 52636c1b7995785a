// A chroma unit lost on its way: the whole RtcSession through a stand-in peer
// connection, and the whole WtSession's frame streams through a stand-in
// transport, each with a stand-in decoder and WebGL2 context so the "Sharp
// text" lane runs as it does in a browser. The lost unit's deltas are not
// decoded, the chroma lane's own key is asked for on the control stream at
// once and, on a still screen where nothing follows, again while none comes;
// the base picture asks for nothing. A key ends the asking.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import { CHROMA_KEY_RETRY_MS } from '../src/session/chroma.js';
import { RtcSession } from '../src/session/webrtc.js';
import { WtSession, type TransportLike } from '../src/session/wt.js';
import { CHUNK_PIECE } from '../src/wire/chunks.js';
import { KIND_DELTA, KIND_INIT, KIND_KEY } from '../src/wire/lane.js';
import { FakePeer, PACKET_LIFETIME_MS } from './fake_rtc.js';
import { concat, unit } from './support.js';

const enc = new TextEncoder();
const dec = new TextDecoder();

function u32(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n);
  return b;
}

/** A video payload: frame id, time stamp, `bytes` bytes of picture. */
function media(fid: number, bytes = 8): Uint8Array {
  return concat(u32(fid), new Uint8Array(8), new Uint8Array(bytes).fill(9));
}

const BASE_INIT = { role: 'base', codec: 'avc1.42E01F', codedWidth: 320, codedHeight: 192, sid: 0, epoch: 3 };
const CHROMA_INIT = { role: 'chroma', codec: 'avc1.640029', codedWidth: 320, codedHeight: 384, sid: 0, epoch: 3, chromaRecovery: '7' };

/** A unit cut into chunk messages as the host cuts them: [u32 sequence][u16 index][u16 count][piece]. */
function chunks(seq: number, kind: number, payload: Uint8Array): Uint8Array[] {
  const whole = unit(kind, payload);
  const count = Math.ceil(whole.length / CHUNK_PIECE);
  return Array.from({ length: count }, (_, i) => {
    const head = new Uint8Array(8);
    const v = new DataView(head.buffer);
    v.setUint32(0, seq);
    v.setUint16(4, i);
    v.setUint16(6, count);
    return concat(head, whole.subarray(i * CHUNK_PIECE, (i + 1) * CHUNK_PIECE));
  });
}


/** Every chunk the decoders were given, as (codec, type), in order. */
let decoded: Array<{ codec: string; type: string }> = [];

class FakeDecoder {
  static async isConfigSupported(): Promise<{ supported: boolean }> {
    return { supported: true };
  }
  state = 'unconfigured';
  decodeQueueSize = 0;
  private codec = '';
  configure(c: { codec: string }): void {
    this.codec = c.codec;
    this.state = 'configured';
  }
  decode(chunk: { type: string }): void {
    decoded.push({ codec: this.codec, type: chunk.type });
  }
  close(): void {
    this.state = 'closed';
  }
}

class FakeChunk {
  readonly type: string;
  constructor(init: { type: string }) {
    this.type = init.type;
  }
}

/** A WebGL2 context that builds every shader and program and draws nothing. */
function fakeGl(): unknown {
  return new Proxy(
    {},
    {
      get: (_, key) => {
        if (key === 'getError') return () => 0;
        if (typeof key === 'string' && /^[A-Z][A-Z0-9_]*$/.test(key)) return 0;
        return () => ({});
      },
    },
  );
}

class FakeOffscreenCanvas {
  constructor(
    public width: number,
    public height: number,
  ) {}
  getContext(kind: string): unknown {
    return kind === 'webgl2' ? fakeGl() : null;
  }
}

let clock = 0;
const globals = globalThis as Record<string, unknown>;

/** Lets the session's timers run as the page's clock moves; what it sends leaves in a microtask. */
async function advance(ms: number): Promise<void> {
  for (let left = ms; left > 0; left -= 50) {
    const step = Math.min(50, left);
    clock += step;
    mock.timers.tick(step);
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
}

describe('a chroma unit lost on its way', () => {
  beforeEach(() => {
    clock = 10_000;
    decoded = [];
    mock.method(performance, 'now', () => clock);
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    globals.VideoDecoder = FakeDecoder;
    globals.EncodedVideoChunk = FakeChunk;
    globals.OffscreenCanvas = FakeOffscreenCanvas;
    // Sharp text as this browser remembers it: on.
    globals.localStorage = { getItem: () => 'on', setItem: () => undefined };
  });
  afterEach(() => {
    mock.timers.reset();
    mock.restoreAll();
    delete globals.OffscreenCanvas;
    delete globals.localStorage;
  });

  test('over data channels: the chroma key is asked for, no delta decoded until it comes, and asked again on a still screen', async () => {
    let greeted!: () => void;
    const live = new Promise<void>((resolve) => (greeted = resolve));
    let peer!: FakePeer;
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const noop = () => {};
    const session = new RtcSession(
      {
        decodeCaps: { av1: false, hevc: false },
        fetch: async () => new Response('v=0 answer', { status: 200 }),
        peer: () => (peer = new FakePeer(() => greeted())) as unknown as RTCPeerConnection,
      },
      canvas,
      { state: noop, role: noop, ladder: noop, problem: noop, picture: noop },
    );
    const running = session.run();
    await live;
    try {
      const control = peer.channels.get('control')!;
      const chromaAsks = () => control.frames().filter((m) => m.t === 'request_chroma_keyframe');
      const keyRequests = () =>
        peer.channels.get('feedback')!.sent.map((b) => JSON.parse(dec.decode(b)) as Outgoing).filter((m) => m.t === 'request_keyframe');
      const chromaDecoded = () => decoded.filter((d) => d.codec === CHROMA_INIT.codec).map((d) => d.type);

      const base = peer.lane('video-0');
      const chroma = peer.lane('video-1');
      for (const c of chunks(0, KIND_INIT, enc.encode(JSON.stringify(BASE_INIT)))) base.deliver(c);
      for (const c of chunks(1, KIND_KEY, media(1))) base.deliver(c);
      for (const c of chunks(0, KIND_INIT, enc.encode(JSON.stringify(CHROMA_INIT)))) chroma.deliver(c);
      for (const c of chunks(1, KIND_KEY, media(1))) chroma.deliver(c);
      for (const c of chunks(2, KIND_DELTA, media(2))) chroma.deliver(c);
      assert.deepEqual(chromaDecoded(), ['key', 'delta']);
      const requestsBefore = keyRequests().length;

      // The next delta's first chunk comes, its second never does; the one after it comes whole.
      const [first] = chunks(3, KIND_DELTA, media(3, CHUNK_PIECE));
      chroma.deliver(first!);
      for (const c of chunks(4, KIND_DELTA, media(4))) chroma.deliver(c);
      await advance(PACKET_LIFETIME_MS + 200);
      assert.deepEqual(chromaDecoded(), ['key', 'delta'], 'no delta is decoded past the lost one');
      const asked = chromaAsks();
      assert.equal(asked.length, 1, 'the chroma key is asked for once the unit is given up');
      assert.deepEqual(asked[0], { t: 'request_chroma_keyframe', sid: 0, epoch: 3, token: '7', seq: 1 });
      assert.equal(keyRequests().length, requestsBefore, 'the base picture is whole: no key is asked for it');

      // A still screen: nothing comes, and the key is asked for again while none does.
      await advance(CHROMA_KEY_RETRY_MS - 300);
      assert.equal(chromaAsks().length, 1);
      await advance(400);
      assert.deepEqual(
        chromaAsks().map((m) => m.seq),
        [1, 2],
      );
      await advance(CHROMA_KEY_RETRY_MS);
      assert.equal(chromaAsks().length, 3);

      // The key comes: it and the deltas after it are decoded, and the asking ends.
      for (const c of chunks(5, KIND_KEY, media(5))) chroma.deliver(c);
      for (const c of chunks(6, KIND_DELTA, media(6))) chroma.deliver(c);
      await advance(50);
      assert.deepEqual(chromaDecoded(), ['key', 'delta', 'key', 'delta']);
      await advance(3 * CHROMA_KEY_RETRY_MS);
      assert.equal(chromaAsks().length, 3);
    } finally {
      (session as unknown as { stopped: boolean }).stopped = true;
      peer.connectionState = 'closed';
      peer.onconnectionstatechange?.();
      await running;
    }
  });

  test('over WebTransport frame streams: a chroma unit that never comes costs the chroma key, not the base\'s', async () => {
    const t = new FakeTransport();
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const noop = () => {};
    const session = new WtSession(
      {
        hostname: 'h',
        port: '1',
        certHash: '',
        resumeToken: 'r',
        decodeCaps: { av1: false, hevc: false },
        fetch: async () => new Response(JSON.stringify({ ticket: 'a'.repeat(64) }), { status: 200 }),
        connect: () => t as unknown as TransportLike,
      },
      canvas,
      { state: noop, role: noop, ladder: noop, problem: noop, picture: noop },
    );
    const running = session.run();
    try {
      for (let i = 0; i < 1000 && !t.received.some((m) => m.t === 'stream_sub'); i++) await new Promise<void>((r) => setImmediate(r));
      const chromaAsks = () => t.received.filter((m) => m.t === 'request_chroma_keyframe');
      const baseAsks = () => t.received.filter((m) => m.t === 'request_keyframe').length;
      const chromaDecoded = () => decoded.filter((d) => d.codec === CHROMA_INIT.codec).map((d) => d.type);
      // One unit a stream: [0xfc][lane][u32 sid][u32 epoch][u32 sequence], then the unit.
      const frame = (lane: number, seq: number, kind: number, payload: Uint8Array) =>
        t.stream(concat(new Uint8Array([0xfc, lane]), u32(0), u32(3), u32(seq), unit(kind, payload)));
      frame(0, 0, KIND_INIT, enc.encode(JSON.stringify(BASE_INIT)));
      frame(0, 1, KIND_KEY, media(1));
      frame(1, 0, KIND_INIT, enc.encode(JSON.stringify(CHROMA_INIT)));
      frame(1, 1, KIND_KEY, media(1));
      // The chroma lane's unit 2 never comes; unit 3 waits behind it.
      frame(1, 3, KIND_DELTA, media(3));
      await advance(100);
      assert.deepEqual(chromaDecoded(), ['key']);
      const before = baseAsks();
      await advance(1500);
      assert.deepEqual(chromaDecoded(), ['key'], 'no delta is decoded past the missing one');
      assert.deepEqual(
        chromaAsks().map((m) => m.seq),
        [1],
      );
      assert.equal(baseAsks(), before, 'the base picture is whole: no key is asked for it');
      await advance(CHROMA_KEY_RETRY_MS);
      assert.equal(chromaAsks().length, 2, 'asked again on a still screen');
      frame(1, 4, KIND_KEY, media(4));
      await advance(50);
      assert.deepEqual(chromaDecoded(), ['key', 'key']);
      await advance(3 * CHROMA_KEY_RETRY_MS);
      assert.equal(chromaAsks().length, 2);
    } finally {
      (session as unknown as { stopped: boolean }).stopped = true;
      t.close();
      await running;
    }
  });
});

class FakeTransport {
  readonly ready = Promise.resolve(undefined);
  readonly closed: Promise<WebTransportCloseInfo>;
  readonly incomingUnidirectionalStreams: ReadableStream<ReadableStream<Uint8Array>>;
  readonly datagrams: WebTransportDatagramDuplexStream;
  /** What the page sent on its control stream. */
  readonly received: Outgoing[] = [];
  private settle!: (info: WebTransportCloseInfo) => void;
  private uni!: ReadableStreamDefaultController<ReadableStream<Uint8Array>>;
  private pending = new Uint8Array(0);

  constructor() {
    this.closed = new Promise((resolve) => (this.settle = resolve));
    this.incomingUnidirectionalStreams = new ReadableStream({ start: (c) => void (this.uni = c) });
    this.datagrams = { readable: new ReadableStream<Uint8Array>(), writable: new WritableStream() } as unknown as WebTransportDatagramDuplexStream;
  }

  async createBidirectionalStream(): Promise<WebTransportBidirectionalStream> {
    const writable = new WritableStream<Uint8Array>({ write: (chunk) => this.fromViewer(chunk) });
    return { readable: new ReadableStream<Uint8Array>(), writable } as unknown as WebTransportBidirectionalStream;
  }

  close(): void {
    this.settle({ closeCode: 0, reason: '' });
  }

  /** One stream of the host's, its bytes in one chunk. */
  stream(bytes: Uint8Array): void {
    this.uni.enqueue(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(bytes);
          c.close();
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
