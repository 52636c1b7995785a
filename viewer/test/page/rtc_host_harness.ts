// A test double of the host's WebRTC side, in its own browser tab, over a real
// RTCPeerConnection: it answers the viewer page's offer once, complete (every
// candidate gathered, nothing trickled), takes the page's "control", "bulk" and
// "feedback" channels, reads what the page sends, plays the host's control
// frames (cut into messages of at most 16,384 bytes, so frames span messages,
// and several frames in one message), and opens media lanes as the host does:
// "video-N", unordered with a packet lifetime, "tavric-dc-chunks-v2" when the
// page's caps asked for it, one chunk per message, each KEY behind its INIT.
// The test drives it with page.evaluate (window.rtcHost). Bundled by the build.

type Msg = { t: string } & Record<string, unknown>;
/** The lane incarnation in the double's repair headers. */
const LANE_INC = 0x0102030405060708n;

const enc = new TextEncoder();
const dec = new TextDecoder();

function be(n: number | bigint, width: number): number[] {
  const out: number[] = [];
  let v = BigInt(n);
  for (let i = 0; i < width; i++) {
    out.unshift(Number(v & 0xffn));
    v >>= 8n;
  }
  return out;
}

function concat(...parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function frameMsg(kind: number, payload: Uint8Array): Uint8Array {
  return concat(new Uint8Array([kind, ...be(payload.length, 4)]), payload);
}

function controlFrame(obj: unknown): Uint8Array {
  const body = enc.encode(JSON.stringify(obj));
  return concat(new Uint8Array(be(body.length, 4)), body);
}

function fromBase64(s: string): Uint8Array {
  return Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
}

const PIECE_V1 = 16376;
const PIECE_V2 = 16348;

/** The chunk messages of one unit, as the host's lane writer cuts them. */
function chunksOf(seq: number, unit: Uint8Array, v2: boolean): Uint8Array<ArrayBuffer>[] {
  const header = v2 ? unit.subarray(0, 28) : new Uint8Array(0);
  const body = v2 ? unit.subarray(28) : unit;
  const piece = v2 ? PIECE_V2 : PIECE_V1;
  const count = Math.max(1, Math.ceil(body.length / piece));
  const out: Uint8Array<ArrayBuffer>[] = [];
  for (let i = 0; i < count; i++) {
    const head = new Uint8Array([...be(seq, 4), ...be(i, 2), ...be(count, 2)]);
    out.push(concat(head, header, body.subarray(i * piece, (i + 1) * piece)));
  }
  return out;
}

interface StreamPlan {
  codec: string;
  width: number;
  height: number;
  /** Base64 access units; the first is the key. */
  units: string[];
  fps: number;
}

class HostDouble {
  /** Offers answered, with what the page's offer held. */
  offers: Array<{ candidates: number; trickle: boolean }> = [];
  /** The page's channels as they arrived: label and options. */
  channels: Array<{ label: string; ordered: boolean; maxRetransmits: number | null; maxPacketLifeTime: number | null; protocol: string }> = [];
  /** What the page sent: the channel's label and the message. */
  received: Array<{ on: string; msg: Msg }> = [];
  /** The page's control messages: how many bytes each held. */
  controlSizes: number[] = [];
  /** Messages the page sent that were empty or not one JSON message. */
  broken: string[] = [];
  keyRequests = 0;
  /** The page's microphone datagrams (0xA1) on "feedback". */
  micDatagrams = 0;
  /** The first byte of each camera row on "bulk": 0xC2 configuration, 0xC1 frame. */
  cameraRows: number[] = [];
  unitsSent = 0;
  lanesOpened = 0;
  /** A chunk of the next KEY to leave out (its index), once. */
  dropKeyChunk: number | null = null;
  /** Key units whose chunk was left out. */
  keysCut = 0;
  /** Chunks left out and resent when the page asked for them ("dc_repair"). */
  repairsSent = 0;
  /** Leave out every chunk of the next DELTA, once (held for a whole-unit ask). */
  dropNextDelta = false;
  /** Units none of whose chunks were sent, by sequence number. */
  unitsCut: number[] = [];
  /** Units resent whole when the page asked ("dc_repair" with "whole" 1). */
  wholeSent = 0;
  /** The lane's sequence number of the next unit. */
  get nextSeq(): number {
    return this.unitSeq;
  }
  /** No unit is sent before this instant (the lane goes silent). */
  private silentUntil = 0;
  /** The host's TAVRIC_RTC_PARTIAL=0: lanes are ordered, reliable byte pipes of frames. */
  reliable = false;
  /** The native path: the page's receive-only video transceiver gets a painted canvas track. */
  native = false;
  private paint: ReturnType<typeof setInterval> | undefined;
  private pc: RTCPeerConnection | null = null;
  private control: RTCDataChannel | null = null;
  private lane: RTCDataChannel | null = null;
  private v2 = false;
  private laneCounter = 0;
  private unitSeq = 0;
  private plan: StreamPlan | null = null;
  private next = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private capsSeen = false;
  /** The chunks left out, by "seq/index", for a repair request. */
  private heldChunks = new Map<string, Uint8Array<ArrayBuffer>>();
  /** Units left out whole, by sequence number, for a whole-unit ask. */
  private heldUnits = new Map<number, Uint8Array<ArrayBuffer>[]>();

  async answer(offer: string): Promise<string> {
    this.reset();
    const lines = offer.split(/\r?\n/);
    this.offers.push({ candidates: lines.filter((l) => l.startsWith('a=candidate:')).length, trickle: lines.some((l) => /^a=ice-options:.*trickle/.test(l)) });
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.ondatachannel = (ev) => this.onChannel(ev.channel);
    await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    if (this.native) await this.sendCanvasTrack(pc);
    await pc.setLocalDescription(await pc.createAnswer());
    if (pc.iceGatheringState !== 'complete') {
      await new Promise<void>((resolve) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()));
    }
    return pc.localDescription!.sdp;
  }

  /** A 30 fps canvas, a new colour each frame, on the offer's video transceiver. */
  private async sendCanvasTrack(pc: RTCPeerConnection): Promise<void> {
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 120;
    const g = canvas.getContext('2d')!;
    let n = 0;
    clearInterval(this.paint);
    this.paint = setInterval(() => {
      g.fillStyle = `hsl(${(n++ * 37) % 360} 80% 50%)`;
      g.fillRect(0, 0, canvas.width, canvas.height);
    }, 33);
    const track = canvas.captureStream(30).getVideoTracks()[0]!;
    const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
    if (!video) return;
    video.direction = 'sendonly';
    await video.sender.replaceTrack(track);
  }

  /** Starts the picture: once the page's caps are in, a lane with INIT, KEY and DELTAs at `fps`. */
  stream(plan: StreamPlan): void {
    this.plan = plan;
    if (this.capsSeen) void this.openLane();
  }

  /** Control frames as the host writes them: cut at 16,384 bytes, several per message. */
  sendControl(objs: unknown[]): void {
    const bytes = concat(...objs.map(controlFrame));
    for (let at = 0; at < bytes.length; at += 16384) this.control?.send(bytes.slice(at, at + 16384));
  }

  /** Whether the current connection's "control" channel is open on this side, so that a send reaches the page. */
  controlOpen(): boolean {
    return this.control?.readyState === 'open';
  }

  /** Control frames of any text, JSON or not (hostile input), each framed with its length. */
  sendControlText(texts: string[]): void {
    const bytes = concat(...texts.map((t) => {
      const body = enc.encode(t);
      return concat(new Uint8Array(be(body.length, 4)), body);
    }));
    this.control?.send(bytes as Uint8Array<ArrayBuffer>);
  }

  /** Raw bytes on "control" (a frame length no reader may take, say). */
  sendControlBytes(base64: string): void {
    this.control?.send(fromBase64(base64) as Uint8Array<ArrayBuffer>);
  }

  /**
   * Tells the page the current lane is repairable, as the host's "dc_repair_lane" does (the lane
   * incarnation is the one the double's repair headers carry).
   */
  announceRepair(whole = false): void {
    if (!this.lane) return;
    this.sendControl([
      {
        t: 'dc_repair_lane',
        session: '9',
        clock: '9',
        lane_inc: LANE_INC.toString(),
        dc_id: this.lane.id ?? 0,
        label: this.lane.label,
        sid: 0,
        epoch: 1,
        source_gen: '0',
        chunk_version: 2,
        ...(whole ? { whole: true } : {}),
      },
    ]);
  }

  /** Sends nothing on the lane for `ms`, then goes on where it stopped. */
  silence(ms: number): void {
    this.silentUntil = performance.now() + ms;
  }

  /** Raw messages on the current lane (hostile input). */
  sendRaw(messages: string[]): void {
    for (const m of messages) this.lane?.send(fromBase64(m) as Uint8Array<ArrayBuffer>);
  }

  /** Hostile chunks and units, built here since they need the lane's sequence numbers. */
  sendHostile(): number {
    const lane = this.lane;
    if (!lane) return 0;
    const v2Head = this.v2 ? this.repairHeader() : new Uint8Array(0);
    const chunk = (seq: number, index: number, count: number, piece: Uint8Array) =>
      concat(new Uint8Array([...be(seq, 4), ...be(index, 2), ...be(count, 2)]), v2Head, piece);
    const base = this.unitSeq + 1000;
    const msgs = [
      chunk(base, 3, 3, new Uint8Array(10)), // index ≥ count
      chunk(base + 1, 0, 0, new Uint8Array(10)), // count 0
      chunk(base + 2, 0, 65535, new Uint8Array(this.v2 ? PIECE_V2 : PIECE_V1)), // a unit claiming 65,535 chunks
      chunk(base + 3, 0, 1, this.v2 ? frameMsg(0x44, new Uint8Array(4)) : frameMsg(0x44, new Uint8Array(4))), // unknown kind
      chunk(base + 4, 0, 1, new Uint8Array([1, 0, 0, 0xff, 0xff, 1, 2, 3])), // length past the unit
      new Uint8Array(3), // shorter than any head
    ];
    for (const m of msgs) lane.send(m as Uint8Array<ArrayBuffer>);
    return msgs.length;
  }

  /** Closes the lane (a stream reset) and opens the next one, which starts over with INIT and KEY. */
  async replaceLane(): Promise<void> {
    this.lane?.close();
    this.lane = null;
    await this.openLane();
  }

  /** Ends the connection as a failing network would. */
  closePeer(): void {
    this.reset();
  }

  private reset(): void {
    clearInterval(this.timer);
    clearInterval(this.paint);
    this.pc?.close();
    this.pc = null;
    this.control = null;
    this.lane = null;
    this.capsSeen = false;
    this.laneCounter = 0;
    this.unitSeq = 0;
  }

  private onChannel(ch: RTCDataChannel): void {
    ch.binaryType = 'arraybuffer';
    this.channels.push({ label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, maxPacketLifeTime: ch.maxPacketLifeTime, protocol: ch.protocol });
    if (ch.label === 'control') {
      this.control = ch;
      let buf = new Uint8Array(0);
      ch.onmessage = (ev) => {
        const bytes = new Uint8Array(ev.data as ArrayBuffer);
        if (bytes.length === 0) this.broken.push('empty control message');
        if (bytes.length > 65540) this.broken.push(`control message of ${bytes.length} bytes`);
        this.controlSizes.push(bytes.length);
        buf = concat(buf, bytes);
        while (buf.length >= 4) {
          const len = new DataView(buf.buffer, buf.byteOffset).getUint32(0);
          if (buf.length < 4 + len) break;
          this.onMessage('control', dec.decode(buf.subarray(4, 4 + len)));
          buf = buf.slice(4 + len);
        }
      };
    } else if (ch.label === 'feedback') {
      ch.onmessage = (ev) => {
        // The page's microphone datagrams share the channel with its JSON feedback.
        if (typeof ev.data !== 'string' && new Uint8Array(ev.data as ArrayBuffer)[0] === 0xa1) this.micDatagrams++;
        else this.onMessage('feedback', typeof ev.data === 'string' ? ev.data : dec.decode(ev.data as ArrayBuffer));
      };
    } else if (ch.label === 'bulk') {
      ch.onmessage = (ev) => {
        const bytes = typeof ev.data === 'string' ? null : new Uint8Array(ev.data as ArrayBuffer);
        // The camera's rows, one bulk frame a message (4-byte length, then the row).
        if (bytes && bytes.length > 4 && (bytes[4] === 0xc1 || bytes[4] === 0xc2)) this.cameraRows.push(bytes[4]);
        else this.broken.push(`bulk: ${String(ev.data)}`);
      };
    }
  }

  private onMessage(on: string, text: string): void {
    let msg: Msg;
    try {
      msg = JSON.parse(text) as Msg;
    } catch {
      this.broken.push(`${on}: not JSON: ${text.slice(0, 80)}`);
      return;
    }
    this.received.push({ on, msg });
    if (msg.t === 'caps') {
      this.v2 = msg.dc_chunk_repair_v2 === true;
      this.capsSeen = true;
      if (this.plan) void this.openLane();
    }
    if (msg.t === 'logout') this.sendControl([{ t: 'logout_ok' }]);
    if (msg.t === 'dc_repair' && on === 'control') this.repair(msg);
    if (msg.t === 'request_keyframe') {
      this.keyRequests++;
      this.next = 0; // the next unit is INIT and KEY
    }
  }

  private repairHeader(): Uint8Array {
    return new Uint8Array([...be(0x4c345232, 4), ...be(LANE_INC, 8), ...be(1, 8), ...be(0, 8)]);
  }

  /** Resends the asked chunks it held back, and answers as the host does. */
  private repair(msg: Msg): void {
    const seq = Number(msg.seq);
    if (msg.whole !== undefined) {
      const held = this.heldUnits.get(seq);
      this.heldUnits.delete(seq);
      for (const c of held ?? []) this.lane?.send(c);
      if (held) this.wholeSent++;
      const reason = held ? 'sent' : 'Missing';
      this.sendControl([{ t: 'dc_repair_result', lane_inc: msg.lane_inc, seq, count: held?.length ?? 0, whole: 1, accepted: !!held, reason }]);
      return;
    }
    let sent = 0;
    for (const i of Array.isArray(msg.missing) ? msg.missing : []) {
      const chunk = this.heldChunks.get(`${seq}/${Number(i)}`);
      if (!chunk || !this.lane) continue;
      this.lane.send(chunk);
      sent += chunk.length;
      this.repairsSent++;
    }
    this.sendControl([{ t: 'dc_repair_result', lane_inc: msg.lane_inc, seq, accepted: sent > 0, reason: sent > 0 ? 'sent' : 'Missing' }]);
  }

  private async openLane(): Promise<void> {
    const pc = this.pc;
    if (!pc || !this.plan) return;
    const n = this.laneCounter++;
    const init: RTCDataChannelInit = this.reliable ? { ordered: true } : { ordered: false, maxPacketLifeTime: 1000 };
    if (this.v2 && !this.reliable) init.protocol = 'tavric-dc-chunks-v2';
    const lane = pc.createDataChannel(`video-${n}`, init);
    lane.binaryType = 'arraybuffer';
    await new Promise<void>((resolve) => (lane.onopen = () => resolve()));
    if (this.pc !== pc) return;
    this.lane = lane;
    this.lanesOpened++;
    this.next = 0;
    clearInterval(this.timer);
    this.timer = setInterval(() => this.sendNext(), 1000 / this.plan.fps);
    this.sendNext();
  }

  private sendUnit(frame: Uint8Array): void {
    const lane = this.lane!;
    this.unitsSent++;
    if (this.reliable) {
      // A byte pipe: the frame as written, in messages of at most 16,384 bytes.
      for (let at = 0; at < frame.length; at += 16384) lane.send(frame.slice(at, at + 16384) as Uint8Array<ArrayBuffer>);
      return;
    }
    let drop = -1;
    if (frame[0] === 1 && this.dropKeyChunk !== null) {
      drop = this.dropKeyChunk;
      this.dropKeyChunk = null;
      this.keysCut++;
    }
    const unit = this.v2 ? concat(this.repairHeader(), frame) : frame;
    const chunks = chunksOf(this.unitSeq++, unit, this.v2);
    // The lane is unordered: the double sends the chunks last first, and the first one twice.
    const order = chunks.map((_, i) => chunks.length - 1 - i);
    if (chunks.length > 1) order.push(0);
    if (drop >= 0 && chunks[drop]) this.heldChunks.set(`${this.unitSeq - 1}/${drop}`, chunks[drop]!);
    if (frame[0] === 2 && this.dropNextDelta) {
      this.dropNextDelta = false;
      this.unitsCut.push(this.unitSeq - 1);
      this.heldUnits.set(this.unitSeq - 1, chunks);
      return;
    }
    for (const i of order) if (i !== drop) lane.send(chunks[i]!);
  }

  private sendNext(): void {
    const plan = this.plan;
    if (!plan || !this.lane || this.lane.readyState !== 'open' || performance.now() < this.silentUntil) return;
    const units = plan.units;
    const i = this.next % units.length;
    if (i === 0) {
      // Every KEY follows its INIT.
      const init = { role: 'base', codec: plan.codec, codedWidth: plan.width, codedHeight: plan.height, sid: 0, epoch: 1 };
      this.sendUnit(frameMsg(0, enc.encode(JSON.stringify(init))));
    }
    const fid = this.unitsSent + 1;
    const payload = concat(new Uint8Array([...be(fid, 4), ...be(BigInt(Date.now()) * 1000n, 8)]), fromBase64(units[i]!));
    this.sendUnit(frameMsg(i === 0 ? 1 : 2, payload));
    this.next++;
  }
}

declare global {
  interface Window {
    rtcHost: HostDouble;
  }
}

window.rtcHost = new HostDouble();
export {};
