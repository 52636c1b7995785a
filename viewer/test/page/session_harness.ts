// Browser harness for the whole viewer session without the network: a fake
// transport built from web streams plays the host (control channel, liveness
// lease, frame-stream units with their headers, a tombstone datagram, a
// dropped connection, the logout answer) against the page's own WtSession,
// which decodes and paints the units with WebCodecs. Bundled by the build.
import type { SessionState } from '../../src/session/wt.js';
import { WtSession } from '../../src/session/wt.js';
import { enc, FakeTransport, fromHex, u32, unit, until } from './fake_transport.js';
import { detectDecodeCaps } from '../../src/media/codec.js';

interface Scenario {
  codec: string;
  width: number;
  height: number;
  /** Access units, the first a key. */
  aus: string[];
  points: Array<[number, number]>;
  /** The key's unit stream arrives before the INIT's (each unit races on a stream of its own). */
  keyBeforeInit?: boolean;
}

/** How the host ends each connection of a refusal run. */
interface HostEnd {
  closeCode: number;
  reason: string;
  streamsFirst: boolean;
  /** The host spoke (a control message) before it closed: the session was live. */
  spoke?: boolean;
}

declare global {
  interface Window {
    runSession(s: Scenario): Promise<unknown>;
    runRefusal(ends: HostEnd[]): Promise<Array<{ reason: string; retryInMs: number }>>;
    decodeCaps(): Promise<{ av1: boolean; hevc: boolean }>;
  }
}

// What the page tells the host in "caps", as the page computes it.
window.decodeCaps = () => detectDecodeCaps(async (c) => (await VideoDecoder.isConfigSupported(c)).supported === true);

