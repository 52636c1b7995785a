// A stand-in for the viewer's link-feedback module, for the self-test's own
// tests: between the marker lines, a body that puts `TavricFeedback` on the
// `window` it is given, with `buildLinkFeedback` answering one "link_fb"
// message per stream the viewer holds a lane for.
// TAVRIC_FEEDBACK_MODULE_BEGIN
window.TavricFeedback = {
  buildLinkFeedback({ states, epochOf, negotiated, paintTs }) {
    const out = [];
    for (const [sid, s] of states) {
      const epoch = epochOf(sid);
      if (epoch === null || !negotiated) continue;
      const m = { t: 'link_fb', pts: paintTs, rfid: s.recvFid, rcts: s.recvTs, dfid: s.decodedFid, epoch };
      if (sid !== 0) m.sid = sid;
      out.push(m);
    }
    return out;
  },
};
// TAVRIC_FEEDBACK_MODULE_END
