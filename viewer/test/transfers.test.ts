import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FILE_CHUNK, FILE_KIND, MAX_UPLOAD } from '../src/media/files.js';
import { type BulkPort, CONNECTION_MAX_FILES, percent, READ_BLOCK, REASONS, rowText, type Sendable, UPLOAD_WINDOW, Uploads } from '../src/media/transfers.js';

/** What the host's receiver keeps of the lane: one upload at a time, cancel drops it, done keeps it when whole. */
class HostSide {
  readonly kept = new Map<string, Uint8Array>();
  readonly dropped: string[] = [];
  private active: { id: number; name: string; size: number; parts: number[] } | null = null;

  take(m: Uint8Array): void {
    assert.equal(m[0], FILE_KIND);
    const view = new DataView(m.buffer, m.byteOffset, m.byteLength);
    const id = view.getUint32(2);
    if (m[1] === 1) {
      if (this.active) this.dropped.push(this.active.name);
      const n = view.getUint32(6);
      this.active = { id, name: new TextDecoder().decode(m.subarray(10, 10 + n)), size: Number(view.getBigUint64(10 + n)), parts: [] };
    } else if (m[1] === 2 && this.active?.id === id) {
      this.active.parts.push(...m.subarray(6));
    } else if (m[1] === 3 && this.active?.id === id) {
      if (this.active.parts.length === this.active.size) this.kept.set(this.active.name, Uint8Array.from(this.active.parts));
      else this.dropped.push(this.active.name);
      this.active = null;
    } else if (m[1] === 4) {
      if (this.active) this.dropped.push(this.active.name);
      this.active = null;
    }
  }

  get partial(): string | null {
    return this.active?.name ?? null;
  }
}

/**
 * A lane that hands each message to the host side in the order it was handed over, can be held after N messages,
 * and can go. It counts the messages handed over and not yet settled, as a carrier's buffer would hold them.
 */
function lane(host: HostSide) {
  let open = true;
  let holdAfter = Infinity;
  let sent = 0;
  let called = 0;
  let out = 0;
  let mostOut = 0;
  const held: (() => void)[] = [];
  const port: BulkPort = {
    async bulkFlow(m) {
      out++;
      mostOut = Math.max(mostOut, out);
      try {
        if (called++ >= holdAfter) await new Promise<void>((r) => held.push(r));
        if (!open) return false;
        sent++;
        host.take(m);
        return true;
      } finally {
        out--;
      }
    },
  };
  return {
    port,
    holdAfter(n: number) {
      holdAfter = called + n;
    },
    release() {
      holdAfter = Infinity;
      for (const r of held.splice(0)) r();
    },
    close() {
      open = false;
    },
    /** Messages handed over, not yet settled: now and at most so far. */
    get out() {
      return out;
    },
    get mostOut() {
      return mostOut;
    },
  };
}

function fill(size: number, seed: number): Uint8Array {
  return Uint8Array.from({ length: size }, (_, i) => (i * 31 + seed) & 0xff);
}

function file(name: string, bytes: Uint8Array): Sendable {
  return new File([bytes as BlobPart], name);
}

/** A file that claims a size without holding its bytes. */
function claimed(name: string, size: number): Sendable {
  return { name, size, slice: () => ({ arrayBuffer: async () => new ArrayBuffer(0) }) };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await new Promise((r) => setImmediate(r));
}

function rig(controller = true) {
  const host = new HostSide();
  const l = lane(host);
  const ups = new Uploads(() => undefined);
  ups.setController(controller);
  ups.online(l.port);
  const states = () => ups.rows.map((r) => `${r.name}: ${rowText(r)}`);
  return { host, l, ups, states };
}

