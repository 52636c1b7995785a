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
import { WtSession } from '../../src/session/wt.js';
import { enc, FakeTransport, unit, until } from './fake_transport.js';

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

// --- Sharp text switched mid-session --------------------------------------

interface RewireResult {
  /** Why the test cannot run here (this browser cannot show 4:4:4); absent when it ran. */
  skipped?: string;
  /** The "multistream" each connection's caps asked for. */
  asked: boolean[];
  /** What the first connection was sent after Sharp text came on, before it closed. */
  firstTail: Array<Record<string, unknown>>;
  /** Each connection's greeting subscription. */
  subs: Array<Record<string, unknown>>;
  /** "chroma" messages on each connection, in order. */
  chroma: boolean[][];
  closedByViewer: boolean[];
  states: string[];
  notices: string[];
  problems: string[];
  tickets: number;
}

declare global {
  interface Window {
    runRewire(): Promise<RewireResult>;
  }
}

window.runRewire = async () => {
  localStorage.setItem('tavric.sharpText', 'off');
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const transports: FakeTransport[] = [];
  const states: string[] = [];
  const notices: string[] = [];
  const problems: string[] = [];
  let tickets = 0;
  const session = new WtSession(
    {
      hostname: 'studio.local',
      port: '8443',
      certHash: 'ab'.repeat(32),
      resumeToken: 'resume_token-1',
      decodeCaps: { av1: false, hevc: false },
      fetch: async (url: string) => {
        if (url.startsWith('wt-ticket')) tickets++;
        return new Response(JSON.stringify({ ticket: 'c'.repeat(64) }), { status: 200 });
      },
      connect: () => {
        const t = new FakeTransport();
        transports.push(t);
        return t;
      },
    },
    canvas,
    {
      state: (s) => states.push(s.kind === 'connecting' ? `connecting ${s.attempt}` : s.kind),
      role: () => undefined,
      ladder: () => undefined,
      problem: (t) => problems.push(t),
      notice: (t) => notices.push(t),
      picture: () => undefined,
      streamCanvas: () => document.createElement('canvas'),
    },
  );
  const running = session.run();
  const baseInit = (epoch: number) =>
    unit(0, enc.encode(JSON.stringify({ role: 'base', codec: 'avc1.42e01f', codedWidth: 96, codedHeight: 64, sid: 0, epoch })));
  const connection = async (n: number) => {
    await until(() => transports.length === n);
    const t = transports[n - 1]!;
    const caps = await t.next('caps');
    const sub = await t.next('stream_sub');
    return { t, multistream: caps.multistream === true, sub };
  };
  const ran = async (): Promise<RewireResult> => {
    const c1 = await connection(1);
    await session.sharpText.ready;
    if (!session.sharpText.state.possible) return { skipped: session.sharpText.text() } as RewireResult;
    // The host latched the multistream wire: the primary's base lane comes on units naming their stream.
    c1.t.sendMultiUnitStream(0, 1, 0, baseInit(1));
    await until(() => session.streams.multistream);
    // A second screen opened beside the primary.
    session.streams.add({ kind: 'display', id: 2 });
    const add = await c1.t.next('stream_add');
    c1.t.sendControl({ t: 'stream_ack', op: add.op, ok: true, sids: [3], reason: '' });
    await until(() => session.streams.subscribed.includes(3));
    const from = c1.t.received.length;
    // Turned on: a new connection on the single-stream wire, the second screen closed first.
    session.sharpText.setSwitch(true);
    const c2 = await connection(2);
    const firstTail = c1.t.received.slice(from);
    // The host gave the single-stream wire (one plain lane); turned off, the page goes back to the
    // multistream wire this host is known to give.
    c2.t.sendPlainStream([baseInit(2)]);
    await sleep(50);
    session.sharpText.setSwitch(false);
    const c3 = await connection(3);
    // This time the host gives the single-stream wire though multistream was asked (it has none now):
    // turned on, chroma comes on this very connection, no new one.
    c3.t.sendPlainStream([baseInit(3)]);
    await sleep(50);
    session.sharpText.setSwitch(true);
    await sleep(600);
    const all = [c1, c2, c3];
    const result: RewireResult = {
      asked: all.map((c) => c.multistream),
      firstTail,
      subs: all.map((c) => c.sub),
      chroma: transports.map((t) => t.received.filter((m) => m.t === 'chroma').map((m) => m.on === true)),
      closedByViewer: transports.map((t) => t.closedByViewer),
      states: [...states],
      notices,
      problems,
      tickets,
    };
    return result;
  };
  try {
    return await ran();
  } finally {
    session.stop();
    await running;
    localStorage.removeItem('tavric.sharpText');
  }
};
