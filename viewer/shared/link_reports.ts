// The viewer's link feedback: one "link_fb" report per stream the viewer holds,
// saying how far it has received, decoded and painted. The page sends what this
// returns on every tick, and the host's self-test runs the very same code (from
// the built link_feedback.js beside this file) to make its viewer evidence, so
// the host is checked against what the page really sends.
//
// The report's members, as the host reads them:
//   sid     the stream; left out for stream 0
//   epoch   the stream's lane epoch; sent once multistream is negotiated (the
//           host then refuses a report without one), left out before
//   pts     host time stamp (µs) of the frame painted last: the primary stream
//           only, 0 for the others
//   rfid    frame id of the last base unit received, rcts its host time stamp
//   dfid    frame id of the last base frame decoded, when one was
//   dcount  frames presented from a native video track, when the path has one
//   dgen    decoder generation, raised at every decoder reset
// The page never numbers its reports ("seq").

/** What the viewer knows about one stream it receives. */
export interface StreamState {
  /** The stream whose paint time stamp the report carries. */
  isPrimary: boolean;
  recvFid: number;
  recvTs: number;
  decodedFid?: number | null;
  dcount?: number | null;
  dgen?: number | null;
}

export interface LinkFeedbackInput {
  /** Stream id to its state; reported in ascending stream id. */
  states: ReadonlyMap<number, StreamState>;
  /** The lane epoch the viewer holds for a stream, or null when it holds none. */
  epochOf(sid: number): number | null;
  /** Whether the session negotiated multistream. */
  negotiated: boolean;
  /** Host time stamp (µs) of the frame painted last. */
  paintTs: number;
}

export interface LinkFeedbackMessage {
  t: 'link_fb';
  [member: string]: number | string;
}

const present = (v: number | null | undefined): v is number => v !== undefined && v !== null;

export function buildLinkFeedback(input: LinkFeedbackInput): LinkFeedbackMessage[] {
  const out: LinkFeedbackMessage[] = [];
  const sids = [...input.states.keys()].sort((a, b) => a - b);
  for (const sid of sids) {
    const s = input.states.get(sid);
    if (s === undefined) continue;
    // "t" comes first: the host's self-test numbers reports by inserting right after it.
    const m: LinkFeedbackMessage = { t: 'link_fb' };
    if (input.negotiated) {
      const epoch = input.epochOf(sid);
      // A stream without a lane epoch has nothing the host would take.
      if (!present(epoch)) continue;
      if (sid !== 0) m.sid = sid;
      m.epoch = epoch;
    } else if (sid !== 0) {
      // Without multistream only stream 0 exists on the host's side.
      continue;
    }
    m.pts = s.isPrimary ? input.paintTs : 0;
    m.rfid = s.recvFid;
    m.rcts = s.recvTs;
    if (present(s.decodedFid)) m.dfid = s.decodedFid;
    if (present(s.dcount)) m.dcount = s.dcount;
    if (present(s.dgen)) m.dgen = s.dgen;
    out.push(m);
  }
  return out;
}
