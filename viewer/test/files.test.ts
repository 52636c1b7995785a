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

  test('a download short of its size, or of another id, is not saved', () => {
    const got: Download[] = [];
    const shares = new ShareIn((d) => got.push(d));
    shares.onMessage(shareOffer(1, new TextEncoder().encode('a'), 3));
    shares.onMessage(chunkMessage(FILE_KIND, 2, new Uint8Array(3)));
    shares.onMessage(chunkMessage(FILE_KIND, 1, new Uint8Array(2)));
    shares.onMessage(doneMessage(FILE_KIND, 1));
    assert.equal(got.length, 0);
  });

  test('names are saved as their last component', () => {
    assert.equal(safeName('../../etc/passwd'), 'passwd');
    assert.equal(safeName('. ..'), 'file');
    assert.equal(safeName('file'), 'file');
  });
});
