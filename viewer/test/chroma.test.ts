import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  CHROMA_KEY_GAP_MS,
  CHROMA_KEY_RETRY_MS,
  ChromaState,
  chromaCapsVote,
  chromaKeyRequest,
  chromaSwitch,
  FidPairer,
  readChromaInit,
} from '../src/session/chroma.js';

const enc = new TextEncoder();
const bytes = (s: string) => enc.encode(s);

// What the host writes: with a recovery lease the members come sorted by name.
const HOST_INIT =
  '{"chromaRecovery":"12","codec":"avc1.640033","codedHeight":2160,"codedWidth":1920,"epoch":3,"role":"chroma","sid":0,"srcHeight":1080,"srcWidth":1920}';

describe('chroma INIT', () => {
  test('the host\'s INIT is read whole, with its recovery token and offer', () => {
    const r = readChromaInit(bytes(HOST_INIT));
    assert.deepEqual(r, {
      ok: true,
      init: {
        codec: 'avc1.640033',
        codedWidth: 1920,
        codedHeight: 2160,
        srcWidth: 1920,
        srcHeight: 1080,
        sid: 0,
        epoch: 3,
        recovery: '12',
      },
    });
    const offered = readChromaInit(
      bytes(
        '{"role":"chroma","codec":"avc1.640033","codedWidth":64,"codedHeight":64,"srcWidth":64,"srcHeight":32,"sid":1,"epoch":2,"hevcOfferCodec":"hvc1.4.10.L153.B0","hevcOfferToken":18446744073709551615}',
      ),
    );
    assert.ok(offered.ok);
    assert.deepEqual(offered.init.hevcOffer, { codec: 'hvc1.4.10.L153.B0', token: 18446744073709551615n });
    assert.equal(offered.init.recovery, null);
  });

  test('a half-height plane and an odd picture height fit', () => {
    const cases: Array<[number, number, boolean]> = [
      [1080, 1080, true], // half height: H rows hold both halves
      [2160, 1080, true],
      [1078, 1079, true], // odd height, half: 2·⌊H/2⌋
      [2158, 1079, true],
      [2162, 1080, false],
      [1080, 2160, false],
    ];
    for (const [coded, src, ok] of cases) {
      const r = readChromaInit(
        bytes(`{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":${coded},"srcWidth":8,"srcHeight":${src},"sid":0,"epoch":1}`),
      );
      assert.equal(r.ok, ok, `${coded} for ${src}`);
    }
  });

  test('garbage is refused in words that say what is wrong', () => {
    const cases: Array<[Uint8Array, RegExp]> = [
      [new Uint8Array([0xff, 0xfe, 0x00]), /not UTF-8/],
      [bytes('{"role":"chroma",'), /not JSON/],
      [bytes('[1,2]'), /not a JSON object/],
      [bytes('{"role":"base","codec":"avc1.640028","codedWidth":8,"codedHeight":8,"sid":0,"epoch":1}'), /not a chroma/],
      [bytes('{"role":"chroma","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1}'), /no codec/],
      [bytes('{"role":"chroma","codec":"vp09.00","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1}'), /does not know/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"sid":0,"epoch":1}'), /lacks/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":-8,"codedHeight":16,"sid":0,"epoch":1}'), /lacks/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":0,"codedHeight":16,"sid":0,"epoch":1}'), /cannot be shown/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":99999,"codedHeight":16,"sid":0,"epoch":1}'), /cannot be shown/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":16,"srcWidth":9,"sid":0,"epoch":1}'), /does not fit/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1,"chromaRecovery":12}'), /recovery token/],
      [bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1,"chromaRecovery":"012"}'), /recovery token/],
      [
        bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1,"chromaRecovery":"18446744073709551616"}'),
        /recovery token/,
      ],
    ];
    for (const [payload, why] of cases) {
      const r = readChromaInit(payload);
      assert.equal(r.ok, false, new TextDecoder().decode(payload));
      if (!r.ok) assert.match(r.error, why);
    }
  });

  test('the largest recovery token is taken as its text, exactly', () => {
    const r = readChromaInit(
      bytes('{"role":"chroma","codec":"avc1.640033","codedWidth":8,"codedHeight":16,"sid":0,"epoch":1,"chromaRecovery":"18446744073709551615"}'),
    );
    assert.ok(r.ok);
    assert.deepEqual(chromaKeyRequest(r.init, 7), {
      t: 'request_chroma_keyframe',
      sid: 0,
      epoch: 1,
      token: '18446744073709551615',
      seq: 7,
    });
  });
});

