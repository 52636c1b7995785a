// A chroma unit lost on the data channels: the whole RtcSession through a
// stand-in peer connection, with a stand-in decoder and WebGL2 context so the
// "Sharp text" lane runs as it does in a browser. The lost unit's deltas are
// not decoded, the chroma lane's own key is asked for on "control" at once
// and, on a still screen where nothing follows, again while none comes; the
// base picture asks for nothing. A key ends the asking.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import { CHROMA_KEY_RETRY_MS } from '../src/session/chroma.js';
import { RtcSession } from '../src/session/webrtc.js';
import { CHUNK_PIECE } from '../src/wire/chunks.js';
import { KIND_DELTA, KIND_INIT, KIND_KEY } from '../src/wire/lane.js';
import { concat, unit } from './support.js';

const enc = new TextEncoder();
const dec = new TextDecoder();
/** The lanes' packet lifetime: a unit missing a chunk this long after its first is given up. */
const LIFETIME_MS = 1000;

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

class FakeChannel {
  binaryType = 'arraybuffer';
  readyState = 'open';
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  readonly sent: Uint8Array[] = [];
  maxPacketLifeTime: number | null = LIFETIME_MS;
  protocol = '';
  constructor(
    readonly label: string,
    readonly ordered: boolean,
    private readonly onSend: () => void = () => {},
  ) {}
  send(b: Uint8Array): void {
    this.sent.push(b.slice());
    this.onSend();
  }
  deliver(b: Uint8Array): void {
    this.onmessage?.({ data: b.slice().buffer });
  }
  /** The page's control frames so far ([u32 length][JSON], several to a message). */
  frames(): Outgoing[] {
    const out: Outgoing[] = [];
    for (const m of this.sent) {
      for (let at = 0; at < m.length; ) {
        const n = new DataView(m.buffer, m.byteOffset + at).getUint32(0);
        out.push(JSON.parse(dec.decode(m.subarray(at + 4, at + 4 + n))) as Outgoing);
        at += 4 + n;
      }
    }
    return out;
  }
}

class FakePeer {
  readonly channels = new Map<string, FakeChannel>();
  ondatachannel: ((ev: { channel: FakeChannel }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ontrack = null;
  iceGatheringState = 'complete';
  connectionState = 'connected';
  localDescription: { sdp: string } | null = null;
  constructor(private readonly greeted: () => void) {}
  createDataChannel(label: string, o: { ordered: boolean }): FakeChannel {
    const c = new FakeChannel(label, o.ordered, label === 'control' ? this.greeted : undefined);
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
  lane(label: string): FakeChannel {
    const c = new FakeChannel(label, false);
    this.ondatachannel?.({ channel: c });
    return c;
  }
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

describe('a chroma unit lost on the data channels', () => {
  let clock = 0;
  const globals = globalThis as Record<string, unknown>;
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

  test('asks for the chroma key, decodes no delta until it comes, and asks again on a still screen', async () => {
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
    // Lets the session's timers run as the page's clock moves; its control frames leave in a microtask.
    const advance = async (ms: number) => {
      for (let left = ms; left > 0; left -= 50) {
        const step = Math.min(50, left);
        clock += step;
        mock.timers.tick(step);
        await new Promise<void>((resolve) => setImmediate(resolve));
      }
    };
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
      await advance(LIFETIME_MS + 200);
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
});
