// Built by viewer/tools/build.mjs from link_reports.ts: edit that file, not this one.
// TAVRIC_FEEDBACK_MODULE_BEGIN
(() => {
  // shared/link_reports.ts
  var present = (v) => v !== void 0 && v !== null;
  function buildLinkFeedback(input) {
    const out = [];
    const sids = [...input.states.keys()].sort((a, b) => a - b);
    for (const sid of sids) {
      const s = input.states.get(sid);
      if (s === void 0) continue;
      const m = { t: "link_fb" };
      if (input.negotiated) {
        const epoch = input.epochOf(sid);
        if (!present(epoch)) continue;
        if (sid !== 0) m.sid = sid;
        m.epoch = epoch;
      } else if (sid !== 0) {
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

  // shared/link_feedback_entry.ts
  window.TavricFeedback = { buildLinkFeedback };
})();
// TAVRIC_FEEDBACK_MODULE_END
