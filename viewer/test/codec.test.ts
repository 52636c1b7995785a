import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { AV1_PROBE, codecFamily, decoderConfig, detectDecodeCaps, HEVC_PROBE, needsReconfigure } from '../src/media/codec.js';

describe('codec strings', () => {
  test('the host encoders\' strings map to their decoder family; others are refused', () => {
    const cases: Array<[string, string | null]> = [
      ['avc1.640028', 'h264'],
      ['avc1.42E01F', 'h264'],
      ['avc3.640033', 'h264'],
      ['hvc1.1.6.L153.B0', 'hevc'],
      ['hvc1.1.6.L120.90', 'hevc'],
      ['hev1.2.4.L120.B0', 'hevc'],
      ['av01.0.13M.08', 'av1'],
      ['av01.0.08M.10', 'av1'],
      ['avc1.64002', null],
      ['avc1', null],
      ['vp09.00.10.08', null],
      ['opus', null],
      ['AVC1.640028', null],
      ['', null],
    ];
    for (const [codec, family] of cases) assert.equal(codecFamily(codec), family, codec);
  });

  test('decoder configuration for Annex B units: no description, latency first', () => {
    assert.deepEqual(decoderConfig({ codec: 'avc1.640028', codedWidth: 1920, codedHeight: 1080 }), {
      ok: true,
      family: 'h264',
      config: { codec: 'avc1.640028', codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true, hardwareAcceleration: 'no-preference' },
    });
    for (const [codec, w, h] of [['vp8', 2, 2], ['avc1.640028', 0, 1080], ['avc1.640028', 1920, 16385]] as const) {
      const r = decoderConfig({ codec, codedWidth: w, codedHeight: h });
      assert.equal(r.ok, false, `${codec} ${w}x${h}`);
      if (!r.ok) assert.match(r.error, /\.$/, 'errors are sentences');
    }
  });

  test('a new INIT reconfigures only when codec or size changed', () => {
    const a = { codec: 'avc1.640028', codedWidth: 1920, codedHeight: 1080 };
    assert.equal(needsReconfigure(null, a), true);
    assert.equal(needsReconfigure(a, { ...a }), false);
    assert.equal(needsReconfigure(a, { ...a, codec: 'av01.0.13M.08' }), true);
    assert.equal(needsReconfigure(a, { ...a, codedHeight: 1088 }), true);
  });

  test('decode capabilities ask for the probe strings at 1080p, and a failing probe means no', async () => {
    const asked: string[] = [];
    const caps = await detectDecodeCaps(async (c) => {
      asked.push(`${c.codec}@${c.codedWidth}x${c.codedHeight}`);
      if (c.codec === HEVC_PROBE) throw new Error('not supported');
      return true;
    });
    assert.deepEqual(caps, { av1: true, hevc: false });
    assert.deepEqual(asked.sort(), [`${AV1_PROBE}@1920x1080`, `${HEVC_PROBE}@1920x1080`].sort());
  });
});
