// The microphone for dictation: 16 kHz mono through the host's
// "dictation-worklet.js", which hands over chunks of at most 1,600 samples.
//
//   const mic = new DictationCapture();
//   await mic.start(id, (pcm) => run.audio(pcm), () => run.finish());
//   mic.finish();   // the last chunk, then the done callback
//   mic.stop();

import { DICTATION_RATE } from './dictation.js';

export class DictationCapture {
  private stream: MediaStream | null = null;
  private ctx: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;

  async start(id: number, chunk: (pcm: Int16Array) => void, done: () => void): Promise<void> {
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
    this.ctx = new AudioContext({ sampleRate: DICTATION_RATE });
    await this.ctx.audioWorklet.addModule(new URL('dictation-worklet.js', location.href).href);
    const source = this.ctx.createMediaStreamSource(this.stream);
    const node = new AudioWorkletNode(this.ctx, 'tavric-dictation-pcm');
    this.node = node;
    node.port.onmessage = (e: MessageEvent<{ id?: number; pcm?: Int16Array; done?: boolean }>) => {
      if (e.data.id !== id) return;
      if (e.data.pcm) chunk(e.data.pcm);
      if (e.data.done) done();
    };
    // A silent sink keeps the graph pulling the worklet.
    const mute = this.ctx.createGain();
    mute.gain.value = 0;
    source.connect(node).connect(mute).connect(this.ctx.destination);
    node.port.postMessage({ on: true, id });
  }

  finish(): void {
    this.node?.port.postMessage({ finish: true });
  }

  stop(): void {
    this.node?.port.postMessage({ on: false });
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    void this.ctx?.close().catch(() => undefined);
    this.stream = null;
    this.ctx = null;
    this.node = null;
  }
}
