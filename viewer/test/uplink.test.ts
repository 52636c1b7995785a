import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  BULK_MAX_MESSAGE,
  bulkFrame,
  CAMERA_FRAME_HEADER,
  cameraConfigMessage,
  cameraFrameMessage,
  cameraSize,
  MIC_HEADER,
  MIC_OPUS,
  MIC_PCM,
  MIC_PCM_SAMPLES,
  micDatagram,
  needsKeyFrame,
  pcmBytes,
  pickCameraCodec,
} from '../src/media/uplink.js';
import { to48k } from '../src/media/uplink-capture.js';
import { readCamcaps } from '../src/session/shared.js';

describe('microphone datagrams', () => {
  test('the layout the host reads: marker, kind, sequence at 6, time at 10, payload at 18', () => {
    const d = micDatagram(MIC_OPUS, 0x01020304, 1.5, new Uint8Array([9, 8, 7]));
    assert.deepEqual(
      [...d],
      [0xa1, 2, 0, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 9, 8, 7],
    );
    assert.equal(micDatagram(MIC_PCM, 2 ** 32, 0, new Uint8Array()).at(6), 0, 'the sequence wraps at 32 bits');
  });

  test('480 PCM samples make the 978-byte datagram; samples are clamped', () => {
    const pcm = pcmBytes(new Float32Array(MIC_PCM_SAMPLES));
    assert.equal(micDatagram(MIC_PCM, 0, 0, pcm).length, 978);
    assert.deepEqual([...pcmBytes(new Float32Array([1, -1, 2, -2, 0.5]))], [0xff, 0x7f, 0, 0x80, 0xff, 0x7f, 0, 0x80, 0x00, 0x40]);
    assert.equal(MIC_HEADER, 18);
  });
});

describe('camera messages', () => {
  test('configuration: tag, size and description length little-endian', () => {
    const m = cameraConfigMessage('avc1', 1280, 720, new Uint8Array([1, 2]));
    assert.deepEqual([...m], [0xc2, 0, 0x61, 0x76, 0x63, 0x31, 0x00, 0x05, 0xd0, 0x02, 2, 0, 1, 2]);
    assert.throws(() => cameraConfigMessage('av1', 1, 1, new Uint8Array()));
  });

  test('frame: key flag, sequence, timestamp and length, payload at 26', () => {
    const m = cameraFrameMessage(true, 7, 0, new Uint8Array([5, 6]));
    assert.equal(m.length, CAMERA_FRAME_HEADER + 2);
    assert.deepEqual([...m.subarray(0, 2)], [0xc1, 1]);
    assert.deepEqual([...m.subarray(6, 10)], [7, 0, 0, 0]);
    assert.deepEqual([...m.subarray(18, 22)], [2, 0, 0, 0]);
    assert.deepEqual([...m.subarray(26)], [5, 6]);
    assert.equal(cameraFrameMessage(false, 0, 0, new Uint8Array()).at(1), 0);
  });

  test('the codec is the first advertised one the browser encodes', async () => {
    const chromium = async (codec: string) => !codec.startsWith('hvc1');
    assert.deepEqual(await pickCameraCodec(['hvc1', 'avc1'], chromium), { tag: 'avc1', codec: 'avc1.42E01F' });
    assert.deepEqual(await pickCameraCodec(['av01', 'avc1'], chromium), { tag: 'av01', codec: 'av01.0.08M.08' });
    assert.equal(await pickCameraCodec(['hev1', 'vp09'], chromium), null);
    assert.equal(await pickCameraCodec([], chromium), null);
  });

  test('a key frame first and at least every 2 s; sizes fit the host\'s limit', () => {
    assert.equal(needsKeyFrame(null, 5), true);
    assert.equal(needsKeyFrame(0, 1_999), false);
    assert.equal(needsKeyFrame(0, 2_000), true);
    assert.deepEqual(cameraSize(1280, 720), { width: 1280, height: 720 });
    assert.deepEqual(cameraSize(7680, 4320), { width: 3840, height: 2160 });
    assert.deepEqual(cameraSize(641, 481), { width: 640, height: 480 });
  });
});

describe('the bulk lane and the host\'s camera codecs', () => {
  test('a message framed with its 4-byte big-endian length; 1 to 65,536 bytes', () => {
    assert.deepEqual([...bulkFrame(new Uint8Array([0xc1, 7]))], [0, 0, 0, 2, 0xc1, 7]);
    assert.deepEqual([...bulkFrame(new Uint8Array(BULK_MAX_MESSAGE)).subarray(0, 4)], [0, 1, 0, 0]);
    assert.throws(() => bulkFrame(new Uint8Array(0)));
    assert.throws(() => bulkFrame(new Uint8Array(BULK_MAX_MESSAGE + 1)));
  });

  test('"camcaps" gives its string tags and whether the host takes a microphone; other messages none', () => {
    const camcaps = (raw: Record<string, unknown>) => readCamcaps({ t: 'other', tag: 'camcaps', raw: { t: 'camcaps', ...raw } });
    const cases: Array<[string, Record<string, unknown>, { codecs: string[]; mic: boolean }]> = [
      ['string tags kept in order', { codecs: ['hvc1', 7, 'avc1'] }, { codecs: ['hvc1', 'avc1'], mic: true }],
      ['no codecs', {}, { codecs: [], mic: true }],
      ['codecs not a list', { codecs: 'avc1' }, { codecs: [], mic: true }],
      ['no virtual microphone', { codecs: ['avc1'], mic: false }, { codecs: ['avc1'], mic: false }],
      ['"mic" true', { codecs: [], mic: true }, { codecs: [], mic: true }],
      // Only the host's own false withdraws the microphone; anything else is the offer as before.
      ['"mic" not a boolean', { codecs: [], mic: 'false' }, { codecs: [], mic: true }],
      ['"mic" null', { codecs: [], mic: null }, { codecs: [], mic: true }],
    ];
    for (const [what, raw, want] of cases) assert.deepEqual(camcaps(raw), want, what);
    assert.equal(readCamcaps({ t: 'other', tag: 'skew', raw: { t: 'skew' } }), null);
    assert.equal(readCamcaps({ t: 'typed_paste' }), null);
  });

  test('microphone samples at another rate are resampled to 48 kHz', () => {
    const same = new Float32Array([0.1, 0.2]);
    assert.equal(to48k(same, 48_000), same);
    const up = to48k(new Float32Array([0, 1, 0, -1]), 24_000);
    assert.equal(up.length, 8);
    assert.ok(Math.abs((up[1] ?? 0) - 0.5) < 1e-6, 'halfway between two samples');
    assert.equal(to48k(new Float32Array(441), 44_100).length, 480);
  });
});
