// A stand-in RTCPeerConnection and its data channels, for the data-channel
// session's tests: what the page sends is kept, the host's messages are
// delivered by hand, and the lanes the host opens are announced on demand.
import type { Outgoing } from '../src/control/codec.js';

const dec = new TextDecoder();
/** The lanes' packet lifetime: a unit missing a chunk this long after its first is given up. */
export const PACKET_LIFETIME_MS = 1000;

export class FakeChannel {
  binaryType = 'arraybuffer';
  readyState = 'open';
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  readonly sent: Uint8Array[] = [];
  maxPacketLifeTime: number | null = PACKET_LIFETIME_MS;
  protocol = '';
  constructor(
    readonly label: string,
    readonly ordered: boolean,
    private readonly onSend: () => void = () => {},
  ) {}
  send(b: Uint8Array): void {
    this.sent.push(b.slice());
    this.onSend();
  }
  deliver(b: Uint8Array): void {
    this.onmessage?.({ data: b.slice().buffer });
  }
  /** The page's control frames so far ([u32 length][JSON], several to a message). */
  frames(): Outgoing[] {
    const out: Outgoing[] = [];
    for (const m of this.sent) {
      for (let at = 0; at < m.length; ) {
        const n = new DataView(m.buffer, m.byteOffset + at).getUint32(0);
        out.push(JSON.parse(dec.decode(m.subarray(at + 4, at + 4 + n))) as Outgoing);
        at += 4 + n;
      }
    }
    return out;
  }
}

export class FakePeer {
  readonly channels = new Map<string, FakeChannel>();
  ondatachannel: ((ev: { channel: FakeChannel }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ontrack = null;
  iceGatheringState = 'complete';
  connectionState = 'connected';
  localDescription: { sdp: string } | null = null;
  constructor(private readonly greeted: () => void) {}
  createDataChannel(label: string, o: { ordered: boolean }): FakeChannel {
    const c = new FakeChannel(label, o.ordered, label === 'control' ? this.greeted : undefined);
    this.channels.set(label, c);
    return c;
  }
  addTransceiver(): void {}
  async createOffer(): Promise<{ type: string; sdp: string }> {
    return { type: 'offer', sdp: 'v=0 offer' };
  }
  async setLocalDescription(d: { sdp: string }): Promise<void> {
    this.localDescription = d;
  }
  async setRemoteDescription(): Promise<void> {}
  close(): void {
    this.connectionState = 'closed';
  }
  lane(label: string): FakeChannel {
    const c = new FakeChannel(label, false);
    this.ondatachannel?.({ channel: c });
    return c;
  }
}
