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
//   const silence = new HostSilence();
//   silence.sent(now);                          // each message the page sends
//   silence.heard(bytesFromStats);              // each statistics read
//   if (silence.silent(now)) confirmWithHttp(); // then reset() if it answers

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
