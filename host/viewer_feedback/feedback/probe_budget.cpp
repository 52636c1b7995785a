#include "host/viewer_feedback/feedback/probe_budget.h"

#include <algorithm>

namespace tavric_host::feedback {

void ProbeBudget::set_missing_units(std::optional<MissingUnits> missing) {
  std::lock_guard lock(missing_mutex_);
  missing_ = std::move(missing);
}

std::optional<MissingUnits> ProbeBudget::missing_units() {
  std::lock_guard lock(missing_mutex_);
  return missing_;
}

bool ProbeBudget::observe_dc_late_receipt(std::uint32_t sid, std::uint32_t epoch, bool compare_probe,
                                          std::uint32_t probe_id, dc_capacity::UnitId unit) {
  std::lock_guard lock(missing_mutex_);
  if (!missing_) return false;
  const dc_capacity::ProbeKey key = missing_->key;
  if (key.sid != sid || key.epoch != epoch || (compare_probe && key.probe_id != probe_id)) return false;
  auto& units = missing_->units;
  const auto it = std::find(units.begin(), units.end(), unit);
  if (it == units.end()) return false;
  units.erase(it);
  {
    std::lock_guard budget(budget_mutex_);
    budget_.clear_blocked_id(wt_probe_diag::ProbeKey{key.sid, key.epoch, key.probe_id});
  }
  missing_.reset();
  return true;
}

void ProbeBudget::block_wt_capacity(const wt_probe_diag::ProbeKey& key, bool acked, std::uint32_t acked_fid,
                                    std::vector<std::uint16_t> units) {
  std::lock_guard lock(budget_mutex_);
  budget_.block(wt_probe_diag::CapacityBlock{std::move(units), acked, acked_fid, key.epoch, key});
}

void ProbeBudget::observe_wt_capacity_feedback(std::uint32_t epoch, bool acked, std::uint32_t acked_fid) {
  bool lifted = false;
  {
    std::lock_guard lock(budget_mutex_);
    std::optional<wt_probe_diag::CapacityBlock>& block = budget_.blocked();
    if (!block) {
      lifted = true;
    } else if (block->epoch != epoch) {
      // Another lane incarnation: its acknowledgements start from here.
      block->epoch = epoch;
      block->acked_present = acked;
      block->acked_fid = acked_fid;
      block->missing = std::vector<std::uint16_t>{};
    } else if (acked && (!block->acked_present || acked_fid > block->acked_fid)) {
      block.reset();
      lifted = true;
    }
  }
  if (lifted) set_missing_units(std::nullopt);
}

bool ProbeBudget::reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t target_bps, Instant now) {
  std::lock_guard lock(budget_mutex_);
  return budget_.reserve(now, trial_id, target_bps);
}

void ProbeBudget::settle_wt_capacity(std::uint64_t bytes, Instant now) {
  std::lock_guard lock(budget_mutex_);
  if (!budget_.reservation()) return;
  budget_.release();
  budget_.record(now, bytes);
}

bool ProbeBudget::wt_capacity_blocked() {
  std::lock_guard lock(budget_mutex_);
  return budget_.blocked().has_value();
}

void ProbeBudget::release_wt_reservation(Instant now) {
  std::lock_guard lock(budget_mutex_);
  if (const auto reserved = budget_.reservation()) {
    budget_.record(now, *reserved);
    budget_.release();
  }
}

}  // namespace tavric_host::feedback
