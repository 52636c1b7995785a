// The host's sound lane: one unidirectional stream that opens with an INIT
// (the JSON text {"role":"audio","codec":"opus",...}) and then carries one
// unit per Opus packet: kind 0x02, [u32 BE sequence][u64 BE µs time][packet].
//
//   const r = new AudioLaneReader();
//   for (const item of r.push(chunk)) if (item.kind === 'packet') decode(item.data);
//
// A lane that does not open with an audio INIT, or announces a unit larger
// than any Opus packet could be, is not read further (`fatal`); a bad unit
// inside a good lane is reported and skipped, since the framing is still in step.

import { parseInit, UNIT_HEAD_BYTES, type AudioInit } from '../wire/lane.js';

export const KIND_AUDIO_INIT = 0x00;
export const KIND_AUDIO_PACKET = 0x02;
export const AUDIO_HEAD_BYTES = 12;
/** Far above any Opus packet (at most 120 ms of 510 kbit/s is under 8 KiB): bounds what the reader holds. */
export const MAX_AUDIO_UNIT = 65536;

export type AudioItem =
  | { kind: 'init'; init: AudioInit }
  | { kind: 'packet'; seq: number; timeUs: bigint; data: Uint8Array }
  | { kind: 'error'; error: string };

function u32(b: Uint8Array, at: number): number {
  return ((b[at]! << 24) >>> 0) + (b[at + 1]! << 16) + (b[at + 2]! << 8) + b[at + 3]!;
}

/** Whether a lane's INIT announces sound this page plays; the reason when it does not. */
export function audioInitProblem(init: AudioInit): string | null {
  if (init.codec !== 'opus' || init.sampleRate !== 48000 || (init.channels !== 1 && init.channels !== 2)) {
    return `sound lane of ${init.codec} at ${init.sampleRate} Hz, ${init.channels} channels, which this page cannot play`;
  }
  return null;
}

/** One packet unit's payload: the Opus packet after the 12-byte header, null for an empty one. */
export function readAudioPacket(
  payload: Uint8Array,
): { ok: true; packet: { seq: number; timeUs: bigint; data: Uint8Array } | null } | { ok: false; error: string } {
  if (payload.length < AUDIO_HEAD_BYTES) {
    return { ok: false, error: `sound packet of ${payload.length} bytes, shorter than its header` };
  }
  if (payload.length === AUDIO_HEAD_BYTES) return { ok: true, packet: null };
  const timeUs = (BigInt(u32(payload, 4)) << 32n) | BigInt(u32(payload, 8));
  return { ok: true, packet: { seq: u32(payload, 0), timeUs, data: payload.slice(AUDIO_HEAD_BYTES) } };
}

export class AudioLaneReader {
  private buf = new Uint8Array(0);
  private opened = false;
  fatal: string | null = null;

  /** Bytes held for a unit not yet complete (never above MAX_AUDIO_UNIT + its head). */
  get pending(): number {
    return this.buf.length;
  }

  push(chunk: Uint8Array): AudioItem[] {
    if (this.fatal) return [];
    let data = chunk;
    if (this.buf.length > 0) {
      data = new Uint8Array(this.buf.length + chunk.length);
      data.set(this.buf);
      data.set(chunk, this.buf.length);
    }
    const out: AudioItem[] = [];
    let at = 0;
    while (data.length - at >= UNIT_HEAD_BYTES) {
      const kind = data[at]!;
      const len = u32(data, at + 1);
      if (len > MAX_AUDIO_UNIT) return this.fail(out, `sound unit of ${len} bytes is larger than any Opus packet`);
      if (data.length - at - UNIT_HEAD_BYTES < len) break;
      const payload = data.subarray(at + UNIT_HEAD_BYTES, at + UNIT_HEAD_BYTES + len);
      at += UNIT_HEAD_BYTES + len;
      if (kind === KIND_AUDIO_INIT) {
        const r = parseInit(payload);
        if (!r.ok) return this.fail(out, `sound lane INIT: ${r.error}`);
        const init = r.init;
        if (!init.audio) return this.fail(out, 'the lane is not a sound lane');
        const problem = audioInitProblem(init);
        if (problem) return this.fail(out, problem);
        this.opened = true;
        out.push({ kind: 'init', init });
        continue;
      }
      if (!this.opened) return this.fail(out, 'sound lane does not open with its INIT');
      if (kind !== KIND_AUDIO_PACKET) {
        out.push({ kind: 'error', error: `sound lane unit of kind ${kind}` });
        continue;
      }
      const p = readAudioPacket(payload);
      if (!p.ok) out.push({ kind: 'error', error: p.error });
      else if (p.packet) out.push({ kind: 'packet', ...p.packet });
    }
    this.buf = data.slice(at);
    return out;
  }

  private fail(out: AudioItem[], error: string): AudioItem[] {
    this.fatal = error;
    this.buf = new Uint8Array(0);
    return out;
  }
}
