// Dictation from the page: the person speaks, the Mac's helper recognises
// it, and the final text is typed into the Mac's focused field. The wire:
// "dictation" control messages with the attempt's id and an action
// ("start", "audio" with "pcm", "finish", "cancel"); the host answers with
// "dictation" frames of the same id whose "state" is "ready" (send audio
// now), "result" ("text", "final"), "done" or "error" ("reason").
// Results that are not final are what the Mac heard so far: the page shows
// them while the person speaks and types only the final text.
//
//   const run = new DictationRun(id, (m) => session.sendInput(m), (t) => session.sendInput(text(t)), ended);
//   run.start();
//   run.audio(pcm1600);        // held until the host says "ready"
//   run.finish();              // once the person stops
//   run.frame(hostFrame);      // every "dictation" frame from the host
//
// Audio is 16-bit little-endian PCM at 16 kHz, one channel, at most 1,600
// samples (100 ms) a chunk, at most 300 chunks (30 s) an attempt: the host
// refuses more, so the run finishes itself at the limit.

import type { Outgoing } from '../control/codec.js';

export const DICTATION_RATE = 16_000;
export const DICTATION_CHUNK_SAMPLES = 1_600;
export const DICTATION_MAX_CHUNKS = 300;
/** What the page says when the Mac's helper is missing, stopped, or the attempt was cut off. */
export const DICTATION_INTERRUPTED = 'Dictation unavailable or interrupted';
/** The most of the heard text or of a reason the page shows. */
export const DICTATION_MAX_SHOWN = 500;

/** Text from the host as the page shows it: no control characters, and bounded. */
export function shownText(text: string): string {
  const clean = text.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim();
  return clean.length > DICTATION_MAX_SHOWN ? `${clean.slice(0, DICTATION_MAX_SHOWN - 1)}…` : clean;
}

/** One chunk of samples as the host reads it: base64 of the little-endian bytes. */
export function pcmChunk(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setInt16(2 * i, samples[i] ?? 0, true);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

export interface DictationFrame {
  id: number;
  state: string;
  text?: string;
  final?: boolean;
  reason?: string;
}

/** A host "dictation" frame's members, or null when it has no id or state. */
export function dictationFrame(raw: Record<string, unknown>): DictationFrame | null {
  const { id, state, text, final, reason } = raw;
  if (typeof id !== 'number' || !Number.isInteger(id) || id < 0 || typeof state !== 'string') return null;
  const f: DictationFrame = { id, state };
  if (typeof text === 'string') f.text = text;
  if (typeof final === 'boolean') f.final = final;
  if (typeof reason === 'string') f.reason = reason;
  return f;
}

/** One dictation attempt, from "start" to the host's "done" or "error". */
export class DictationRun {
  private ready = false;
  private finishing = false;
  private over = false;
  private chunks = 0;
  private held: Int16Array[] = [];

  constructor(
    readonly id: number,
    private readonly send: (m: Outgoing) => void,
    private readonly type: (text: string) => void,
    private readonly ended: (reason: string | null) => void,
    /** What the Mac heard so far ("final" once it is typed). */
    private readonly heard: (text: string, final: boolean) => void = () => undefined,
  ) {}

  start(): void {
    this.send({ t: 'dictation', id: this.id, action: 'start' });
  }

  /** One chunk of at most 1,600 samples; kept until the host listens. */
  audio(samples: Int16Array): void {
    if (this.over || this.finishing || samples.length === 0) return;
    if (this.chunks >= DICTATION_MAX_CHUNKS) return;
    this.chunks++;
    if (!this.ready) {
      this.held.push(samples);
    } else {
      this.sendAudio(samples);
    }
    if (this.chunks === DICTATION_MAX_CHUNKS) this.finish();
  }

  /** The person stopped speaking: the host gets "finish" once it listens. */
  finish(): void {
    if (this.over || this.finishing) return;
    this.finishing = true;
    if (this.ready) this.send({ t: 'dictation', id: this.id, action: 'finish' });
  }

  /** Ends the attempt; `reason` is said when it was cut off rather than stopped by the person. */
  cancel(reason: string | null = null): void {
    if (this.over) return;
    this.over = true;
    this.send({ t: 'dictation', id: this.id, action: 'cancel' });
    this.ended(reason);
  }

  get active(): boolean {
    return !this.over;
  }

  frame(f: DictationFrame): void {
    if (f.id !== this.id || this.over) return;
    switch (f.state) {
      case 'ready': {
        this.ready = true;
        for (const chunk of this.held) this.sendAudio(chunk);
        this.held = [];
        if (this.finishing) this.send({ t: 'dictation', id: this.id, action: 'finish' });
        break;
      }
      case 'result':
        if (typeof f.text !== 'string') break;
        if (f.final) {
          if (f.text) this.type(f.text);
          this.heard(shownText(f.text), true);
        } else {
          this.heard(shownText(f.text), false);
        }
        break;
      case 'done':
      case 'prepared':
        this.over = true;
        this.ended(null);
        break;
      case 'error':
        this.over = true;
        this.ended(f.reason && shownText(f.reason) ? shownText(f.reason) : DICTATION_INTERRUPTED);
        break;
      default:
        break;
    }
  }

  private sendAudio(samples: Int16Array): void {
    this.send({ t: 'dictation', id: this.id, action: 'audio', pcm: pcmChunk(samples) });
  }
}
