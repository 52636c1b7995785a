// The picture's key requests: what a request names when the decoder falls
// behind and skips to the next key, or when the lane lost a unit. The host
// serves a viewer's key request only when it names a unit it still holds, so
// a request that names nothing (or only a unit it let go) leaves the picture
// waiting. The WebCodecs decoder is a stand-in whose queue the test sets.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import type { KeyframeRequest, KeyHole } from '../src/control/codec.js';
import { ViewerStats } from '../src/stats/stats.js';
import { HOLE_NAMED_MS, VideoPipeline } from '../src/session/video.js';
import { KIND_DELTA, KIND_KEY, type VideoInit } from '../src/wire/lane.js';

class FakeDecoder {
  static queue = 0;
  static decoded: string[] = [];
  state = 'unconfigured';
  get decodeQueueSize(): number {
    return FakeDecoder.queue;
  }
  configure(): void {
    this.state = 'configured';
  }
  decode(chunk: { type: string }): void {
    FakeDecoder.decoded.push(chunk.type);
  }
  close(): void {
    this.state = 'closed';
  }
}

class FakeChunk {
  readonly type: string;
  readonly timestamp: number;
  constructor(init: { type: string; timestamp: number }) {
    this.type = init.type;
    this.timestamp = init.timestamp;
  }
}

const init: VideoInit = { role: 'base', codec: 'avc1.42E01F', codedWidth: 1920, codedHeight: 1080, b3: false, sid: 0, epoch: 4 };

function media(fid: number): Uint8Array {
  const b = new Uint8Array(16);
  new DataView(b.buffer).setUint32(0, fid);
  return b;
}

function named(seq: number): KeyHole {
  return { session: '7', clock: '7', laneInc: '9', sourceGen: '2', wireGen: '3', seq };
}

let clock = 0;
let asked: KeyframeRequest[] = [];

function pipeline(): VideoPipeline {
  const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
  const hooks = { requestKeyframe: (r: KeyframeRequest) => asked.push(r), picture: () => {}, problem: () => {} };
  const v = new VideoPipeline(canvas, new ViewerStats(), hooks);
  v.init(init);
  return v;
}

/** A unit of the lane at `fid` (also its lane sequence number), named when `names` is set. */
function give(v: VideoPipeline, kind: number, fid: number, names = true): void {
  v.unit(kind, media(fid), clock, names ? named(fid) : undefined);
}

/** A fresh clock and requests, the decoder stand-in given, chunks kept as given. */
function stage(decoder: unknown): void {
  clock = 1_000;
  asked = [];
  FakeDecoder.queue = 0;
  FakeDecoder.decoded = [];
  (globalThis as Record<string, unknown>).VideoDecoder = decoder;
  (globalThis as Record<string, unknown>).EncodedVideoChunk = FakeChunk;
  mock.method(performance, 'now', () => clock);
}

describe('key requests of the picture', () => {
  beforeEach(() => stage(FakeDecoder));
  afterEach(() => mock.restoreAll());

  test('a decoder that falls behind skips to the next key and names the unit it skipped', () => {
    const v = pipeline();
    give(v, KIND_KEY, 1);
    give(v, KIND_DELTA, 2);
    assert.equal(asked.length, 0);
    FakeDecoder.queue = 25;
    clock += 10;
    give(v, KIND_DELTA, 3);
    assert.equal(asked.length, 1);
    assert.deepEqual(asked[0]!.hole, named(3));
    assert.equal(asked[0]!.epoch, 4);
    // Waiting for the key: each unit is skipped, and the asks that follow (one a half second) name the newest.
    FakeDecoder.queue = 0;
    for (const fid of [4, 5, 6]) {
      clock += 200;
      give(v, KIND_DELTA, fid);
    }
    assert.equal(asked.length, 2);
    assert.deepEqual(asked[1]!.hole, named(6));
    assert.deepEqual(FakeDecoder.decoded, ['key', 'delta'], 'nothing after the skip is decoded');
    // The key ends the waiting; the picture goes on and nothing more is asked.
    clock += 600;
    give(v, KIND_KEY, 7);
    give(v, KIND_DELTA, 8);
    assert.equal(asked.length, 2);
    assert.deepEqual(FakeDecoder.decoded, ['key', 'delta', 'key', 'delta']);
  });

  test('a lost unit is named while the host still holds it, then the newest skipped unit', () => {
    const cases = [
      { after: 600, names: 10 },
      { after: HOLE_NAMED_MS - 1, names: 10 },
      { after: HOLE_NAMED_MS, names: 12 },
      { after: 5_000, names: 12 },
    ];
    for (const c of cases) {
      clock = 1_000;
      asked = [];
      const v = pipeline();
      give(v, KIND_KEY, 9);
      v.expectKey();
      v.requestKey(named(10));
      assert.deepEqual(asked.at(-1)!.hole, named(10), 'the loss itself');
      give(v, KIND_DELTA, 11);
      clock += c.after;
      give(v, KIND_DELTA, 12);
      assert.equal(asked.length, 2, `an ask ${c.after} ms later`);
      assert.deepEqual(asked[1]!.hole, named(c.names), `${c.after} ms after the loss`);
    }
  });

  test('on a lane whose units have no names, a request names nothing', () => {
    const v = pipeline();
    give(v, KIND_KEY, 1, false);
    FakeDecoder.queue = 25;
    give(v, KIND_DELTA, 2, false);
    assert.equal(asked.length, 1);
    assert.equal(asked[0]!.hole, undefined);
  });

  test('a new INIT forgets the names of the lane before', () => {
    const v = pipeline();
    give(v, KIND_KEY, 1);
    v.requestKey(named(2));
    v.init({ ...init, epoch: 5 });
    v.expectKey();
    clock += 600;
    v.requestKey();
    assert.equal(asked.at(-1)!.hole, undefined);
    assert.equal(asked.at(-1)!.epoch, 5);
  });
});

// The host holds a display's Sharp text layer until the page reports its base
// key decoded: the report must not wait for the session's next tick.
describe('a decoded key is reported at once', () => {
  class OutputDecoder extends FakeDecoder {
    constructor(private readonly init: { output: (frame: unknown) => void }) {
      super();
    }
    override decode(chunk: { type: string; timestamp: number }): void {
      super.decode(chunk);
      this.init.output({ timestamp: chunk.timestamp, close: () => {} });
    }
  }

  beforeEach(() => stage(OutputDecoder));
  afterEach(() => mock.restoreAll());

  test('each decoded key calls the hook once, with its fid already the decoded one; deltas do not', () => {
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    const seen: (number | undefined)[] = [];
    let v: VideoPipeline | null = null;
    const hooks = {
      requestKeyframe: (r: KeyframeRequest) => asked.push(r),
      picture: () => {},
      problem: () => {},
      keyDecoded: () => seen.push(v?.lastDecodedFid),
    };
    v = new VideoPipeline(canvas, new ViewerStats(), hooks);
    v.init(init);
    give(v, KIND_KEY, 1);
    give(v, KIND_DELTA, 2);
    give(v, KIND_DELTA, 3);
    give(v, KIND_KEY, 4);
    assert.deepEqual(FakeDecoder.decoded, ['key', 'delta', 'delta', 'key']);
    assert.deepEqual(seen, [1, 4]);
    assert.equal(v.lastDecodedFid, 4);
  });
});
