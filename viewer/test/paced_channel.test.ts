// The bulk channel's paced sends: whatever the channel's buffer does, the bytes leave in the order the sends were
// asked for, a send waits while the buffer is full and goes on the channel's low-water event, and a channel that
// goes (closed, or a send that throws) answers every waiting send false without letting a later one through.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PACED_HIGH, PACED_LOW, PacedChannel } from '../src/session/paced_channel.js';

class FakeChannel {
  readyState = 'open';
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onbufferedamountlow: ((ev: Event) => unknown) | null = null;
  throwOnSend = false;
  readonly sent: number[] = [];
  send(data: Uint8Array<ArrayBuffer>): void {
    if (this.throwOnSend) throw new Error('closing');
    this.sent.push(data[0]!);
    this.bufferedAmount += data.length;
  }
  /** The channel's buffer drains to `to`; the event comes when it crossed the threshold, as a browser's does. */
  drainTo(to: number): void {
    const crossed = this.bufferedAmount > this.bufferedAmountLowThreshold && to <= this.bufferedAmountLowThreshold;
    this.bufferedAmount = to;
    if (crossed) this.onbufferedamountlow?.(new Event('bufferedamountlow'));
  }
}

/** A message whose first byte says which send it was; `size` bytes in all. */
const msg = (n: number, size = 1): Uint8Array => {
  const b = new Uint8Array(size);
  b[0] = n;
  return b;
};

const settle = () => new Promise((r) => setImmediate(r));

describe('paced sends on the bulk channel', () => {
  test('sends keep their order when room comes back between them', async () => {
    // Each case: the buffer before send 1, then where it drains to before send 2 (no event when it stays above
    // the low-water mark), then before send 3. The old wait (a 5 ms poll per send) let a send that came while the
    // buffer had room go ahead of one still asleep in its poll.
    const cases: { name: string; start: number; before2: number; before3: number }[] = [
      { name: 'full, then room without the event', start: PACED_HIGH + 1, before2: PACED_LOW + 1, before3: PACED_LOW + 1 },
      { name: 'full, then the event', start: PACED_HIGH + 1, before2: 0, before3: 0 },
      { name: 'full, still full, then room', start: PACED_HIGH + 1, before2: PACED_HIGH + 1, before3: 0 },
      { name: 'room all along', start: 0, before2: 0, before3: 0 },
    ];
    for (const c of cases) {
      const ch = new FakeChannel();
      ch.bufferedAmount = c.start;
      const paced = new PacedChannel(ch);
      const results: Promise<boolean>[] = [];
      results.push(paced.send(msg(1)));
      ch.drainTo(c.before2);
      results.push(paced.send(msg(2)));
      ch.drainTo(c.before3);
      results.push(paced.send(msg(3)));
      ch.drainTo(0);
      assert.deepEqual(await Promise.all(results), [true, true, true], c.name);
      assert.deepEqual(ch.sent, [1, 2, 3], c.name);
      assert.equal(paced.queued, 0, c.name);
    }
  });

  test('a full buffer holds every send until the low-water event, then they all go in order', async () => {
    const ch = new FakeChannel();
    const paced = new PacedChannel(ch);
    assert.equal(ch.bufferedAmountLowThreshold, PACED_LOW);
    const chunk = 48 * 1024;
    const results: boolean[] = [];
    const sends: Promise<void>[] = [];
    for (let n = 0; n < 200; n++) sends.push(paced.send(msg(n, chunk)).then((ok) => void results.push(ok)));
    // The buffer is let fill just past the high mark, no further.
    const first = Math.ceil((PACED_HIGH + 1) / chunk);
    assert.equal(ch.sent.length, first);
    await settle();
    assert.equal(results.length, first, 'the sends handed over settle; the others wait');
    assert.equal(paced.queued, 200 - first);
    ch.drainTo(PACED_LOW + 1); // room, but no event yet: still waiting
    assert.equal(ch.sent.length, first);
    while (paced.queued > 0) ch.drainTo(0);
    await Promise.all(sends);
    assert.deepEqual(
      ch.sent,
      Array.from({ length: 200 }, (_, n) => n),
    );
    assert.ok(results.every((ok) => ok));
  });

  test('a channel that goes answers the waiting sends false, and lets none through after a failed one', async () => {
    const endings: { name: string; end: (ch: FakeChannel, paced: PacedChannel) => void }[] = [
      { name: 'closed by the session', end: (_ch, paced) => paced.close() },
      {
        name: 'closed under the queue, seen at the next drain',
        end: (ch) => {
          ch.readyState = 'closed';
          ch.drainTo(0);
        },
      },
      {
        name: 'a send that throws',
        end: (ch) => {
          ch.throwOnSend = true;
          ch.drainTo(0);
        },
      },
    ];
    for (const e of endings) {
      const ch = new FakeChannel();
      ch.bufferedAmount = PACED_HIGH + 1;
      const paced = new PacedChannel(ch);
      const waiting = [paced.send(msg(1)), paced.send(msg(2)), paced.send(msg(3))];
      e.end(ch, paced);
      assert.deepEqual(await Promise.all(waiting), [false, false, false], e.name);
      ch.throwOnSend = false;
      ch.bufferedAmount = 0;
      assert.equal(await paced.send(msg(4)), false, `${e.name}: a send after the end`);
      assert.deepEqual(ch.sent, [], e.name);
      assert.equal(paced.queued, 0, e.name);
    }
  });
});
