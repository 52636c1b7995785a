// Explicit capacity probes, as the hub hands them out
// (`hub->explicit_probes()`): a probe checks whether the path carries the
// planned trial's target. The pumps send a short train on stream 0, the
// viewer receipts it, and the finish turns the book into probe-window
// evidence for the link tick. The book, the plan, the budget, the outcomes
// and the lane table are the hub's, taken in the hub's lock order.
//
//   if (hub->explicit_probes().begin_explicit_capacity_probe(id, trial, bps, now, frame, single)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "media-core/ladder/probe_window_evidence.h"

namespace tavric_host::feedback {

class SessionFeedback;

// What the link tick reads before it plans an explicit capacity trial.
struct ExplicitCapacityObservation {
  std::optional<std::uint64_t> audio_allowance;
  std::uint64_t permitted_live_lanes = 0;
  bool dc_probe_capable = false;
  bool mixed_chroma_switch = false;
  bool mixed_chroma_receipts = false;
  bool mixed_receipt_mode = false;
  bool mixed_audio_candidate = false;
  bool audio_quiet = false;
  bool wt_capacity_base_only = false;
  bool chroma_quiet = false;
  bool operator==(const ExplicitCapacityObservation&) const = default;
};

class ExplicitProbes {
 public:
  explicit ExplicitProbes(SessionFeedback& hub) : hub_(hub) {}
  ExplicitProbes(const ExplicitProbes&) = delete;
  ExplicitProbes& operator=(const ExplicitProbes&) = delete;

  // A probe checks whether the path carries the planned trial's target: the
  // pumps send a short train on stream 0, the viewer receipts it, and the
  // finish turns the book into probe-window evidence for the link tick.
  // Begin refuses (false) unless the carrier is capable, the identity is
  // stream 0 at its current epoch, the session has one stream and its audio
  // is ready, no chroma or frame task of a mixed receipt mode is running,
  // the session is base-only, chroma is quiet (without mixed receipts), the
  // plan names this trial and no probe is running.
  bool begin_explicit_capacity_probe(const dc_capacity::ProbeKey& identity, std::uint64_t trial_id,
                                     std::uint32_t target_bps, Instant start, bool frame_probe, bool single_lane_probe);
  // The outcome (also queued for the link tick), or none when the probe is
  // unknown, its conditions no longer hold or it missed its deadline. A
  // matching probe always ends here. `now` is the finish's instant.
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_explicit_capacity_probe(
      const dc_capacity::ProbeKey& identity, bool acked, std::uint32_t acked_fid, bool frame_probe,
      bool single_lane_probe, Instant now);
  bool reserve_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit,
                                      std::uint64_t bytes, Instant now);
  bool start_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit, Instant at);
  // A frame the lane could not book spoils the probe, but only within the
  // budget window (300 ms from its start).
  void invalidate_unbooked_wt_frame_unit(std::uint32_t sid, std::uint32_t epoch, Instant now);
  void invalidate_explicit_capacity(const dc_capacity::ProbeKey& identity);
  std::optional<std::uint64_t> explicit_capacity_offered_bytes(const dc_capacity::ProbeKey& identity);
  // The viewer's receipt of a probe marker; the marker id is the sequence's
  // low 16 bits. A receipt no probe takes is offered as a late receipt.
  void receipt_explicit_capacity_marker(const dc_capacity::ProbeKey& identity, std::uint32_t sequence,
                                        std::uint64_t stamp, bool frame_probe, bool single_lane_probe, Instant now);
  bool explicit_capacity_topology_current();
  // The running probe's identity when it is on this stream and epoch and
  // started less than 300 ms before `now` (or has no start yet).
  std::optional<dc_capacity::ProbeKey> explicit_capacity_id(std::uint32_t sid, std::uint32_t epoch, Instant now);
  ExplicitCapacityObservation explicit_capacity_observation(Instant now);
  // Whether a receipt of the active trial may still arrive in time.
  bool wt_capacity_receipt_pending(std::optional<std::uint64_t> trial_id, Instant now);
  // (ready, allowance): whether the session's audio lets a probe start, and
  // the audio bytes it may carry.
  std::pair<bool, std::uint64_t> explicit_audio_ready(Instant now);

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback
