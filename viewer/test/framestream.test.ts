import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAX_HELD, readStreamHeader, readTombstone, UnitSequencer } from '../src/wire/framestream.js';
import { fromHex } from './support.js';

describe('frame-stream stream headers', () => {
  test('each header form, and the plain lane that has none', () => {
    const cases: Array<[string, unknown]> = [
      ['fa0000000000', { ok: true, size: 6, header: { type: 'unit', lane: 0, sid: 0, epoch: 0, seq: 0, multistream: false } }],
      ['fa0101020304ff', { ok: true, size: 6, header: { type: 'unit', lane: 1, sid: 0, epoch: 0, seq: 0x01020304, multistream: false } }],
      ['fc01000000070000000200000009', { ok: true, size: 14, header: { type: 'unit', lane: 1, sid: 7, epoch: 2, seq: 9, multistream: true } }],
      ['fe00000000010000000200001234', { ok: true, size: 14, header: { type: 'probe', sid: 1, epoch: 2, probeSeq: 0x1234 } }],
      ['0000000005', { ok: true, size: 0, header: { type: 'plain' } }],
      ['fa00000000', 'short'],
      ['fc0100000007', 'short'],
      ['', 'short'],
    ];
    for (const [hex, want] of cases) assert.deepEqual(readStreamHeader(fromHex(hex)), want, hex);
  });

  test('unknown leading bytes and a probe header with a lane are refused', () => {
    for (const hex of ['07', 'fb00', 'ff', 'fe01000000010000000200000001']) {
      const r = readStreamHeader(fromHex(hex));
      assert.ok(r !== 'short' && !r.ok, hex);
    }
  });
});

describe('tombstone datagrams', () => {
  test('single-stream and multistream forms', () => {
    assert.deepEqual(readTombstone(fromHex('fb010200000001000000ff')), { ok: true, tombstone: { lane: 1, seqs: [1, 255] } });
    assert.deepEqual(readTombstone(fromHex('fb0000')), { ok: true, tombstone: { lane: 0, seqs: [] } });
    assert.deepEqual(readTombstone(fromHex('fd00000000050000000600000001' + '0000000a')), {
      ok: true,
      tombstone: { lane: 0, sid: 5, epoch: 6, seqs: [10] },
    });
  });

  test('a count that disagrees with the length is refused; other datagrams are not tombstones', () => {
    for (const hex of ['fb010200000001', 'fb01', 'fd000000000500000006000000020000000a', 'fd0000000005000000060000000100']) {
      const r = readTombstone(fromHex(hex));
      assert.ok(r && !r.ok, hex);
    }
    assert.equal(readTombstone(fromHex('01020304')), null);
    assert.equal(readTombstone(new Uint8Array(0)), null);
  });
});