window.runSession = async (sc: Scenario) => {
  const canvas = document.createElement('canvas');
  document.body.append(canvas);
  const fetched: string[] = [];
  const transports: FakeTransport[] = [];
  const urls: string[] = [];
  const states: string[] = [];
  const roles: string[] = [];
  const problems: string[] = [];
  const sound: string[] = [];
  let pinned = 0;
  const fetchFn = async (url: string, init?: RequestInit) => {
    fetched.push(`${init?.method ?? 'GET'} ${url}`);
    if (url.startsWith('wt-ticket')) return new Response(JSON.stringify({ ticket: 'c'.repeat(64) }), { status: 200 });
    return new Response('{}', { status: 200 });
  };
  const session = new WtSession(
    {
      hostname: 'studio.local',
      port: '8443',
      certHash: 'ab'.repeat(32),
      resumeToken: 'resume_token-1',
      decodeCaps: { av1: true, hevc: false },
      fetch: fetchFn,
      connect: (url, options) => {
        urls.push(url);
        pinned = options.serverCertificateHashes?.[0]?.value ? (options.serverCertificateHashes[0].value as Uint8Array).length : 0;
        const t = new FakeTransport();
        transports.push(t);
        return t;
      },
    },
    canvas,
    {
      state: (s: SessionState) => states.push(s.kind),
      role: (r) => roles.push(r),
      ladder: () => undefined,
      problem: (t) => problems.push(t),
      picture: () => undefined,
      sound: (opus) => sound.push([...opus].map((b) => b.toString(16).padStart(2, '0')).join('')),
    },
  );
  const running = session.run();

  // First connection: greeting, lease, then the picture as frame-stream units.
  await until(() => transports.length === 1);
  const t1 = transports[0]!;
  await t1.next('stream_sub');
  const greeting = t1.received.slice(0, 4);
  t1.sendControl({ binding: 'b1', lease_ms: 10000, t: 'control_cap', version: 1 });
  const ready = await t1.next('control_ready');
  t1.sendControl({ binding: 'b1', id: '7', t: 'control_challenge' });
  const pong = await t1.next('control_pong');
  // Messages no page can read, before the good one: passed over, said once for the connection.
  t1.sendControlText(['not json', '{"t":"role","role":"owner","gen":1}', '[1]']);
  t1.sendControl({ t: 'role', role: 'controller', gen: 1 });

  const init = enc.encode(JSON.stringify({ role: 'base', codec: sc.codec, codedWidth: sc.width, codedHeight: sc.height, sid: 0, epoch: 1 }));
  const units: Array<[number, Uint8Array]> = [[0, unit(0, init)]];
  // Sequence numbers: INIT 0, KEY 1, then the deltas with one sequence number (a mask the
  // host gave up on) left out and announced in a tombstone.
  const skipped = 4;
  let seq = 1;
  sc.aus.forEach((hex, fid) => {
    if (seq === skipped) seq++;
    const head = new Uint8Array([...u32(fid), ...u32(0x000645ba), ...u32(fid * 33333)]);
    const payload = new Uint8Array(head.length + hex.length / 2);
    payload.set(head);
    payload.set(fromHex(hex), head.length);
    units.push([seq++, unit(fid === 0 ? 1 : 2, payload)]);
  });
  // Out of order: the two deltas after the key swap places.
  [units[2], units[3]] = [units[3]!, units[2]!];
  if (sc.keyBeforeInit) [units[0], units[1]] = [units[1]!, units[0]!];
  for (const [s, u] of units) t1.sendUnitStream(s, u);
  t1.sendDatagram(new Uint8Array([0xfb, 0, 1, ...u32(skipped)]));
  await until(() => session.stats.framesReceived === sc.aus.length);
  await session.video.drain();
  const ctx = canvas.getContext('2d')!;
  const pixels = sc.points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);
  const painted = session.stats.framesPainted + session.stats.framesDropped;
  // The first report after the frames, and how long until the next one: the
  // host holds a lane's frames once the last report is a second old.
  const report = await t1.nextFrom('link_fb', t1.received.length);
  const reportAt = performance.now();
  await t1.nextFrom('link_fb', report.index + 1);
  const reportGapMs = performance.now() - reportAt;
  const linkFb = report.msg;

  // A key on a frame stream is reported at once, not at the next tick: the
  // host holds the deltas after it until the page reports it received. Sent
  // just after a tick's report, so the next tick is a whole tick away.
  const keyFid = sc.aus.length;
  const keyHead = new Uint8Array([...u32(keyFid), ...u32(0x000645ba), ...u32(keyFid * 33333)]);
  const keyPayload = new Uint8Array(keyHead.length + sc.aus[0]!.length / 2);
  keyPayload.set(keyHead);
  keyPayload.set(fromHex(sc.aus[0]!), keyHead.length);
  await t1.nextFrom('link_fb', t1.received.length);
  let from = t1.received.length;
  const keySentAt = performance.now();
  t1.sendUnitStream(seq++, unit(1, keyPayload));
  for (;;) {
    const r = await t1.nextFrom('link_fb', from);
    if (Number(r.msg.rfid) >= keyFid) break;
    from = r.index + 1;
  }
  const keyReportMs = performance.now() - keySentAt;

  // Capacity probes: units on a single-stream base lane, and a probe on a stream of its own; those
  // with a zero epoch or id, or another stream's, are not answered.
  const probe = (sid: number, epoch: number, id: number, pseq: number) =>
    unit(5, new Uint8Array([...u32(sid), ...u32(epoch), ...u32(id), pseq >> 8, pseq & 255, ...new Array(40).fill(7)]));
  const baseInit = unit(0, enc.encode(JSON.stringify({ role: 'base', codec: sc.codec, codedWidth: sc.width, codedHeight: sc.height, sid: 0, epoch: 3 })));
  const before = t1.received.length;
  t1.sendPlainStream([new Uint8Array([...baseInit, ...probe(0, 3, 9, 0), ...probe(0, 0, 9, 1), ...probe(0, 3, 0, 2), ...probe(2, 3, 9, 3)]), probe(0, 3, 9, 4)]);
  t1.sendUniBytes([new Uint8Array([0xfe, 0, ...u32(0), ...u32(3), ...u32(1)]), probe(0, 3, 11, 0).subarray(0, 20), probe(0, 3, 11, 0).subarray(20), probe(0, 3, 0, 1)]);
  await until(() => t1.received.slice(before).filter((m) => m.t.endsWith('probe_receipt')).length >= 3);
  const receipts = t1.received.slice(before).filter((m) => m.t.endsWith('probe_receipt'));

  // The host's sound lane: its INIT, a packet, an empty packet, a packet split across chunks.
  const soundPacket = (seq: number, opus: number[]) => unit(2, new Uint8Array([...u32(seq), 0, 0, 0, 0, ...u32(seq * 20000), ...opus]));
  const soundInit = unit(0, enc.encode('{"role":"audio","codec":"opus","sampleRate":48000,"channels":2}'));
  const lane = new Uint8Array([...soundInit, ...soundPacket(0, [0xfc, 1, 2]), ...soundPacket(1, []), ...soundPacket(2, [0xfc, 3, 4, 5])]);
  t1.sendPlainStream([lane.subarray(0, 70), lane.subarray(70, 95), lane.subarray(95)]);
  await until(() => sound.length === 2);
  // The person turns the sound on.
  session.setSound(true);
  // After the greeting's own "audio".
  const on = await t1.nextFrom('audio', 4);
  const soundOn = on.msg;
  // Muted, then on again before the drop.
  session.setSound(false);
  const muted = (await t1.nextFrom('audio', on.index + 1)).msg;
  session.setSound(true);

  // The network drops; the session comes back with the same resume token.
  t1.drop();
  await until(() => transports.length === 2);
  const t2 = transports[1]!;
  const resub = await t2.next('stream_sub');
  const reopened = await t2.next('audio');
  // The next connection says its own first unreadable message.
  const saidBefore = problems.length;
  t2.sendControlText(['{"t":7}']);
  await until(() => problems.length > saidBefore);

  // Sign out: the host answers, then the cookie goes.
  const out = session.logout();
  await t2.next('logout');
  t2.sendControl({ t: 'logout_ok' });
  await out;
  await running;

  return {
    urls,
    pinned,
    greeting,
    ready,
    pong,
    roles,
    pixels,
    painted,
    width: canvas.width,
    height: canvas.height,
    linkFb,
    reportGapMs,
    keyReportMs,
    resub,
    sound,
    soundOn,
    muted,
    receipts,
    reopened,
    fetched,
    states,
    problems,
    closedByViewer: t2.closedByViewer,
    cancelled: t1.unitStreamsCancelled + t2.unitStreamsCancelled,
  };
};

