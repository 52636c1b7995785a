import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  nativeCodecOrder,
  nativeOfferGaps,
  PLAYOUT_DELAY_URI,
  summarizeVideoOffer,
  TRANSPORT_CC_URI,
  withNativeExtensions,
  type CodecCapability,
} from '../src/session/native-offer.js';
import { readRepoFile } from './support.js';

const v = (mimeType: string, sdpFmtpLine?: string): CodecCapability => ({ mimeType, clockRate: 90000, ...(sdpFmtpLine ? { sdpFmtpLine } : {}) });
const h264 = (pm: number, profile: string) => v('video/H264', `level-asymmetry-allowed=1;packetization-mode=${pm};profile-level-id=${profile}`);

// Headless Chromium's receive codecs (with FlexFEC advertised), in its order.
const CHROMIUM: CodecCapability[] = [
  v('video/VP8'),
  v('video/rtx'),
  v('video/VP9', 'profile-id=0'),
  v('video/VP9', 'profile-id=2'),
  h264(1, '42001f'),
  h264(0, '42001f'),
  h264(1, '42e01f'),
  h264(0, '42e01f'),
  h264(1, '4d001f'),
  h264(1, 'f4001f'),
  v('video/AV1', 'level-idx=5;profile=0;tier=0'),
  v('video/AV1', 'level-idx=5;profile=1;tier=0'),
  v('video/red'),
  v('video/ulpfec'),
  v('video/flexfec-03', 'repair-window=10000000'),
];
const names = (list: CodecCapability[] | null) => list?.map((c) => `${c.mimeType} ${c.sdpFmtpLine ?? ''}`.trim()) ?? null;

describe('the native offer: codecs', () => {
  test('mode-1 H.264 (42001f first), then HEVC, AV1 profile 0, RTX and FlexFEC; nothing the host never sends', () => {
    const cases: { name: string; caps: CodecCapability[]; want: string[] | null }[] = [
      {
        name: 'Chromium on Linux',
        caps: CHROMIUM,
        want: [
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f',
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f',
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f',
          'video/AV1 level-idx=5;profile=0;tier=0',
          'video/rtx',
          'video/flexfec-03 repair-window=10000000',
        ],
      },
      {
        name: 'a browser with HEVC, 42001f listed late, no FlexFEC',
        caps: [v('video/AV1'), v('video/H265', 'level-id=93'), h264(1, '42e01f'), v('video/rtx'), h264(1, '42001f')],
        want: [
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f',
          'video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
          'video/H265 level-id=93',
          'video/AV1',
          'video/rtx',
        ],
      },
      { name: 'only mode-0 H.264: left to the browser', caps: [v('video/VP8'), h264(0, '42001f'), v('video/rtx')], want: null },
      { name: 'H.264 at another clock is not H.264 here', caps: [{ ...h264(1, '42001f'), clockRate: 48000 }], want: null },
    ];
    for (const c of cases) assert.deepEqual(names(nativeCodecOrder(c.caps)), c.want, c.name);
  });

  test('header extensions: transport-wide sequence numbers and playout delay turned on, the rest as they were', () => {
    const before = [
      { uri: TRANSPORT_CC_URI, direction: 'stopped' },
      { uri: PLAYOUT_DELAY_URI, direction: 'stopped' },
      { uri: 'urn:ietf:params:rtp-hdrext:toffset', direction: 'sendrecv' },
      { uri: 'http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time', direction: 'stopped' },
    ];
    assert.deepEqual(
      withNativeExtensions(before).map((e) => e.direction),
      ['sendrecv', 'sendrecv', 'sendrecv', 'stopped'],
    );
  });
});

describe('the native offer as the host reads it', () => {
  // What the page posted to the real host (tests/browser/native_offer_test.mjs --write-offer).
  const page = readRepoFile('host/sessions/signaling/testdata/viewer_native_offer.sdp');

  test("the page's committed offer: H.264 on 102 with RTX, FlexFEC-03, AV1, transport-cc, playout delay; nothing else", () => {
    assert.deepEqual(nativeOfferGaps(page), []);
    const s = summarizeVideoOffer(page)!;
    assert.equal(s.direction, 'recvonly');
    assert.equal(s.codecs['H264/90000']?.[0], 102);
    assert.equal(s.rtx[102], 103);
    assert.ok(s.codecs['flexfec-03/90000']?.length === 1, JSON.stringify(s.codecs));
    assert.equal(s.codecs['AV1/90000']?.length, 1);
    assert.ok(s.extensions[PLAYOUT_DELAY_URI]! >= 1 && s.extensions[PLAYOUT_DELAY_URI]! <= 14);
    for (const gone of ['VP8/90000', 'VP9/90000', 'red/90000', 'ulpfec/90000']) assert.equal(s.codecs[gone], undefined, gone);
  });

  test('what an offer lacks is said', () => {
    const strip = (re: RegExp) => page.split('\r\n').filter((l) => !re.test(l)).join('\r\n');
    const cases: [string, string, string[]][] = [
      ['no playout delay', strip(/playout-delay/), ['no playout-delay extension']],
      ['no transport-wide extension', strip(/transport-wide-cc/), ['no transport-wide sequence number extension']],
      ['no RTX', strip(/apt=102/), ['no RTX for payload type 102']],
      ['no PLI', strip(/^a=rtcp-fb:102 nack pli$/), ['no "nack pli" feedback for payload type 102']],
      ['no video', 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n', ['no video section']],
    ];
    for (const [name, sdp, want] of cases) assert.deepEqual(nativeOfferGaps(sdp), want, name);
    // H.264 elsewhere: said, and the rest is checked on the type it is on.
    const moved = page.replaceAll(/\b102\b/g, "60").replaceAll(/\b103\b/g, "61");
    assert.deepEqual(nativeOfferGaps(moved), ['H.264 not on payload type 102']);
  });
});