describe('UnitSequencer', () => {
  const D = (n: number) => ({ kind: 2, n });
  const K = (n: number) => ({ kind: 1, n });
  const I = (n: number) => ({ kind: 0, n });
  const ns = (us: Array<{ n: number }>) => us.map((u) => u.n);

  test('holds units behind a gap and releases them in order when it fills', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    assert.deepEqual(ns(s.add(0, I(0))), [0]);
    assert.deepEqual(ns(s.add(1, K(1))), [1]);
    assert.deepEqual(ns(s.add(3, D(3))), []);
    assert.deepEqual(ns(s.add(4, D(4))), []);
    assert.equal(s.waiting, 2);
    assert.deepEqual(ns(s.add(2, D(2))), [2, 3, 4]);
    assert.equal(s.waiting, 0);
  });

  test('a KEY past a gap moves the lane past the missing unit: it counts as passed, the units after it do not', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    assert.equal(s.passed(0), false, 'nothing passed before the first unit');
    s.add(0, K(0));
    s.add(1, D(1));
    // 2 is missing; the host's next KEY supersedes it.
    assert.deepEqual(ns(s.add(3, K(3))), [3]);
    assert.deepEqual([1, 2, 3, 4].map((q) => s.passed(q)), [true, true, true, false]);
    assert.deepEqual(ns(s.add(5, D(5))), []);
    assert.equal(s.passed(4), false, 'a gap after the KEY is still waited for');
  });

  test('a tombstone fills the gap; a tombstone received before the gap is remembered', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    s.add(0, K(0));
    assert.deepEqual(ns(s.tombstone([2])), []);
    assert.deepEqual(ns(s.add(3, D(3))), []);
    assert.deepEqual(ns(s.tombstone([1])), [3]);
    assert.deepEqual(ns(s.add(4, D(4))), [4]);
  });

  test('a tombstone that overtakes the lane\'s first unit is remembered', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    assert.deepEqual(ns(s.tombstone([1, 3])), []);
    assert.deepEqual(ns(s.add(0, I(0))), [0]);
    assert.deepEqual(ns(s.add(2, K(2))), [2]);
    assert.deepEqual(ns(s.add(4, D(4))), [4]);
    assert.equal(s.skipped, 0);
  });

  test('an INIT or KEY skips what is missing before it, and late units are dropped', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    s.add(0, K(0));
    assert.deepEqual(ns(s.add(2, D(2))), []);
    assert.deepEqual(ns(s.add(5, I(5))), [5]);
    assert.deepEqual(ns(s.add(6, K(6))), [6]);
    assert.equal(s.skipped, 4); // 1..4: the held delta 2 is superseded too
    assert.deepEqual(ns(s.add(1, D(1))), []);
    assert.equal(s.late, 1);
  });

  test('a lane joined late starts at its first unit; a key far ahead costs nothing to skip to', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    assert.deepEqual(ns(s.add(40, I(40))), [40]);
    assert.deepEqual(ns(s.add(4_000_000_000, K(1))), [1]);
    assert.equal(s.skipped, 4_000_000_000 - 41);
  });

  test('the newest INIT is delivered even behind the release point: its stream can lose the race to its key', () => {
    // Each row: units in arrival order (seq, unit), then what each add released.
    const rows: Array<{ name: string; units: Array<[number, { kind: number; n: number }]>; released: number[][]; late: number }> = [
      { name: 'the key first, then the INIT before it', units: [[1, K(1)], [0, I(0)], [2, D(2)]], released: [[1], [0], [2]], late: 0 },
      { name: 'a key skipped over a re-sent INIT that came later', units: [[0, I(0)], [1, K(1)], [3, K(3)], [2, I(2)]], released: [[0], [1], [3], [2]], late: 0 },
      { name: 'an INIT older than one already delivered is late', units: [[0, I(0)], [2, I(2)], [3, K(3)], [1, I(1)]], released: [[0], [2], [3], []], late: 1 },
      { name: 'a late delta is still dropped', units: [[1, K(1)], [0, D(0)]], released: [[1], []], late: 1 },
    ];
    for (const row of rows) {
      const s = new UnitSequencer<{ kind: number; n: number }>();
      const got = row.units.map(([seq, u]) => ns(s.add(seq, u)));
      assert.deepEqual(got, row.released, row.name);
      assert.equal(s.late, row.late, row.name);
    }
  });

  test('a gap that never fills does not hold memory without bound', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    s.add(0, K(0));
    let released: number[] = [];
    for (let i = 2; i <= MAX_HELD + 2; i++) released = released.concat(ns(s.add(i, D(i))));
    assert.equal(released.length, MAX_HELD + 1);
    assert.equal(released[0], 2);
    assert.equal(s.waiting, 0);
    assert.deepEqual(ns(s.add(1, D(1))), [], 'the abandoned unit is late now');
  });

  test('flush releases what is held, in order', () => {
    const s = new UnitSequencer<{ kind: number; n: number }>();
    s.add(0, K(0));
    s.add(4, D(4));
    s.add(2, D(2));
    assert.deepEqual(ns(s.flush()), [2, 4]);
    assert.deepEqual(ns(s.add(5, D(5))), [5]);
  });
});