describe('chroma messages', () => {
  test('the switch, the key request and the HEVC vote in the host\'s members', () => {
    assert.deepEqual(chromaSwitch(false), { t: 'chroma', on: false });
    const r = readChromaInit(
      bytes(
        '{"role":"chroma","codec":"avc1.640033","codedWidth":1920,"codedHeight":2160,"srcWidth":1920,"srcHeight":1080,"sid":2,"epoch":5,"hevcOfferCodec":"hvc1.4.10.L153.B0","hevcOfferToken":9}',
      ),
    );
    assert.ok(r.ok);
    // No recovery token: nothing to echo, so no request.
    assert.equal(chromaKeyRequest(r.init, 1), null);
    assert.deepEqual(chromaCapsVote(r.init, 3, true), {
      t: 'chroma_caps',
      sid: 2,
      epoch: 5,
      w: 1920,
      h: 2160,
      offer: 9,
      rev: 3,
      hevc: true,
    });
    // A token a JSON number cannot carry exactly is not voted on.
    assert.equal(chromaCapsVote({ ...r.init, hevcOffer: { codec: 'hvc1.1', token: 2n ** 60n } }, 1, true), null);
    assert.equal(chromaCapsVote({ ...r.init, hevcOffer: undefined }, 1, true), null);
  });
});

describe('pairing by frame id', () => {
  function pairer(keep = 4) {
    const released: string[] = [];
    const p = new FidPairer<string, string>(
      (b) => released.push(b),
      (c) => released.push(c),
      keep,
    );
    return { p, released };
  }

  test('either half may come first; the pair is the same frame\'s', () => {
    const cases: Array<{ name: string; steps: Array<['b' | 'c', number]>; pairs: number[]; released: string[] }> = [
      { name: 'base first', steps: [['b', 1], ['c', 1]], pairs: [1], released: [] },
      { name: 'chroma first', steps: [['c', 1], ['b', 1]], pairs: [1], released: [] },
      {
        name: 'interleaved, chroma behind',
        steps: [['b', 1], ['b', 2], ['c', 1], ['b', 3], ['c', 2], ['c', 3]],
        pairs: [1, 2, 3],
        released: [],
      },
      { name: 'a chroma without its base frame stays unpaired', steps: [['c', 5], ['b', 6]], pairs: [], released: [] },
      // The pair of 3 makes the base of 2 (never paired) and any later chroma of 2 the past.
      { name: 'older than the last pair', steps: [['b', 2], ['b', 3], ['c', 3], ['c', 2]], pairs: [3], released: ['b2', 'c2'] },
      { name: 'the same frame twice', steps: [['b', 4], ['c', 4], ['c', 4]], pairs: [4], released: ['c4'] },
      {
        name: 'frame ids wrap',
        steps: [['b', 0xffff_ffff], ['c', 0xffff_ffff], ['b', 0], ['c', 0]],
        pairs: [0xffff_ffff, 0],
        released: [],
      },
    ];
    for (const c of cases) {
      const { p, released } = pairer();
      const pairs: number[] = [];
      for (const [side, fid] of c.steps) {
        const got = side === 'b' ? p.base(fid, `b${fid}`) : p.chroma(fid, `c${fid}`);
        if (got) {
          assert.equal(got.base, `b${got.fid}`, c.name);
          assert.equal(got.chroma, `c${got.fid}`, c.name);
          pairs.push(got.fid);
        }
      }
      assert.deepEqual(pairs, c.pairs, c.name);
      assert.deepEqual(released, c.released, c.name);
    }
  });

  test('only the newest few wait; every picture is paired or released once', () => {
    const { p, released } = pairer(2);
    for (const fid of [1, 2, 3, 4]) assert.equal(p.base(fid, `b${fid}`), null);
    assert.deepEqual(released, ['b1', 'b2']);
    assert.equal(p.chroma(1, 'c1'), null, 'its base is gone');
    assert.equal(p.chroma(4, 'c4')?.fid, 4);
    // c1 and b3 are older than the pair of 4.
    assert.deepEqual(released.sort(), ['b1', 'b2', 'b3', 'c1']);
    p.base(9, 'b9');
    p.chroma(8, 'c8');
    p.clear();
    assert.equal(p.held, 0);
    assert.ok(released.includes('b9') && released.includes('c8'));
    // After a clear a lower fid pairs again (a new lane).
    p.base(1, 'b1');
    assert.equal(p.chroma(1, 'c1')?.fid, 1);
  });
});

