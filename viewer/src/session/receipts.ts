// The receipts of the media units the primary stream's lanes bring while the
// host measures the path's capacity. A capacity train mixes probe markers
// (each answered with its own probe receipt) with the lane's ordinary video
// units, and the host counts the train as carried only when every unit it
// booked into the train is receipted: a base unit (lane 0) with its media
// receipt, a chroma unit (lane 1) with its chroma receipt, each naming the
// unit's frame id and epoch and when the whole unit had arrived.
//
// Receipts are sent only around a train, never for every frame: the first
// marker of stream 0 opens a window that each later marker extends by
// HOLD_MS. Units of the train can reach the page before its first marker
// (another lane's, or one written just before the marker), so the units of
// the last RECENT_MS are kept and receipted when the window opens.
//
//   const receipts = new MediaReceipts(send, DC_RECEIPT_TAGS);
//   receipts.marker(now);                                  // a capacity marker of stream 0 came
//   receipts.unit({ lane: 'base', sid: 0, epoch, fid }, now);

import { mediaReceipt, type MediaReceiptTag, type Outgoing } from '../control/codec.js';

export type ReceiptLane = 'base' | 'chroma';

/** The receipt kinds one carrier sends, by lane. */
export type ReceiptTags = Record<ReceiptLane, MediaReceiptTag>;

export const DC_RECEIPT_TAGS: ReceiptTags = { base: 'dc_media_receipt', chroma: 'dc_chroma_receipt' };
export const WT_SINGLE_RECEIPT_TAGS: ReceiptTags = { base: 'wt_single_media_receipt', chroma: 'wt_single_chroma_receipt' };
export const WT_FRAME_RECEIPT_TAGS: ReceiptTags = { base: 'wt_frame_media_receipt', chroma: 'wt_frame_chroma_receipt' };

/** One whole video unit as its lane received it. */
export interface ReceivedUnit {
  lane: ReceiptLane;
  sid: number;
  epoch: number;
  /** The frame id at the start of the unit's payload. */
  fid: number;
}

/**
 * How long after a marker the window stays open: the host books a train's units within 300 ms and takes
 * receipts until 1.5 s after the train began, so a unit of the train that came late is still receipted.
 */
export const HOLD_MS = 1500;
/** How far back the units kept for a window's opening reach. */
export const RECENT_MS = 300;
/** At most this many units are kept for a window's opening (two lanes at a high frame rate fit). */
export const MAX_RECENT = 64;

export class MediaReceipts {
  private openUntil = -Infinity;
  private recent: Array<{ unit: ReceivedUnit; at: number }> = [];

  constructor(
    private readonly send: (m: Outgoing) => void,
    private readonly tags: ReceiptTags,
  ) {}

  /** A capacity marker of the primary stream came at `now` (ms on the page's monotonic clock). */
  marker(now: number): void {
    const opening = now >= this.openUntil;
    this.openUntil = Math.max(this.openUntil, now + HOLD_MS);
    if (!opening) return;
    const kept = this.recent;
    this.recent = [];
    for (const r of kept) if (now - r.at <= RECENT_MS) this.receipt(r.unit, r.at);
  }

  /** A whole video unit came at `arrival`; only the primary stream's are receipted. */
  unit(u: ReceivedUnit, arrival: number): void {
    if (u.sid !== 0) return;
    if (arrival < this.openUntil) {
      this.receipt(u, arrival);
      return;
    }
    this.recent.push({ unit: u, at: arrival });
    while (this.recent.length > MAX_RECENT || (this.recent.length > 0 && arrival - this.recent[0]!.at > RECENT_MS)) {
      this.recent.shift();
    }
  }

  /** Forgets the window and the kept units (a new connection). */
  reset(): void {
    this.openUntil = -Infinity;
    this.recent = [];
  }

  private receipt(u: ReceivedUnit, at: number): void {
    this.send(mediaReceipt(this.tags[u.lane], { sid: u.sid, epoch: u.epoch, fid: u.fid }, at * 1000));
  }
}
