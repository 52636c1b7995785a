// Browser harness for "Sharp text": feeds a base lane and a chroma lane (each
// INIT, then media units) through the page's own LaneReader, VideoPipeline and
// ChromaLane, wired as the sessions wire them, and reports the canvas at the
// points asked, what the chroma lane sent the host and what its statistics
// line says. Bundled by the build next to the unit tests.
import { ViewerStats } from '../../src/stats/stats.js';
import { ChromaLane } from '../../src/session/chroma-gl.js';
import { newLaneContext, onLaneUnit, type LaneSink } from '../../src/session/shared.js';
import { VideoPipeline } from '../../src/session/video.js';
import { LaneReader } from '../../src/wire/lane.js';

interface ChromaResult {
  /** RGBA of the canvas at each point. */
  pixels: number[][];
  sent: Array<Record<string, unknown>>;
  text: string;
  pairs: number;
  painted: number;
  problems: string[];
}

interface ChromaOptions {
  /** The chroma lane's bytes; none: a base lane alone. */
  chroma?: string;
  /** Sharp text switched off before any unit comes. */
  off?: boolean;
  /**
   * A still screen: the base lane's INIT and key alone, painted before the chroma lane's INIT and key
   * come; nothing follows them.
   */
  still?: boolean;
  /** With `still`: Sharp text switched off once the chroma INIT came, then on again before its key comes. */
  toggled?: boolean;
}

declare global {
  interface Window {
    runChroma(base: string, points: Array<[number, number]>, options?: ChromaOptions): Promise<ChromaResult>;
  }
}

function fromHex(hex: string): Uint8Array {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

window.runChroma = async (baseHex, points, options = {}) => {
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const problems: string[] = [];
  const sent: Array<Record<string, unknown>> = [];
  const stats = new ViewerStats();
  const video = new VideoPipeline(canvas, stats, {
    requestKeyframe: () => undefined,
    picture: () => undefined,
    problem: (t) => problems.push(t),
  });
  let lastOver = -1;
  const lane: ChromaLane = new ChromaLane({
    send: (m) => sent.push(m),
    paint: (fid, source, w, h) => {
      const ok = video.overpaint(fid, source, w, h);
      if (ok) lastOver = Math.max(lastOver, fid);
      return ok;
    },
    tap: (on) => {
      video.tap = on ? (fid, frame) => lane.base(fid, frame) : null;
    },
  });
  await lane.ready;
  if (options.off) lane.setSwitch(false);
  const sink: LaneSink = { video: (sid) => (sid === 0 ? video : null), probe: () => undefined, chroma: (sid) => (sid === 0 ? lane : null) };
  const baseCtx = newLaneContext(true);
  const chromaCtx = newLaneContext(true);
  const allBase = new LaneReader().push(fromHex(baseHex));
  const allChroma = options.chroma ? new LaneReader().push(fromHex(options.chroma)) : [];
  const baseUnits = options.still ? allBase.slice(0, 2) : allBase;
  const chromaUnits = options.still ? allChroma.slice(0, 2) : allChroma;
  if (options.still) {
    for (const u of baseUnits) onLaneUnit(u, performance.now(), baseCtx, sink);
    await video.drain();
    await sleep(200);
    for (const [i, u] of chromaUnits.entries()) {
      if (options.toggled && i === 1) {
        lane.setSwitch(false);
        await sleep(100);
        lane.setSwitch(true);
      }
      onLaneUnit(u, performance.now(), chromaCtx, sink);
    }
  }
  // The two lanes interleaved, the chroma unit of each frame just behind its base unit.
  for (let i = 0; !options.still && i < Math.max(baseUnits.length, chromaUnits.length); i++) {
    const now = performance.now();
    if (baseUnits[i]) onLaneUnit(baseUnits[i]!, now, baseCtx, sink);
    if (chromaUnits[i]) onLaneUnit(chromaUnits[i]!, now, chromaCtx, sink);
    await sleep(5);
  }
  await video.drain();
  // The chroma decoder and the pairing finish on their own time: until the last frame's pair is shown.
  const lastFid = Math.max(0, baseUnits.length - 2);
  for (let t = 0; t < 250 && options.chroma && lastOver < lastFid && lane.state.active; t++) await sleep(20);
  await sleep(100);
  const ctx = canvas.getContext('2d')!;
  const pixels = points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);
  const result = { pixels, sent, text: lane.text(), pairs: lane.pairsShown, painted: stats.framesPainted, problems, lastOver };
  lane.close();
  video.close();
  return result;
};
