import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Outgoing } from '../src/control/codec.js';
import { PresentationReceipts } from '../src/session/presentation.js';

const B = '00112233445566778899aabbccddeeff';
const B2 = 'ffeeddccbbaa99887766554433221100';

/** Receipts whose sends are recorded; `refuse` makes the next sends fail. */
function harness() {
  const sent: Outgoing[] = [];
  const h = { sent, refuse: false, r: null as unknown as PresentationReceipts };
  h.r = new PresentationReceipts((m) => {
    sent.push(m);
    return !h.refuse;
  });
  return h;
}

/** A page bound to binding B at time 0. */
function bound() {
  const h = harness();
  h.r.message({ t: 'native_present_cap', binding: B, on: true, version: 1 }, 0);
  h.r.tick(0);
  h.r.message({ t: 'native_present_bound', binding: B, version: 1 }, 10);
  h.sent.length = 0;
  return h;
}

describe('PresentationReceipts', () => {
  test('proves the binding until bound, repeating after 250 ms', () => {
    const h = harness();
    h.r.message({ t: 'native_present_cap', binding: B, on: true, version: 1 }, 0);
    for (const at of [0, 100, 249, 250]) h.r.tick(at);
    assert.deepEqual(h.sent, [
      { t: 'native_present_ready', version: 1, binding: B },
      { t: 'native_present_ready', version: 1, binding: B },
    ]);
    h.r.message({ t: 'native_present_bound', binding: B, version: 1 }, 300);
    assert.equal(h.r.mode, 'bound');
  });

  test('refuses capabilities it must not take', () => {
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ['version 2', { t: 'native_present_cap', binding: B, on: true, version: 2 }, 'off'],
      ['upper-case binding falls back', { t: 'native_present_cap', binding: B.toUpperCase(), on: true, version: 1 }, 'legacy'],
      ['no binding falls back', { t: 'native_present_cap', on: true, version: 1 }, 'legacy'],
      ['on false without binding stops', { t: 'native_present_cap', on: false, version: 1 }, 'stopped'],
    ];
    for (const [name, cap, mode] of cases) {
      const h = harness();
      h.r.message(cap as never, 0);
      assert.equal(h.r.mode, mode, name);
    }
  });

  test('reports every new picture with an even id and the anchor picture pinned with an odd one', () => {
    const h = bound();
    h.r.picture(1000, 20);
    h.r.tick(100);
    h.r.message({ t: 'native_present_anchor', binding: B, episode: '12', remaining_ms: 1500, rtp_ts: 4000 }, 110);
    h.r.picture(4000, 120);
    h.r.tick(160);
    h.r.tick(220);
    assert.deepEqual(h.sent, [
      { t: 'native_present_report', binding: B, id: '2', rtp_ts: 1000, episode: null, unavailable: false },
      { t: 'native_present_report', binding: B, id: '5', rtp_ts: 4000, episode: '12', unavailable: false },
      { t: 'native_present_report', binding: B, id: '4', rtp_ts: 4000, episode: null, unavailable: false },
    ]);
  });

  test('an anchor whose time runs out, or a frame without a timestamp, is reported unavailable', () => {
    for (const how of ['deadline', 'no timestamp'] as const) {
      const h = bound();
      h.r.message({ t: 'native_present_anchor', binding: B, episode: '7', remaining_ms: 100, rtp_ts: 9000 }, 20);
      if (how === 'deadline') h.r.tick(120);
      else {
        h.r.picture(undefined, 30);
        h.r.tick(60);
      }
      assert.deepEqual(h.sent.at(-1), { t: 'native_present_report', binding: B, id: '1', rtp_ts: 9000, episode: '7', unavailable: true }, how);
    }
  });

  test('ignores anchors out of range and results it does not know', () => {
    const h = bound();
    for (const remaining of [15001, -1, 1.5, '10']) {
      h.r.message({ t: 'native_present_anchor', binding: B, episode: '3', remaining_ms: remaining as never, rtp_ts: 5 }, 20);
    }
    h.r.picture(5, 30);
    h.r.tick(60);
    assert.equal(h.sent.length, 1, 'only the unpinned report');
    h.r.message({ t: 'native_present_result', binding: B, episode: null, id: '2', result: 'maybe', rtp_ts: 5 }, 70);
    h.r.tick(310);
    assert.equal(h.sent.length, 2, 'an unknown result leaves the report pending, so it repeats');
    h.r.message({ t: 'native_present_result', binding: B, episode: null, id: '2', result: 'settled', rtp_ts: 5 }, 320);
    h.r.tick(600);
    assert.equal(h.sent.length, 2, 'answered');
  });

  test('paces: one message per 50 ms, a refused one again after 50 ms', () => {
    const h = bound();
    h.refuse = true;
    h.r.picture(1, 20);
    const counts: number[] = [];
    for (const at of [20, 50, 80, 100]) {
      h.r.tick(at);
      counts.push(h.sent.length);
    }
    h.refuse = false;
    for (const at of [150, 200, 399, 400]) {
      h.r.tick(at);
      counts.push(h.sent.length);
    }
    assert.deepEqual(counts, [0, 1, 1, 2, 3, 3, 3, 4]);
  });

  test('ids step over the wrong parity and stop at the largest u64', () => {
    const h = bound();
    h.r.setNextId(18446744073709551614n);
    h.r.picture(1, 20);
    assert.equal(h.r.peekNextId(), 18446744073709551615n);
    h.r.picture(2, 30);
    assert.equal(h.r.mode, 'stopped', 'the next even id would pass the largest');
  });

  test('binding changes: a replaced binding is ignored, the ninth change stops', () => {
    const h = harness();
    const hex = (n: number) => n.toString(16).padStart(32, '0');
    for (let n = 0; n <= 8; n += 1) h.r.message({ t: 'native_present_cap', binding: hex(n), on: true, version: 1 }, n);
    assert.equal(h.r.mode, 'negotiating');
    h.r.message({ t: 'native_present_cap', binding: hex(3), on: true, version: 1 }, 20);
    assert.equal(h.r.mode, 'negotiating', 'an old binding changes nothing');
    h.r.message({ t: 'native_present_cap', binding: B2, on: true, version: 1 }, 30);
    assert.equal(h.r.mode, 'stopped');
  });

  test('legacy receipts: the latest picture, 50 ms for a new one, 250 ms for a repeat, none after 2 s quiet', () => {
    const h = harness();
    h.r.message({ t: 'native_present_cap', on: true, version: 1 }, 0);
    h.r.picture(10, 0);
    h.r.tick(0);
    h.r.picture(20, 10);
    h.r.tick(40);
    h.r.tick(50);
    h.r.tick(200);
    h.r.tick(300);
    h.r.tick(2400);
    assert.deepEqual(
      h.sent.map((m) => m.rtp_ts),
      [10, 20, 20],
    );
  });
});
