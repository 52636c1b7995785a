// What a failed capacity probe leaves behind and what probes may still
// spend: the units the last finished probe found missing, behind their own
// lock, and the WebTransport capacity budget (the minute's allowance, the
// outstanding reservation and the block a failed train holds) behind a lock
// taken after it. A late receipt for a missing unit, or the viewer's
// acknowledgements moving on, lifts the block. Each hub owns one.
//
//   budget.set_missing_units(MissingUnits{key, missing});
//   budget.block_wt_capacity(wt_key, acked, acked_fid, {});
//   budget.observe_dc_late_receipt(sid, epoch, true, probe_id, unit);   // lifts both
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"

namespace tavric_host::feedback {

// Handed units the last finished probe found missing.
struct MissingUnits {
  dc_capacity::ProbeKey key;
  std::vector<dc_capacity::UnitId> units;
};

class ProbeBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void set_missing_units(std::optional<MissingUnits> missing);
  std::optional<MissingUnits> missing_units();
  // A late receipt for one of the missing units of that lane (and, with
  // `compare_probe`, that probe) lifts the WebTransport block and clears the
  // missing units. True when it did.
  bool observe_dc_late_receipt(std::uint32_t sid, std::uint32_t epoch, bool compare_probe, std::uint32_t probe_id,
                               dc_capacity::UnitId unit);

  template <typename F>
  auto with_wt_capacity_budget(F&& f) {
    std::lock_guard lock(budget_mutex_);
    return std::forward<F>(f)(budget_);
  }
  // Replaces the budget's block.
  void block_wt_capacity(const wt_probe_diag::ProbeKey& key, bool acked, std::uint32_t acked_fid,
                         std::vector<std::uint16_t> units);
  // The viewer acknowledged up to `acked_fid` on the capacity lane; moving
  // past the blocked probe's position lifts the block and clears the missing
  // units.
  void observe_wt_capacity_feedback(std::uint32_t epoch, bool acked, std::uint32_t acked_fid);
  bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t target_bps, Instant now);
  // Takes an outstanding reservation and books `bytes` in its place.
  void settle_wt_capacity(std::uint64_t bytes, Instant now);
  bool wt_capacity_blocked();
  // Releases an outstanding reservation; its bytes stay counted against the
  // minute's allowance, dated `now`.
  void release_wt_reservation(Instant now);

 private:
  std::mutex missing_mutex_;
  std::optional<MissingUnits> missing_;
  std::mutex budget_mutex_;
  wt_probe_diag::WtCapacityBudget budget_;
};

}  // namespace tavric_host::feedback
