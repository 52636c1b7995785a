import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  BulkReader,
  chunkMessage,
  doneMessage,
  type Download,
  FILE_CHUNK,
  FILE_KIND,
  imageMessages,
  MAX_BULK_MESSAGE,
  MAX_CLIP_IMAGE,
  safeName,
  ShareIn,
  uploadMessages,
  uploadOffer,
} from '../src/media/files.js';
import { bulkFrame } from '../src/media/uplink.js';

describe('uploads', () => {
  test('the offer the host reads: id, name length, name, size, then the drop point', () => {
    const m = uploadOffer(0x01020304, 'a.pdf', 65_530, { x: 1, y: 2, width: 3, height: 4 });
    assert.equal(m.length, 34 + 5, 'the drop fields count from 34 + N bytes');
    assert.deepEqual([...m.subarray(0, 15)], [0xf1, 1, 1, 2, 3, 4, 0, 0, 0, 5, 0x61, 0x2e, 0x70, 0x64, 0x66]);
    const view = new DataView(m.buffer);
    assert.equal(Number(view.getBigUint64(15)), 65_530);
    assert.deepEqual([view.getFloat32(23), view.getFloat32(27), view.getFloat32(31), view.getFloat32(35)], [1, 2, 3, 4]);
    assert.equal(uploadOffer(1, 'a', 0).length, 18 + 1, 'no drop: exactly 18 + N bytes');
  });

  test('0 B, 1 B and 65,530 B files: the chunks add up to the bytes, each at most 48 KiB', () => {
    for (const size of [0, 1, 65_530]) {
      const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 7) & 0xff);
      const ms = [...uploadMessages(9, 'f', bytes)];
      assert.equal(ms.length, 2 + Math.ceil(size / FILE_CHUNK));
      assert.equal(ms.at(-1)?.[1], 3);
      const data = ms.slice(1, -1).flatMap((m) => [...m.subarray(6)]);
      assert.deepEqual(data, [...bytes]);
      for (const m of ms) assert.ok(m.length <= 65_536);
    }
  });

  test('pasted images: begin with the size, chunks, done; none when empty or above 32 MiB', () => {
    const ms = [...imageMessages(3, new Uint8Array(100_000))];
    assert.equal(ms[0]?.[0], 0xf2);
    assert.equal(Number(new DataView(ms[0]!.buffer).getBigUint64(6)), 100_000);
    assert.equal(ms.length, 2 + 3);
    assert.equal([...imageMessages(3, new Uint8Array(0))].length, 0);
    assert.equal([...imageMessages(3, new Uint8Array(MAX_CLIP_IMAGE + 1))].length, 0);
  });
});