describe('the chroma lane state', () => {
  test('the statistics say 4:4:4 or why not', () => {
    const cases: Array<{ name: string; run: (s: ChromaState) => void; text: RegExp; active: boolean }> = [
      { name: 'nothing yet', run: () => {}, text: /no chroma lane/, active: false },
      { name: 'INIT, no key', run: (s) => s.inited(), text: /waiting for a chroma key/, active: true },
      { name: 'painted', run: (s) => (s.inited(), s.shown()), text: /^4:4:4$/, active: true },
      {
        name: 'no WebGL2',
        run: (s) => (s.inited(), s.shown(), s.setSupport('this browser has no WebGL2')),
        text: /no WebGL2/,
        active: false,
      },
      { name: 'switched off', run: (s) => (s.inited(), s.shown(), s.setSwitch(false)), text: /Sharp text is off/, active: false },
      {
        name: 'garbage INIT',
        run: (s) => (s.inited(), s.shown(), s.refused('the chroma INIT is not JSON')),
        text: /chroma INIT is not JSON/,
        active: false,
      },
      { name: 'a good INIT after garbage', run: (s) => (s.refused('x'), s.inited(), s.shown()), text: /^4:4:4$/, active: true },
      { name: 'decoder failed', run: (s) => (s.inited(), s.failed('the chroma decoder failed (x)')), text: /decoder failed/, active: false },
      { name: 'lost its place', run: (s) => (s.inited(), s.shown(), s.lost()), text: /waiting for a chroma key/, active: true },
      { name: 'switched back on', run: (s) => (s.setSwitch(false), s.setSwitch(true)), text: /no chroma lane/, active: false },
      { name: 'an INIT while off', run: (s) => (s.setSwitch(false), s.inited()), text: /Sharp text is off/, active: false },
    ];
    for (const c of cases) {
      const s = new ChromaState();
      c.run(s);
      assert.match(s.text(), c.text, c.name);
      assert.equal(s.active, c.active, c.name);
    }
  });

  test('deltas wait for a key, which is asked for at most every gap', () => {
    const s = new ChromaState();
    assert.equal(s.unit(true, 0), 'drop', 'before the INIT');
    s.inited();
    assert.equal(s.unit(false, 0), 'drop-and-ask');
    assert.equal(s.unit(false, CHROMA_KEY_GAP_MS - 1), 'drop');
    assert.equal(s.unit(false, CHROMA_KEY_GAP_MS), 'drop-and-ask');
    assert.equal(s.unit(true, CHROMA_KEY_GAP_MS + 1), 'decode');
    // The deltas after a key are decoded before its picture is shown.
    assert.equal(s.unit(false, CHROMA_KEY_GAP_MS + 2), 'decode');
    s.shown();
    assert.equal(s.unit(false, CHROMA_KEY_GAP_MS + 3), 'decode');
    // A loss: no delta until the next key, which is asked for.
    s.lost();
    assert.equal(s.unit(false, 5000), 'drop-and-ask');
    assert.equal(s.unit(false, 5001), 'drop');
    assert.equal(s.unit(true, 5002), 'decode');
    assert.equal(s.unit(false, 5003), 'decode');
    // A new INIT starts a new coding: its deltas wait for its key.
    s.inited();
    assert.equal(s.unit(false, 6000), 'drop-and-ask');
    s.setSwitch(false);
    assert.equal(s.unit(true, 10_000), 'drop', 'switched off');
    assert.equal(s.nextSeq(), 1);
    assert.equal(s.nextSeq(), 2);
  });

  test('a lost unit owes a key, asked for again while none comes, until a key or a new INIT', () => {
    const cases: Array<{ name: string; run: (s: ChromaState) => void; owed: boolean }> = [
      { name: 'no INIT yet', run: (s) => s.unitLost(), owed: false },
      { name: 'switched off', run: (s) => (s.inited(), s.setSwitch(false), s.unitLost()), owed: false },
      { name: 'INIT refused', run: (s) => (s.inited(), s.refused('x'), s.unitLost()), owed: false },
      { name: 'lost while live', run: (s) => (s.inited(), s.unit(true, 0), s.shown(), s.unitLost()), owed: true },
      { name: 'then a key', run: (s) => (s.inited(), s.unitLost(), s.unit(true, 10)), owed: false },
      { name: 'then a delta', run: (s) => (s.inited(), s.unitLost(), s.unit(false, 10)), owed: true },
      { name: 'then a new INIT', run: (s) => (s.inited(), s.unitLost(), s.inited()), owed: false },
    ];
    for (const c of cases) {
      const s = new ChromaState();
      c.run(s);
      assert.equal(s.retryDue(1_000_000), c.owed, c.name);
    }
    // The retries keep their distance from the last request, whoever made it.
    const s = new ChromaState();
    s.inited();
    assert.equal(s.unit(true, 0), 'decode');
    s.shown();
    s.unitLost();
    assert.match(s.text(), /waiting for a chroma key/);
    assert.equal(s.unit(false, 100), 'drop-and-ask', 'the delta after the loss is not decoded');
    assert.equal(s.retryDue(100 + CHROMA_KEY_RETRY_MS - 1), false);
    assert.equal(s.retryDue(100 + CHROMA_KEY_RETRY_MS), true);
    assert.equal(s.retryDue(100 + CHROMA_KEY_RETRY_MS + 1), false);
    assert.equal(s.retryDue(100 + 2 * CHROMA_KEY_RETRY_MS), true);
    assert.equal(s.unit(true, 5000), 'decode');
    assert.equal(s.retryDue(100_000), false, 'the key came');
  });
});
