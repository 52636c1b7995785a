// The WebTransport capacity train of the session's primary lane, as the hub
// hands it out (`hub->wt_trains()`): the session-wide probe counter, the
// single-lane readiness checks, the budget's reservation, and the receipts of
// a running train from its begin through its units to its finish. It holds
// no state of its own beyond the counter: the receipts, the plan, the budget
// and the lane table are the hub's, taken in the hub's lock order.
//
//   if (hub->wt_trains().begin_wt_capacity_probe(key, trial, bps, now)) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"
#include "media-core/ladder/probe_window_evidence.h"

namespace tavric_host::feedback {

class SessionFeedback;

class WtCapacityTrains {
 public:
  explicit WtCapacityTrains(SessionFeedback& hub) : hub_(hub) {}
  WtCapacityTrains(const WtCapacityTrains&) = delete;
  WtCapacityTrains& operator=(const WtCapacityTrains&) = delete;

  // Times are the caller's monotonic instants (the lane's runtime clock).
  // A train on the primary lane: reserve_wt_capacity, begin_wt_capacity_probe,
  // units reserved in order (0, 1, 2 ...), each completed or abandoned, then
  // finish_wt_capacity_probe; the budget's settle releases the reservation.
  // Every call that names another lane, identity or plan changes nothing and
  // answers false or none.
  // Times are the caller's monotonic instants (the lane's runtime clock).
  // A train on the primary lane: reserve_wt_capacity, begin_wt_capacity_probe,
  // units reserved in order (0, 1, 2 ...), each completed or abandoned, then
  // finish_wt_capacity_probe; settle_wt_capacity releases the reservation.
  // Every call that names another lane, identity or plan changes nothing and
  // answers false or none.
  // Probe ids from the session-wide counter: 1, 2, ... never wrapping; none
  // once 4,294,967,295 was handed out.
  std::optional<std::uint32_t> next_probe_id() noexcept;
  // No offer in flight and the audio quiet, or single-lane audio on.
  bool wt_single_audio_current();
  // The audio allowance a single-lane probe may carry (present = ready).
  std::optional<std::uint64_t> wt_single_audio_ready(Instant now);
  // Single-lane audio current, the base-only flag set, chroma quiet, and the
  // measured lanes exactly stream 0.
  bool wt_single_base_only();
  // False unless the plan is present and equal; then the budget decides.
  bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t target_bps, Instant now);
  bool begin_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint64_t trial_id, std::uint32_t target_bps,
                               Instant now);
  // A probe unit of `framed` bytes (19..=16389) at the next index.
  bool reserve_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed);
  // A marker standing for `covered` bytes (at least `framed`, at most
  // 1,000,000; equal to it outside a capacity probe).
  bool reserve_wt_capacity_marker(const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed,
                                  std::uint64_t covered);
  bool complete_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant now);
  bool complete_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant sent,
                                  Instant received);
  bool abandon_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index);
  // The running plain probe's summary; the receipts are emptied either way.
  std::optional<wt_probe_diag::ProbeSummary> finish_wt_probe();
  // Ends the capacity probe; its evidence when it is this probe, single-lane
  // conditions still hold and the result is within its deadline (queued for
  // the link tick). Missing units block further trains. `at` is the finish's
  // instant.
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_wt_capacity_probe(
      const wt_probe_diag::ProbeKey& key, std::optional<std::uint32_t> last_received_fid, Instant at);
  // Empties the receipts when they hold this probe.
  void clear_wt_probe(const wt_probe_diag::ProbeKey& key);

 private:
  SessionFeedback& hub_;
  std::atomic<std::uint32_t> probe_counter_{0};
};

}  // namespace tavric_host::feedback