describe('share-outs', () => {
  function shareOffer(id: number, name: Uint8Array, size: number): Uint8Array {
    const m = new Uint8Array(18 + name.length);
    const view = new DataView(m.buffer);
    m[0] = FILE_KIND;
    m[1] = 1;
    view.setUint32(2, id);
    view.setUint32(6, name.length);
    m.set(name, 10);
    view.setBigUint64(10 + name.length, BigInt(size));
    return m;
  }

  test('a share-out cut anywhere on the lane becomes one download of the offered bytes', () => {
    const got: Download[] = [];
    const shares = new ShareIn((d) => got.push(d));
    const reader = new BulkReader((m) => shares.onMessage(m));
    const content = Uint8Array.from({ length: 100_000 }, (_, i) => i & 0xff);
    const wire = [
      shareOffer(7, new TextEncoder().encode('report.pdf'), content.length),
      chunkMessage(FILE_KIND, 7, content.subarray(0, FILE_CHUNK)),
      chunkMessage(FILE_KIND, 7, content.subarray(FILE_CHUNK)),
      doneMessage(FILE_KIND, 7),
      shareOffer(8, new TextEncoder().encode('empty'), 0),
      doneMessage(FILE_KIND, 8),
    ].flatMap((m) => [...bulkFrame(m)]);
    for (let at = 0; at < wire.length; at += 999) reader.push(Uint8Array.from(wire.slice(at, at + 999)));
    assert.equal(got.length, 2);
    assert.equal(got[0]?.name, 'report.pdf');
    assert.deepEqual([...got[0]!.parts.flatMap((p) => [...p])], [...content]);
    assert.equal(got[1]?.size, 0);
  });

  test('the reader puts messages together whatever the cut: inside a length, at a message edge, several in one read', () => {
    const content = Uint8Array.from({ length: 3 * FILE_CHUNK }, (_, i) => (i * 31 + 7) & 0xff);
    const wire = Uint8Array.from(
      [
        shareOffer(3, new TextEncoder().encode('three.bin'), content.length),
        ...[0, 1, 2].map((i) => chunkMessage(FILE_KIND, 3, content.subarray(i * FILE_CHUNK, (i + 1) * FILE_CHUNK))),
        doneMessage(FILE_KIND, 3),
      ].flatMap((m) => [...bulkFrame(m)]),
    );
    const frame = 4 + 6 + FILE_CHUNK;
    for (const cut of [1, 2, 3, 5, 1_200, frame - 1, frame, frame + 1, 2 * frame + 3, wire.length]) {
      const got: Download[] = [];
      const shares = new ShareIn((d) => got.push(d));
      const reader = new BulkReader((m) => shares.onMessage(m));
      for (let at = 0; at < wire.length; at += cut) reader.push(wire.slice(at, at + cut));
      assert.equal(got.length, 1, `cut ${cut}`);
      const parts = got[0]!.parts;
      assert.equal(parts.length, 3, `cut ${cut}: a chunk per message`);
      const joined = new Uint8Array(content.length);
      let filled = 0;
      for (const p of parts) {
        joined.set(p, filled);
        filled += p.length;
      }
      assert.equal(filled, content.length, `cut ${cut}`);
      assert.ok(joined.every((b, i) => b === content[i]), `cut ${cut}: the same bytes`);
    }
  });

  test('a download short of its size, or of another id, is not saved', () => {
    const got: Download[] = [];
    const shares = new ShareIn((d) => got.push(d));
    shares.onMessage(shareOffer(1, new TextEncoder().encode('a'), 3));
    shares.onMessage(chunkMessage(FILE_KIND, 2, new Uint8Array(3)));
    shares.onMessage(chunkMessage(FILE_KIND, 1, new Uint8Array(2)));
    shares.onMessage(doneMessage(FILE_KIND, 1));
    assert.equal(got.length, 0);
  });

  /** A ShareIn that writes down everything it tells the page. */
  function recorder() {
    const log: string[] = [];
    const got: Download[] = [];
    const shares = new ShareIn((d) => got.push(d), {
      offered: (d) => log.push(`offered ${d.name} ${d.size}`),
      progress: (d, n) => log.push(`progress ${d.name} ${n}`),
      failed: (d, reason) => log.push(`failed ${d.name}: ${reason}`),
      problem: (text) => log.push(`problem: ${text}`),
    });
    return { log, got, shares };
  }
  const enc = (t: string) => new TextEncoder().encode(t);

  test('a share-out tells its progress, and a good one after any hostile message is still saved', () => {
    const hostile: Array<{ name: string; message: Uint8Array; said: RegExp }> = [
      { name: 'a chunk of a transfer never offered', message: chunkMessage(FILE_KIND, 99, new Uint8Array(4)), said: /part of a file it never offered \(transfer 99\)/ },
      { name: 'the end of a transfer never offered', message: doneMessage(FILE_KIND, 98), said: /the end of a file it never offered \(transfer 98\)/ },
      { name: 'an offer cut short', message: shareOffer(5, enc('long-name.txt'), 3).subarray(0, 15), said: /could not be read \(transfer 5\)/ },
      { name: 'an offer whose name runs past it', message: (() => { const m = shareOffer(6, enc('a'), 1); new DataView(m.buffer).setUint32(6, 1e9); return m; })(), said: /could not be read/ },
      { name: 'an unknown kind', message: Uint8Array.from([0x42, 1, 0, 0, 0, 1]), said: /does not know \(0x42, 6 bytes\)/ },
      { name: 'a message too short for any kind', message: Uint8Array.from([0xf1]), said: /does not know \(0xf1, 1 bytes\)/ },
      { name: 'an unknown type', message: Uint8Array.from([0xf1, 9, 0, 0, 0, 1]), said: /unknown type \(9, transfer 1\)/ },
      { name: 'an image the page does not take', message: Uint8Array.from([0xf2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1]), said: /pasted image/ },
    ];
    for (const h of hostile) {
      const { log, got, shares } = recorder();
      shares.onMessage(h.message);
      assert.equal(log.length, 1, h.name);
      assert.match(log[0] ?? '', h.said, h.name);
      shares.onMessage(shareOffer(1, enc('ok.txt'), 3));
      shares.onMessage(chunkMessage(FILE_KIND, 1, enc('ab')));
      shares.onMessage(h.message);
      shares.onMessage(chunkMessage(FILE_KIND, 1, enc('c')));
      shares.onMessage(doneMessage(FILE_KIND, 1));
      assert.equal(got.length, 1, `${h.name}: the file around it is still saved`);
      assert.deepEqual([...got[0]!.parts.flatMap((p) => [...p])], [...enc('abc')], h.name);
      assert.deepEqual(log.filter((l) => !l.startsWith('problem')), ['offered ok.txt 3', 'progress ok.txt 2', 'progress ok.txt 3'], h.name);
    }
  });

  test('a share-out that cannot complete says why and is not saved', () => {
    const cases: Array<{ name: string; run: (s: ShareIn) => void; said: string }> = [
      {
        name: 'longer than offered',
        run: (s) => {
          s.onMessage(shareOffer(1, enc('a.txt'), 2));
          s.onMessage(chunkMessage(FILE_KIND, 1, enc('abc')));
          s.onMessage(doneMessage(FILE_KIND, 1));
        },
        said: 'failed a.txt: it was longer than the 2 bytes offered, so it was not saved',
      },
      {
        name: 'shorter than offered',
        run: (s) => {
          s.onMessage(shareOffer(1, enc('a.txt'), 5));
          s.onMessage(chunkMessage(FILE_KIND, 1, enc('ab')));
          s.onMessage(doneMessage(FILE_KIND, 1));
        },
        said: 'failed a.txt: only 2 of its 5 bytes came, so it was not saved',
      },
      {
        name: 'a new offer before the end',
        run: (s) => {
          s.onMessage(shareOffer(1, enc('a.txt'), 5));
          s.onMessage(shareOffer(2, enc('b.txt'), 0));
          s.onMessage(doneMessage(FILE_KIND, 2));
        },
        said: 'failed a.txt: a new file from the Mac began before it ended',
      },
      {
        name: 'the connection went',
        run: (s) => {
          s.onMessage(shareOffer(1, enc('a.txt'), 5));
          s.end();
          s.end();
        },
        said: 'failed a.txt: the connection was lost before it all came',
      },
    ];
    for (const c of cases) {
      const { log, got, shares } = recorder();
      c.run(shares);
      assert.deepEqual(log.filter((l) => l.startsWith('failed')), [c.said], c.name);
      assert.ok(got.every((d) => d.name !== 'a.txt'), c.name);
    }
  });

  test('a length the lane cannot carry stops the reader once, in words, keeping what came before', () => {
    for (const length of [0, MAX_BULK_MESSAGE + 1, 0xffffffff]) {
      const messages: number[] = [];
      const broken: number[] = [];
      const reader = new BulkReader((m) => messages.push(m.length), (n) => broken.push(n));
      const good = bulkFrame(doneMessage(FILE_KIND, 1));
      const bad = new Uint8Array(4);
      new DataView(bad.buffer).setUint32(0, length);
      reader.push(Uint8Array.from([...good, ...bad, ...good]));
      reader.push(good);
      assert.deepEqual(messages, [6], `length ${length}: the message before it is read`);
      assert.deepEqual(broken, [length], `length ${length}: said once, nothing read after`);
    }
    const messages: number[] = [];
    const reader = new BulkReader((m) => messages.push(m.length));
    const most = new Uint8Array(MAX_BULK_MESSAGE);
    most[0] = FILE_KIND;
    most[1] = 2;
    reader.push(bulkFrame(most));
    assert.deepEqual(messages, [MAX_BULK_MESSAGE], 'the longest allowed message goes through');
  });

  test('names are saved as their last component', () => {
    assert.equal(safeName('../../etc/passwd'), 'passwd');
    assert.equal(safeName('. ..'), 'file');
    assert.equal(safeName('file'), 'file');
  });
});