describe('uploads, one row each', () => {
  test('several files dropped at once all arrive whole, one after another, each at 100 %', async () => {
    const { host, ups, states } = rig();
    const files = [
      ['a.bin', fill(3 * FILE_CHUNK + 5, 1)],
      ['empty.bin', new Uint8Array(0)],
      ['b.bin', fill(FILE_CHUNK, 2)],
    ] as const;
    for (const [name, bytes] of files) ups.add(file(name, bytes));
    assert.deepEqual(
      ups.rows.map((r) => r.state),
      ['sending', 'waiting', 'waiting'],
      'the host takes one at a time: the first sends, the others wait',
    );
    await settle();
    assert.deepEqual(states(), ['a.bin: 100 %, sent to the Mac', 'empty.bin: 100 %, sent to the Mac', 'b.bin: 100 %, sent to the Mac']);
    for (const [name, bytes] of files) assert.deepEqual(host.kept.get(name), bytes, name);
    assert.deepEqual(host.dropped, []);
  });

  test('a file is read a block ahead of the lane, never further, and arrives whole at any size', async () => {
    for (const size of [1, FILE_CHUNK, 3 * FILE_CHUNK + 5, READ_BLOCK, 2 * READ_BLOCK, 2 * READ_BLOCK + 1, 5 * READ_BLOCK - 7]) {
      const { host, l, ups } = rig();
      const bytes = fill(size, 6);
      const inner = file('blocks.bin', bytes);
      let furthest = 0;
      const watched: Sendable = {
        name: inner.name,
        size: inner.size,
        slice(start, end) {
          furthest = Math.max(furthest, end);
          return inner.slice(start, end);
        },
      };
      l.holdAfter(3); // the offer and two chunks: a slow host
      const row = ups.add(watched);
      await settle();
      assert.ok(furthest <= row.sent + 2 * READ_BLOCK, `size ${size}: read ${furthest} with ${row.sent} taken`);
      if (size > READ_BLOCK) assert.ok(furthest > READ_BLOCK, `size ${size}: the next block was read while the first went out`);
      l.release();
      await settle();
      assert.equal(row.state, 'sent', `size ${size}`);
      assert.deepEqual(host.kept.get('blocks.bin'), bytes, `size ${size}`);
    }
  });

  test('progress climbs with the chunks handed over and is 100 % only once done went', async () => {
    const { l, ups } = rig();
    l.holdAfter(3); // the offer and two chunks
    const row = ups.add(file('p.bin', fill(4 * FILE_CHUNK, 3)));
    await settle();
    assert.equal(row.sent, 2 * FILE_CHUNK);
    assert.equal(percent(row), 50);
    assert.equal(rowText(row), '50 %');
    l.release();
    await settle();
    assert.equal(rowText(row), '100 %, sent to the Mac');
    assert.equal(percent({ sent: 0, size: 0, state: 'sending' }), 0, 'an empty file is not done before its done');
    assert.equal(percent({ sent: 99, size: 100, state: 'sending' }), 99);
  });

  test('a few chunks are kept handed over at once, never more, and arrive in order whatever the size', async () => {
    // A slow host: the lane takes nothing after the offer until released. Sending one chunk at a time leaves one
    // out; the upload keeps UPLOAD_WINDOW out, and the block reads stay within two blocks of what the lane took.
    for (const size of [1, 2 * FILE_CHUNK, UPLOAD_WINDOW * FILE_CHUNK, READ_BLOCK + 1, 3 * READ_BLOCK - 5]) {
      const { host, l, ups } = rig();
      const bytes = fill(size, 9);
      l.holdAfter(1);
      const row = ups.add(file('window.bin', bytes));
      await settle();
      const chunks = Math.ceil(size / FILE_CHUNK);
      assert.equal(l.out, Math.min(UPLOAD_WINDOW, chunks), `size ${size}: handed over while the host takes nothing`);
      assert.equal(row.sent, 0, `size ${size}: progress counts only what the lane took`);
      for (let turn = 0; row.state === 'sending' && turn < 10 * chunks + 10; turn++) {
        l.release();
        l.holdAfter(1); // one at a time from here on: the window refills behind each
        await settle();
        assert.ok(l.out <= UPLOAD_WINDOW, `size ${size}: ${l.out} out`);
      }
      l.release();
      await settle();
      assert.equal(l.mostOut, Math.min(UPLOAD_WINDOW, chunks), `size ${size}`);
      assert.equal(row.state, 'sent', `size ${size}`);
      assert.deepEqual(host.kept.get('window.bin'), bytes, `size ${size}`);
    }
  });

  test('a chunk the lane refuses fails the file, though later ones were already handed over', async () => {
    const { host, l, ups } = rig();
    l.holdAfter(2); // the offer and one chunk
    const row = ups.add(file('refused.bin', fill(6 * FILE_CHUNK, 8)));
    await settle();
    assert.equal(l.out, UPLOAD_WINDOW, 'the chunk taken and the window behind it');
    l.close();
    l.release();
    await settle();
    assert.equal(row.state, 'failed');
    assert.equal(row.reason, REASONS.lost);
    assert.equal(row.sent, FILE_CHUNK, 'only the chunk the lane took is counted');
    assert.equal(host.kept.has('refused.bin'), false);
  });

  test('cancel mid-way: the host drops its partial file, the next file still goes', async () => {
    const { host, l, ups, states } = rig();
    l.holdAfter(2);
    const big = ups.add(file('big.bin', fill(10 * FILE_CHUNK, 4)));
    const next = ups.add(file('next.bin', fill(100, 5)));
    await settle();
    assert.equal(host.partial, 'big.bin');
    ups.cancel(big.key);
    l.release();
    await settle();
    assert.deepEqual(states(), ['big.bin: Cancelled', 'next.bin: 100 %, sent to the Mac']);
    assert.equal(host.partial, null);
    assert.deepEqual(host.dropped, ['big.bin'], 'the cancel reached the host before the next offer');
    assert.equal(host.kept.has('big.bin'), false);
    assert.deepEqual(host.kept.get('next.bin'), fill(100, 5));
    assert.equal(next.state, 'sent');
  });

  test('a waiting file cancelled never goes; finished rows can be taken off the list, unfinished ones not', async () => {
    const { host, l, ups } = rig();
    l.holdAfter(1);
    const first = ups.add(file('first.bin', fill(10, 6)));
    const waiting = ups.add(file('waiting.bin', fill(10, 7)));
    ups.cancel(waiting.key);
    ups.dismiss(first.key);
    assert.equal(ups.rows.length, 2, 'a sending row stays');
    l.release();
    await settle();
    assert.deepEqual([...host.kept.keys()], ['first.bin']);
    ups.dismiss(waiting.key);
    ups.dismiss(first.key);
    assert.deepEqual(ups.rows, []);
  });

  test('refusals in words: each failed file says why and the ones after it go on', async () => {
    const cases: Array<{ name: string; setup: (r: ReturnType<typeof rig>) => void; file: Sendable; reason: string }> = [
      { name: 'larger than 8 GiB', setup: () => undefined, file: claimed('huge.iso', MAX_UPLOAD + 1), reason: REASONS.tooLarge },
      {
        name: 'the browser cannot read it',
        setup: () => undefined,
        file: { name: 'gone.bin', size: 10, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('NotReadableError')) }) },
        reason: REASONS.unreadable,
      },
      { name: 'the file shrank on disk', setup: () => undefined, file: claimed('shrunk.bin', 10), reason: REASONS.changed },
    ];
    for (const c of cases) {
      const r = rig();
      c.setup(r);
      const bad = r.ups.add(c.file);
      r.ups.add(file('after.bin', fill(7, 8)));
      await settle();
      assert.equal(bad.state, 'failed', c.name);
      assert.equal(rowText(bad), `Not sent: ${c.reason}`, c.name);
      assert.deepEqual(r.host.kept.get('after.bin'), fill(7, 8), `${c.name}: the next file still goes`);
      assert.equal(r.host.kept.has(c.file.name), false, c.name);
      assert.equal(r.host.partial, null, `${c.name}: nothing partial is left at the host`);
    }
  });

  test('a watching viewer is refused before any byte goes; one that loses control mid-way ends its upload', async () => {
    const watch = rig(false);
    const row = watch.ups.add(file('w.bin', fill(10, 9)));
    await settle();
    assert.equal(rowText(row), `Not sent: ${REASONS.notController}`);
    assert.deepEqual([watch.host.kept.size, watch.host.partial], [0, null]);

    const { host, l, ups } = rig();
    l.holdAfter(2);
    const mid = ups.add(file('mid.bin', fill(5 * FILE_CHUNK, 10)));
    await settle();
    ups.setController(false);
    l.release();
    await settle();
    assert.equal(rowText(mid), `Not sent: ${REASONS.controlLost}`);
    assert.equal(host.partial, null);
  });

  test('a lost connection fails the file sending; the waiting ones go on the next connection', async () => {
    const { host, l, ups, states } = rig();
    l.holdAfter(2);
    ups.add(file('cut.bin', fill(5 * FILE_CHUNK, 11)));
    ups.add(file('later.bin', fill(9, 12)));
    await settle();
    ups.offline();
    l.close();
    l.release();
    await settle();
    assert.deepEqual(states(), [`cut.bin: Not sent: ${REASONS.lost}`, 'later.bin: Waiting']);
    const host2 = new HostSide();
    ups.online(lane(host2).port);
    ups.setController(true);
    await settle();
    assert.deepEqual(states(), [`cut.bin: Not sent: ${REASONS.lost}`, 'later.bin: 100 %, sent to the Mac']);
    assert.deepEqual(host2.kept.get('later.bin'), fill(9, 12));
    assert.equal(host.kept.size, 0);
  });

  test('a connection that ends in the page\'s own order keeps the waiting files for the next one', async () => {
    // When a connection ends the page closes its lane first (the file sending is refused), then hears that
    // control went with it, and only then that the connection went: the waiting files must not be tried, or
    // refused as "not in control", on the lane that is gone.
    const { host, l, ups, states } = rig();
    l.holdAfter(2);
    ups.add(file('cut.bin', fill(5 * FILE_CHUNK, 18)));
    ups.add(file('later.bin', fill(9, 19)));
    ups.add(file('last.bin', fill(3, 20)));
    await settle();
    l.close();
    l.release();
    ups.setController(false);
    await settle();
    ups.offline();
    assert.deepEqual(states(), [`cut.bin: Not sent: ${REASONS.lost}`, 'later.bin: Waiting', 'last.bin: Waiting']);
    const host2 = new HostSide();
    ups.online(lane(host2).port);
    ups.setController(true);
    await settle();
    assert.deepEqual(states(), [`cut.bin: Not sent: ${REASONS.lost}`, 'later.bin: 100 %, sent to the Mac', 'last.bin: 100 %, sent to the Mac']);
    assert.deepEqual(host2.kept.get('later.bin'), fill(9, 19));
    assert.deepEqual(host2.kept.get('last.bin'), fill(3, 20));
    assert.equal(host.kept.size, 0);
  });

  test('a file refused by a lane that went leaves the files after it waiting for the next connection', async () => {
    // The lane refuses a file's first message, or a file's cancel, when it went before the page heard so.
    const cases = [
      { name: 'the offer refused', role: true },
      { name: 'the cancel refused after control went', role: false },
    ];
    for (const c of cases) {
      const { l, ups, states } = rig();
      if (c.role) {
        l.close();
        ups.add(file('first.bin', fill(4, 21)));
      } else {
        l.holdAfter(2);
        ups.add(file('first.bin', fill(5 * FILE_CHUNK, 21)));
        await settle();
        l.close();
        ups.setController(false);
        l.release();
      }
      ups.add(file('second.bin', fill(4, 22)));
      await settle();
      assert.deepEqual(states(), [`first.bin: Not sent: ${REASONS.lost}`, 'second.bin: Waiting'], c.name);
      const host2 = new HostSide();
      ups.online(lane(host2).port);
      ups.setController(true);
      await settle();
      assert.deepEqual(host2.kept.get('second.bin'), fill(4, 22), c.name);
    }
  });

  test('a port that outlives its connection does not carry the rest of a file onto the next one', async () => {
    // The session's port is one object across connections: after a reconnect it writes on the new lane.
    const { host, l, ups } = rig();
    l.holdAfter(2);
    const row = ups.add(file('half.bin', fill(6 * FILE_CHUNK, 15)));
    await settle();
    ups.offline();
    ups.online(l.port);
    l.release();
    await settle();
    assert.equal(rowText(row), `Not sent: ${REASONS.lost}`);
    assert.equal(host.kept.has('half.bin'), false);
  });

  test('after a reconnect the waiting files wait for the role, then go or are refused by it', async () => {
    const cases = [
      { role: true, state: '100 %, sent to the Mac' },
      { role: false, state: `Not sent: ${REASONS.notController}` },
    ];
    for (const c of cases) {
      const { l, ups } = rig();
      l.holdAfter(1);
      ups.add(file('first.bin', fill(10, 16)));
      const next = ups.add(file('next.bin', fill(10, 17)));
      await settle();
      ups.offline();
      l.release();
      const host2 = new HostSide();
      ups.online(lane(host2).port);
      await settle();
      assert.equal(rowText(next), 'Waiting', 'the new connection has not told the role yet');
      ups.setController(c.role);
      await settle();
      assert.equal(rowText(next), c.state, `role ${c.role}`);
      assert.equal(host2.kept.has('next.bin'), c.role);
    }
  });

  test('a lane that refuses the message fails that file with "lost connection"', async () => {
    const { l, ups } = rig();
    l.close();
    const row = ups.add(file('x.bin', fill(3, 13)));
    await settle();
    assert.equal(rowText(row), `Not sent: ${REASONS.lost}`);
  });

  test("the host's allowance of files a connection is kept, and starts again with a new one", async () => {
    const { ups } = rig();
    for (let i = 0; i < CONNECTION_MAX_FILES; i++) ups.add(file(`f${i}`, new Uint8Array(0)));
    const over = ups.add(file('over', new Uint8Array(0)));
    await settle();
    await settle();
    assert.equal(ups.rows.filter((r) => r.state === 'sent').length, CONNECTION_MAX_FILES);
    assert.equal(rowText(over), `Not sent: ${REASONS.allowance}`);
    const host2 = new HostSide();
    ups.online(lane(host2).port);
    ups.setController(true);
    const again = ups.add(file('again', fill(1, 14)));
    await settle();
    assert.equal(again.state, 'sent');
  });
});
