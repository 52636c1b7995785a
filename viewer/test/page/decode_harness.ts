// Browser harness for the decode-and-paint path: feeds the bytes of one lane
// (INIT, then media units) through the page's own LaneReader and
// VideoPipeline, as the session does for a plain lane, and reports what was
// painted. Bundled by the build next to the unit tests.
import { percentile, ViewerStats } from '../../src/stats/stats.js';
import { PaintChooser, type PaintWay } from '../../src/session/paint.js';
import { VideoPipeline } from '../../src/session/video.js';
import { KIND_INIT, LaneReader, parseInit } from '../../src/wire/lane.js';

interface LaneResult {
  painted: number;
  dropped: number;
  keyRequests: number;
  problems: string[];
  width: number;
  height: number;
  /** RGBA of the canvas at each probe point. */
  pixels: number[][];
  latencyP99: number;
  /** Paints per way (drawImage, putImageData of a copy) and the way of the last one. */
  ways: Record<PaintWay, number>;
  lastWay: PaintWay | null;
}

interface LaneOptions {
  /** Paint every frame this way instead of choosing. */
  way?: PaintWay;
  /** Act as a browser whose VideoFrame.copyTo cannot convert to RGB: it rejects, or ignores the options. */
  oldCopy?: 'rejects' | 'ignores-options';
}

interface PacedResult {
  frames: number;
  painted: number;
  dropped: number;
  keyRequests: number;
  decodeMs: number;
  latencyP50: number;
  latencyP99: number;
  latencyMax: number;
  seconds: number;
}

declare global {
  interface Window {
    runLane(hex: string, points: Array<[number, number]>, options?: LaneOptions): Promise<LaneResult>;
    runPacedLane(url: string, fps: number): Promise<PacedResult>;
  }
}

function fromHex(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/** Counts the paints on this canvas's context, by way. */
function countPaints(canvas: HTMLCanvasElement): { ways: Record<PaintWay, number>; last: () => PaintWay | null } {
  const ctx = canvas.getContext('2d', { alpha: false, desynchronized: true })!;
  const ways: Record<PaintWay, number> = { draw: 0, copy: 0 };
  let last: PaintWay | null = null;
  const draw = ctx.drawImage.bind(ctx) as (...a: unknown[]) => void;
  const put = ctx.putImageData.bind(ctx) as (...a: unknown[]) => void;
  (ctx as unknown as { drawImage: (...a: unknown[]) => void }).drawImage = (...a) => {
    draw(...a);
    ways.draw++;
    last = 'draw';
  };
  (ctx as unknown as { putImageData: (...a: unknown[]) => void }).putImageData = (...a) => {
    put(...a);
    ways.copy++;
    last = 'copy';
  };
  return { ways, last: () => last };
}

window.runLane = async (hex, points, options = {}) => {
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const painted = countPaints(canvas);
  const proto = VideoFrame.prototype;
  if (options.oldCopy === 'rejects') {
    const size = proto.allocationSize;
    // Only the copy itself fails, as where sizing and copying disagree.
    proto.allocationSize = function (this: VideoFrame, o) {
      return o?.format ? this.visibleRect!.width * this.visibleRect!.height * 4 : size.call(this, o);
    };
    proto.copyTo = () => Promise.reject(new DOMException('RGB copies are not supported', 'NotSupportedError'));
  } else if (options.oldCopy === 'ignores-options') {
    const size = proto.allocationSize;
    const copy = proto.copyTo;
    proto.allocationSize = function (this: VideoFrame) {
      return size.call(this);
    };
    proto.copyTo = function (this: VideoFrame, dest) {
      return copy.call(this, dest);
    };
  }
  const stats = new ViewerStats();
  const problems: string[] = [];
  let keyRequests = 0;
  const pipeline = new VideoPipeline(
    canvas,
    stats,
    {
      requestKeyframe: () => keyRequests++,
      picture: () => undefined,
      problem: (t) => problems.push(t),
    },
    new PaintChooser(options.way),
  );
  const reader = new LaneReader();
  const bytes = fromHex(hex);
  // Delivered in uneven chunks, as a stream would.
  for (let at = 0; at < bytes.length; at += 1000) {
    for (const u of reader.push(bytes.subarray(at, at + 1000))) {
      if (u.kind === KIND_INIT) {
        const r = parseInit(u.payload);
        if (r.ok && !r.init.audio) pipeline.init(r.init);
      } else {
        pipeline.unit(u.kind, u.payload, performance.now());
      }
    }
  }
  // Every unit decoded, every frame painted or replaced by a newer one.
  await pipeline.drain();
  const ctx = canvas.getContext('2d')!;
  const pixels = points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);
  const snap = stats.snapshot(performance.now());
  pipeline.close();
  return {
    painted: stats.framesPainted,
    dropped: stats.framesDropped,
    keyRequests,
    problems,
    width: canvas.width,
    height: canvas.height,
    pixels,
    latencyP99: snap.latencyP99,
    ways: painted.ways,
    lastWay: painted.last(),
  };
};

// For the benchmark: fetches a lane file and hands its units to the pipeline
// at the given frame rate, as the network would, then reports what was painted
// and how long each frame took from arrival to paint.
window.runPacedLane = async (url, fps) => {
  const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
  const units = new LaneReader().push(bytes);
  const media = units.filter((u) => u.kind !== KIND_INIT);
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const stats = new ViewerStats(media.length);
  let keyRequests = 0;
  const latencies: number[] = [];
  const pipeline = new VideoPipeline(canvas, stats, {
    requestKeyframe: () => keyRequests++,
    picture: () => undefined,
    problem: (t) => console.error(t),
  });
  const original = stats.painted.bind(stats);
  stats.painted = (now, t) => {
    latencies.push(t.arrivalToPaintMs);
    original(now, t);
  };
  for (const u of units) {
    if (u.kind !== KIND_INIT) break;
    const r = parseInit(u.payload);
    if (r.ok && !r.init.audio) pipeline.init(r.init);
  }
  const start = performance.now();
  for (let i = 0; i < media.length; i++) {
    const due = start + (i * 1000) / fps;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    pipeline.unit(media[i]!.kind, media[i]!.payload, performance.now());
  }
  await pipeline.drain();
  const seconds = (performance.now() - start) / 1000;
  const snap = stats.snapshot(performance.now());
  pipeline.close();
  return {
    frames: media.length,
    painted: stats.framesPainted,
    dropped: stats.framesDropped,
    keyRequests,
    decodeMs: snap.decodeMs,
    latencyP50: percentile(latencies, 50),
    latencyP99: percentile(latencies, 99),
    latencyMax: percentile(latencies, 100),
    seconds,
  };
};
