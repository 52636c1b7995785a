// What changes the probe topology, handed out by the hub
// (`hub->probe_topology()`): the capability setters (under the topology
// lock; turning a capability on wakes the capability notify), the start of
// the session's WebTransport probe, the capacity lane's chroma gate, the
// session's chroma switch, and the writes and lane changes that spoil what
// the capacity lane measures.
//
//   hub->probe_topology().set_dc_probe_capable(true);
#pragma once

#include <atomic>
#include <cstdint>

#include "host/viewer_feedback/feedback/chroma_gate.h"
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"

namespace tavric_host::feedback {

class SessionFeedback;

class ProbeTopology {
 public:
  explicit ProbeTopology(SessionFeedback& hub) : hub_(hub) {}
  ProbeTopology(const ProbeTopology&) = delete;
  ProbeTopology& operator=(const ProbeTopology&) = delete;

  // Under topology_lock; turning a capability on wakes probe_capability_changed.
  // Withdrawing one that was given ends what only it allowed: the WebTransport probe's
  // receipts (single lane), the capacity book and the data-channel probe's
  // pending units (frame streams, unless data-channel probes remain), and
  // once no probe capability is left the plan, the budget's reservation and
  // the queued outcomes.
  void set_wt_probe_capable(bool on);
  void set_dc_probe_capable(bool on);
  void set_wt_frame_probe_capable(bool on);
  void set_wt_capacity_base_only(bool on);
  // The data channel's selected route changed: everything measured on the
  // old one goes (the capacity book, the payload capacity and route it
  // recorded, a probe's pending units, the plan, the budget's reservation
  // and queued outcomes), and a waiter for outcomes is woken.
  void retire_dc_route_evidence();
  // The capacity lane of stream 0 at `epoch` says it carries base video
  // only; refused (false) unless `epoch` is stream 0's current epoch, so a
  // forwarder of a replaced lane cannot mark the new one.
  bool set_wt_capacity_base_only(std::uint32_t sid, std::uint32_t epoch, bool on);
  // Returns the previous value.
  bool set_mixed_chroma_receipts(bool on);
  // For stream 0 at its current epoch, once per session, when the viewer can
  // take WebTransport probes: begins the probe receipt window.
  bool begin_wt_probe(const wt_probe_diag::ProbeKey& key);
  void set_wt_single_mixed_receipts(bool on);
  // Only for stream 0 at its current epoch; otherwise dropped (false).
  bool set_wt_chroma_gate(std::uint32_t sid, std::uint32_t epoch, ChromaGate gate);
  // A chroma (non-base) write on stream 0's current lane spoils what the
  // capacity lane measures: a running capacity probe ends and the plan is
  // dropped; the capacity book is emptied and, when there was one, the plan
  // is dropped. Any other stream or epoch changes nothing.
  void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch);
  // The lane (sid, epoch), when it is live, no longer carries what a
  // capacity probe measures: the base-only flag is cleared, the receipts,
  // the capacity book and the pending data-channel probe are emptied, the
  // plan is dropped and the budget's reservation is released (its bytes
  // stay counted). A lane that is not live changes nothing.
  void clear_wt_probe_lane(std::uint32_t sid, std::uint32_t epoch);
  // Swaps `on` into the session's chroma flag. A change spoils a capacity
  // book that counts chroma frames; under a bound policy it wakes the policy.
  void set_chroma_control(std::atomic<bool>& flag, bool on);

 private:
  // Under topology_lock: the plan, the budget's reservation, the outcomes.
  void withdraw_trials();
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback
