// The host's side of a WebTransport connection without the network, for the
// page harnesses: a fake transport built from web streams (the control channel
// framed as the host frames it, unit streams with their headers, plain lanes,
// datagrams, a drop) and what the viewer sent on it.
import type { TransportLike } from '../../src/session/wt.js';

export type Msg = { t: string } & Record<string, unknown>;

export const enc = new TextEncoder();
const dec = new TextDecoder();

export function frame(obj: unknown): Uint8Array {
  const body = enc.encode(JSON.stringify(obj));
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, body.length);
  out.set(body, 4);
  return out;
}

export function u32(n: number): number[] {
  return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}

export function unit(kind: number, payload: Uint8Array): Uint8Array {
  return new Uint8Array([kind, ...u32(payload.length), ...payload]);
}

export function fromHex(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** Waits on the page's event loop until `ready` holds (the test's timeout bounds it). */
export function until(ready: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    const check = () => (ready() ? resolve() : setTimeout(check, 5));
    check();
  });
}

export class FakeTransport implements TransportLike {
  readonly ready = Promise.resolve(undefined);
  readonly closed: Promise<WebTransportCloseInfo>;
  readonly incomingUnidirectionalStreams: ReadableStream<ReadableStream<Uint8Array>>;
  readonly datagrams: WebTransportDatagramDuplexStream;
  received: Msg[] = [];
  closedByViewer = false;
  unitStreamsCancelled = 0;
  private settle!: (info: WebTransportCloseInfo) => void;
  private uni!: ReadableStreamDefaultController<ReadableStream<Uint8Array>>;
  private dgram!: ReadableStreamDefaultController<Uint8Array>;
  private control!: ReadableStreamDefaultController<Uint8Array>;
  private pending = new Uint8Array(0);

  constructor() {
    this.closed = new Promise((resolve) => (this.settle = resolve));
    this.incomingUnidirectionalStreams = new ReadableStream({ start: (c) => void (this.uni = c) });
    const readable = new ReadableStream<Uint8Array>({ start: (c) => void (this.dgram = c) });
    this.datagrams = { readable, writable: new WritableStream() } as unknown as WebTransportDatagramDuplexStream;
  }

  async createBidirectionalStream(): Promise<WebTransportBidirectionalStream> {
    const readable = new ReadableStream<Uint8Array>({ start: (c) => void (this.control = c) });
    const writable = new WritableStream<Uint8Array>({ write: (chunk) => this.fromViewer(chunk) });
    return { readable, writable } as unknown as WebTransportBidirectionalStream;
  }

  close(): void {
    this.closedByViewer = true;
    this.settle({ closeCode: 0, reason: '' });
  }

  /** The host's side. */
  sendControl(obj: unknown): void {
    this.control.enqueue(frame(obj));
  }

  /** Control frames of any text, JSON or not (a hostile host). */
  sendControlText(texts: string[]): void {
    for (const t of texts) {
      const body = enc.encode(t);
      const out = new Uint8Array(4 + body.length);
      new DataView(out.buffer).setUint32(0, body.length);
      out.set(body, 4);
      this.control.enqueue(out);
    }
  }

  /** One unit on its own stream behind its 6-byte header, delivered in two chunks. */
  sendUnitStream(seq: number, unitBytes: Uint8Array): void {
    const bytes = new Uint8Array([0xfa, 0, ...u32(seq), ...unitBytes]);
    this.uni.enqueue(
      new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(bytes.slice(0, 3));
          c.enqueue(bytes.slice(3));
          c.close();
        },
        cancel: () => void this.unitStreamsCancelled++,
      }),
    );
  }

  /** One unit on its own stream behind the multistream wire's 14-byte header (stream, lane epoch, sequence). */
  sendMultiUnitStream(sid: number, epoch: number, seq: number, unitBytes: Uint8Array, lane = 0): void {
    this.sendUniBytes([new Uint8Array([0xfc, lane, ...u32(sid), ...u32(epoch), ...u32(seq), ...unitBytes])]);
  }

  /** A plain lane: its bytes on one stream, in the chunks given. */
  sendPlainStream(chunks: Uint8Array[]): void {
    this.uni.enqueue(
      new ReadableStream<Uint8Array>({
        start(c) {
          for (const b of chunks) c.enqueue(b);
          c.close();
        },
      }),
    );
  }

  /** A stream carrying exactly these bytes, whatever header they start with. */
  sendUniBytes(chunks: Uint8Array[]): void {
    this.sendPlainStream(chunks);
  }

  sendDatagram(bytes: Uint8Array): void {
    this.dgram.enqueue(bytes);
  }

  /**
   * The host ends the session with a close code and reason. `streamsFirst`: the session's streams
   * end before its close is seen, as a browser may show them.
   */
  async hostClose(closeCode: number, reason: string, streamsFirst: boolean): Promise<void> {
    const streams = () => {
      this.control?.error(new Error('The session is closed.'));
      this.uni.error(new Error('The session is closed.'));
    };
    if (streamsFirst) {
      streams();
      await new Promise((r) => setTimeout(r, 20));
    }
    this.settle({ closeCode, reason });
    if (!streamsFirst) streams();
  }

  /** The network goes away under the session. */
  drop(): void {
    this.settle({ closeCode: 0, reason: 'network gone' });
  }

  async next(tag: string): Promise<Msg> {
    return (await this.nextFrom(tag, 0)).msg;
  }

  /** The first message with this tag at or after index `from` of what the viewer sent. */
  async nextFrom(tag: string, from: number): Promise<{ msg: Msg; index: number }> {
    let index = -1;
    await until(() => (index = this.received.findIndex((m, i) => i >= from && m.t === tag)) >= 0);
    return { msg: this.received[index]!, index };
  }

  private fromViewer(chunk: Uint8Array): void {
    const data = new Uint8Array(this.pending.length + chunk.length);
    data.set(this.pending);
    data.set(chunk, this.pending.length);
    let at = 0;
    while (data.length - at >= 4) {
      const len = new DataView(data.buffer, at).getUint32(0);
      if (data.length - at - 4 < len) break;
      this.received.push(JSON.parse(dec.decode(data.subarray(at + 4, at + 4 + len))) as Msg);
      at += 4 + len;
    }
    this.pending = data.slice(at);
  }
}
