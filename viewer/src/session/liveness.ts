// Whether the host still answers a WebRTC connection.
//
// The page sends on the connection all the time: link feedback on "feedback"
// every tick and a keep-alive on "control" after a second without other
// control traffic. The host's SCTP acknowledges every such message within
// its delayed-acknowledgement time (200 ms), and its ICE answers the
// browser's consent checks, so bytes come back from a live host a few times
// a second even when the screen stands still and no picture flows. The
// browser counts those bytes (its transport and candidate-pair statistics),
// and the page reads the count each tick.
//
// A send of ours left without a byte back for SILENCE_MS makes the host
// suspect; nothing is known yet (a stalled host, a network gone for a
// moment). The session then asks the host's web server: refused, the host is
// gone and the attempt ends at once; answered, the host is there and the
// connection is watched afresh. Without this the browser gives a silent
// connection up only after its own timeout, about 15 s.
//
//   const watch = new HostWatch(pc, askWebServer, () => endAttempt('The host cannot be reached.'));
//   watch.sent(now);                            // each message the page sends
//   watch.tick();                               // each session tick
//   watch.stop();                               // the attempt ended

/** A send of the page's left this long without any byte from the host makes the host suspect. */
export const SILENCE_MS = 750;

/** The bytes the host sent on a connection, summed from the browser's statistics (0 when none say). */
export function bytesFromHost(report: Iterable<{ type?: string; bytesReceived?: unknown; responsesReceived?: unknown }>): number {
  let total = 0;
  for (const s of report) {
    if (s.type !== 'transport' && s.type !== 'candidate-pair') continue;
    if (typeof s.bytesReceived === 'number') total += s.bytesReceived;
    // Consent answers carry no payload the transport counts on every browser.
    if (typeof s.responsesReceived === 'number') total += s.responsesReceived;
  }
  return total;
}

export class HostSilence {
  /** The count the host was last heard at; null before the first read. */
  private count: number | null = null;
  /** When the oldest send since the host was last heard went; null while none waits. */
  private waitingSince: number | null = null;

  /** The page sent something to the host. */
  sent(now: number): void {
    this.waitingSince ??= now;
  }

  /** One read of the bytes the host sent so far: any change is the host heard. */
  heard(count: number): void {
    if (count === this.count) return;
    this.count = count;
    this.waitingSince = null;
  }

  /** A send of ours has gone unanswered for SILENCE_MS. */
  silent(now: number): boolean {
    return this.waitingSince !== null && now - this.waitingSince >= SILENCE_MS;
  }

  /** The host answered some other way: the silence so far is not its end, and the watch starts again. */
  reset(): void {
    this.waitingSince = null;
  }
}

/** What the watch reads of a peer connection. */
export interface StatsSource {
  getStats(): Promise<RTCStatsReport>;
}

/**
 * One connection's watch: the host's bytes read from the connection's statistics each tick (one read at a
 * time), and while the host is silent its web server asked (one question at a time) through `askHost`, which
 * answers whether it answered. `gone` is called once, when it refused; nothing is called after `stop`.
 */
export class HostWatch {
  private readonly silence = new HostSilence();
  private reading = false;
  private asking = false;
  private stopped = false;

  constructor(
    private readonly pc: StatsSource,
    private readonly askHost: () => Promise<boolean>,
    private readonly gone: () => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The page sent something on the connection. */
  sent(now: number): void {
    this.silence.sent(now);
  }

  /** Reads what the host sent so far, unless a read is still on its way. */
  tick(): void {
    if (this.stopped || this.reading || typeof this.pc.getStats !== 'function') return;
    this.reading = true;
    this.pc
      .getStats()
      .then(
        (report) => {
          if (this.stopped) return;
          this.silence.heard(bytesFromHost(report.values() as Iterable<{ type?: string }>));
          if (this.silence.silent(this.now())) this.ask();
        },
        () => undefined,
      )
      .finally(() => (this.reading = false));
  }

  /** The attempt ended: nothing more is read, asked or said. */
  stop(): void {
    this.stopped = true;
  }

  private ask(): void {
    if (this.asking) return;
    this.asking = true;
    void this.askHost().then((answered) => {
      this.asking = false;
      if (this.stopped) return;
      if (answered) {
        this.silence.reset();
        return;
      }
      this.stopped = true;
      this.gone();
    });
  }
}
