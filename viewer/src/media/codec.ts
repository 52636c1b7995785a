// From the codec string of a lane's INIT to a WebCodecs decoder
// configuration. The host sends H.264 and HEVC access units in Annex B form,
// so the configuration carries no "description"; AV1 needs none either.
//
//   decoderConfig({ codec: 'avc1.640028', codedWidth: 1920, codedHeight: 1080 })
//   // { ok: true, config: { codec: 'avc1.640028', codedWidth: 1920, ..., optimizeForLatency: true } }

export type CodecFamily = 'h264' | 'hevc' | 'av1';

/** The codec strings the viewer tests before it tells the host what it decodes. */
export const AV1_PROBE = 'av01.0.13M.08';
export const HEVC_PROBE = 'hvc1.1.6.L153.B0';

const FORMS: Array<[RegExp, CodecFamily]> = [
  // avc1.PPCCLL: profile, constraint flags and level as hexadecimal pairs.
  [/^(avc1|avc3)\.[0-9A-Fa-f]{6}$/, 'h264'],
  // hvc1.[space]profile.compat.tier+level[.constraint bytes]
  [/^(hvc1|hev1)\.[ABC]?[0-9]{1,2}\.[0-9A-Fa-f]{1,8}\.[LH][0-9]{1,3}(\.[0-9A-Fa-f]{1,2}){0,6}$/, 'hevc'],
  // av01.profile.level+tier.bitdepth[...]
  [/^av01\.[0-2]\.[0-9]{2}[MH]\.(08|10|12)(\.[0-9.]+)?$/, 'av1'],
];

export function codecFamily(codec: string): CodecFamily | null {
  for (const [re, family] of FORMS) if (re.test(codec)) return family;
  return null;
}

export interface DecoderConfigLike {
  codec: string;
  codedWidth: number;
  codedHeight: number;
  optimizeForLatency: boolean;
  hardwareAcceleration: 'no-preference';
}

const MAX_DIMENSION = 16384;

export function decoderConfig(init: {
  codec: string;
  codedWidth: number;
  codedHeight: number;
}): { ok: true; family: CodecFamily; config: DecoderConfigLike } | { ok: false; error: string } {
  const family = codecFamily(init.codec);
  if (!family) return { ok: false, error: `The host sent a codec this viewer does not know ("${init.codec}").` };
  const { codedWidth, codedHeight } = init;
  if (!(codedWidth >= 1 && codedWidth <= MAX_DIMENSION && codedHeight >= 1 && codedHeight <= MAX_DIMENSION)) {
    return { ok: false, error: `The host sent a picture size this viewer cannot show (${codedWidth}x${codedHeight}).` };
  }
  return {
    ok: true,
    family,
    config: { codec: init.codec, codedWidth, codedHeight, optimizeForLatency: true, hardwareAcceleration: 'no-preference' },
  };
}

/** Whether the decoder must be configured again for a new INIT. */
export function needsReconfigure(
  current: { codec: string; codedWidth: number; codedHeight: number } | null,
  next: { codec: string; codedWidth: number; codedHeight: number },
): boolean {
  return (
    current === null ||
    current.codec !== next.codec ||
    current.codedWidth !== next.codedWidth ||
    current.codedHeight !== next.codedHeight
  );
}

/**
 * What the browser decodes, for the "caps" message. The probe is injected so
 * that it can be tested; in the page it is VideoDecoder.isConfigSupported.
 */
export async function detectDecodeCaps(
  isSupported: (config: { codec: string; codedWidth: number; codedHeight: number }) => Promise<boolean>,
): Promise<{ av1: boolean; hevc: boolean }> {
  const probe = async (codec: string) => {
    try {
      return await isSupported({ codec, codedWidth: 1920, codedHeight: 1080 });
    } catch {
      return false;
    }
  };
  const [av1, hevc] = await Promise.all([probe(AV1_PROBE), probe(HEVC_PROBE)]);
  return { av1, hevc };
}
