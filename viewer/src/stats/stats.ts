// Viewer statistics for the overlay and the tests: frame rate and bit rate
// over the last second, decode time, and the time from a unit's arrival to
// its paint as percentiles over the last few hundred frames. Time is passed
// in (milliseconds, any monotonic origin) so the figures can be tested.
//
//   const s = new ViewerStats();
//   s.received(now, bytes);   s.painted(now, { decodeMs, arrivalToPaintMs });
//   s.snapshot(now)           // { fps, kbps, decodeMs, latencyP50, latencyP99, ... }

export interface Snapshot {
  /** Frames painted during the last second. */
  fps: number;
  /** Kilobits per second received over the last second. */
  kbps: number;
  /** Mean decode time over the sample window, ms. */
  decodeMs: number;
  /** Arrival-to-paint time percentiles over the sample window, ms. */
  latencyP50: number;
  latencyP99: number;
  framesPainted: number;
  framesDropped: number;
  framesReceived: number;
}

/** Nearest-rank percentile (p in 0..100) of unsorted samples; 0 for none. */
export function percentile(samples: readonly number[], p: number): number {
  if (samples.length === 0) return 0;
  const sorted = [...samples].sort((a, b) => a - b);
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1]!;
}

/** A ring of the last `size` samples. */
class Ring {
  private data: number[] = [];
  private at = 0;
  constructor(private readonly size: number) {}
  push(v: number): void {
    if (this.data.length < this.size) this.data.push(v);
    else this.data[this.at] = v;
    this.at = (this.at + 1) % this.size;
  }
  values(): number[] {
    return this.data;
  }
}

const WINDOW_MS = 1000;

export class ViewerStats {
  private paints: number[] = [];
  private arrivals: Array<[number, number]> = [];
  private decode: Ring;
  private latency: Ring;
  framesPainted = 0;
  framesDropped = 0;
  framesReceived = 0;

  constructor(samples = 600) {
    this.decode = new Ring(samples);
    this.latency = new Ring(samples);
  }

  received(now: number, bytes: number): void {
    this.framesReceived++;
    this.arrivals.push([now, bytes]);
    this.trim(now);
  }

  painted(now: number, t: { decodeMs: number; arrivalToPaintMs: number }): void {
    this.framesPainted++;
    this.paints.push(now);
    this.decode.push(t.decodeMs);
    this.latency.push(t.arrivalToPaintMs);
    this.trim(now);
  }

  /** A decoded frame replaced by a newer one before it could be painted. */
  dropped(): void {
    this.framesDropped++;
  }

  snapshot(now: number): Snapshot {
    this.trim(now);
    const bytes = this.arrivals.reduce((sum, [, b]) => sum + b, 0);
    const decode = this.decode.values();
    const latency = this.latency.values();
    return {
      fps: this.paints.length,
      kbps: (bytes * 8) / WINDOW_MS,
      decodeMs: decode.length ? decode.reduce((a, b) => a + b, 0) / decode.length : 0,
      latencyP50: percentile(latency, 50),
      latencyP99: percentile(latency, 99),
      framesPainted: this.framesPainted,
      framesDropped: this.framesDropped,
      framesReceived: this.framesReceived,
    };
  }

  private trim(now: number): void {
    const from = now - WINDOW_MS;
    while (this.paints.length && this.paints[0]! <= from) this.paints.shift();
    while (this.arrivals.length && this.arrivals[0]![0] <= from) this.arrivals.shift();
  }
}

/** "1.2 Mbit/s", "850 kbit/s". */
export function formatRate(kbps: number): string {
  return kbps >= 1000 ? `${(kbps / 1000).toFixed(1)} Mbit/s` : `${Math.round(kbps)} kbit/s`;
}
