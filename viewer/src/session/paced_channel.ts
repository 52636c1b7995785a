// Sends on a data channel only while its buffer has room, in the order the
// sends were asked for. A file's chunks are handed over faster than the
// channel drains, and several may be waiting at once (an upload keeps a few
// writes outstanding): they wait in one queue, drained as the channel's
// "bufferedamountlow" says room came back, so a later send never overtakes
// one that is still waiting.
//
//   const paced = new PacedChannel(bulk);     // takes over bulk.onbufferedamountlow
//   const ok = await paced.send(frame);       // true once handed to the channel
//   paced.close();                            // the connection went: waiting sends answer false

/** What the queue needs of an RTCDataChannel. */
export interface PacedTarget {
  readonly readyState: string;
  readonly bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  onbufferedamountlow: ((ev: Event) => unknown) | null;
  send(data: Uint8Array<ArrayBuffer>): void;
}

/** Above this many bytes in the channel's buffer a send waits. */
export const PACED_HIGH = 4 * 1024 * 1024;
/** The channel says it has room again once its buffer is down to this. */
export const PACED_LOW = 1024 * 1024;

interface Waiting {
  bytes: Uint8Array<ArrayBuffer>;
  done: (sent: boolean) => void;
}

export class PacedChannel {
  private readonly waiting: Waiting[] = [];
  private closed = false;

  constructor(private readonly channel: PacedTarget) {
    channel.bufferedAmountLowThreshold = PACED_LOW;
    channel.onbufferedamountlow = () => this.drain();
  }

  /**
   * Settles true once the channel took the bytes, false when it is gone (or went while they waited).
   * The bytes are the queue's from then on (a frame made for this send), so they are not copied.
   */
  send(bytes: Uint8Array): Promise<boolean> {
    if (this.closed || this.channel.readyState !== 'open') return Promise.resolve(false);
    const own = bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);
    return new Promise((done) => {
      this.waiting.push({ bytes: own, done });
      this.drain();
    });
  }

  /** How many sends wait for room. */
  get queued(): number {
    return this.waiting.length;
  }

  /** The channel is done with: every waiting send answers false, and so does any later one. */
  close(): void {
    this.closed = true;
    for (const w of this.waiting.splice(0)) w.done(false);
  }

  private drain(): void {
    while (this.waiting.length > 0) {
      if (this.closed || this.channel.readyState !== 'open') return this.close();
      // The channel's low-water event comes once the buffer falls back to PACED_LOW.
      if (this.channel.bufferedAmount > PACED_HIGH) return;
      const w = this.waiting.shift()!;
      try {
        this.channel.send(w.bytes);
      } catch {
        // Closing: nothing after it can go either, or the host would see a gap.
        w.done(false);
        return this.close();
      }
      w.done(true);
    }
  }
}
