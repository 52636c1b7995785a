// Silence on a media lane. A lane whose units were coming steadily and then
// stop coming at all has lost them somewhere on the way (an outage of the
// association), or the picture came to rest: the page cannot tell which, so
// it says so once per silence, as an outage hole naming the lane's next unit
// in a key-frame request. The host answers a hole it saw too from its own
// outage repair, and takes any other as a key request.
//
//   const watch = new SilenceWatch(lifetimeMs);
//   watch.note(now);                        // every message of the lane
//   if (watch.due(now)) reportHole(next);   // on the lane's timer

/** Messages that must have come within STREAMING_MS for the lane to count as streaming. */
const STREAMING_MESSAGES = 8;
const STREAMING_MS = 1000;
/** The least silence reported, whatever the lane's packet lifetime. */
export const SILENCE_MIN_MS = 500;

export class SilenceWatch {
  /** Arrival times of the lane's last messages, oldest first. */
  private recent: number[] = [];
  private reported = false;
  readonly silenceMs: number;

  /** `lifetimeMs`: how long the lane's host would still resend a message; a shorter pause is not silence. */
  constructor(lifetimeMs: number) {
    this.silenceMs = Math.max(SILENCE_MIN_MS, lifetimeMs);
  }

  /** A message of the lane came: any silence is over. */
  note(now: number): void {
    this.recent.push(now);
    if (this.recent.length > STREAMING_MESSAGES) this.recent.shift();
    this.reported = false;
  }

  /**
   * True once per silence: the lane was streaming (its last STREAMING_MESSAGES messages came within
   * STREAMING_MS) and nothing has come for `silenceMs` since.
   */
  due(now: number): boolean {
    if (this.reported || this.recent.length < STREAMING_MESSAGES) return false;
    const last = this.recent[this.recent.length - 1]!;
    if (last - this.recent[0]! > STREAMING_MS || now - last < this.silenceMs) return false;
    this.reported = true;
    return true;
  }
}