// The host ends each connection as told once the page has greeted it; what the page then says,
// and how long it waits, for each.
window.runRefusal = async (ends: HostEnd[]) => {
  const canvas = document.createElement('canvas');
  const transports: FakeTransport[] = [];
  const said: Array<{ reason: string; retryInMs: number }> = [];
  const session = new WtSession(
    {
      hostname: 'studio.local',
      port: '8443',
      certHash: 'ab'.repeat(32),
      resumeToken: 'resume_token-1',
      decodeCaps: { av1: false, hevc: false },
      fetch: async (url: string) =>
        url.startsWith('wt-ticket')
          ? new Response(JSON.stringify({ ticket: 'c'.repeat(64) }), { status: 200 })
          : new Response('{}', { status: 200 }),
      connect: () => {
        const t = new FakeTransport();
        transports.push(t);
        return t;
      },
    },
    canvas,
    {
      state: (s: SessionState) => {
        if (s.kind === 'reconnecting') said.push({ reason: s.reason, retryInMs: s.retryInMs });
      },
      role: () => undefined,
      ladder: () => undefined,
      problem: () => undefined,
      picture: () => undefined,
    },
  );
  const running = session.run();
  for (const [i, end] of ends.entries()) {
    await until(() => transports.length === i + 1);
    const t = transports[i]!;
    await t.next('stream_sub');
    if (end.spoke) {
      t.sendControl({ binding: 'b1', lease_ms: 10000, t: 'control_cap', version: 1 });
      await t.next('control_ready');
    }
    await t.hostClose(end.closeCode, end.reason, end.streamsFirst);
    await until(() => said.length === i + 1);
    session.retryNow();
  }
  session.stop();
  await running;
  return said;
};
