/*
 * Keeps the planned trial and the running one consistent with each other. A changed plan moves the
 * revision, drops the running trial, stores the plan and then wakes both sets of waiters.
 * Finishing a trial consumes it and checks it against the plan of that moment.
 */
#include "host/viewer_feedback/feedback/capacity_plan.h"

#include <limits>

#include "platform/runtime/panic.h"

namespace tavric_host::feedback {

// The receiver made with the channel is dropped at once; watchers subscribe
// later.
CapacityPlanState::CapacityPlanState(platform::runtime::Notify& changed)
    : changed_(changed), watch_(platform::runtime::watch::channel<std::uint64_t>(0).first) {}

void CapacityPlanState::set_plan(std::optional<CapacityPlan> plan) {
  std::lock_guard lock(plan_mutex_);
  if (plan_ == plan) return;
  // Checked before the increment, since wrapping to 0 would bring back revision numbers already
  // used.
  if (revision_->load(std::memory_order_acquire) == std::numeric_limits<std::uint64_t>::max()) {
    platform::runtime::panic("DC source plan revision exhausted");
  }
  revision_->fetch_add(1, std::memory_order_acq_rel);
  {
    // Nested inside the plan's lock; taking the two in the opposite order elsewhere could
    // deadlock.
    std::lock_guard trial(trial_mutex_);
    trial_.reset();
  }
  plan_ = plan;
  watch_.send_modify([](std::uint64_t& v) { ++v; });
  changed_.notify_waiters();
}

std::optional<CapacityPlan> CapacityPlanState::plan() {
  std::lock_guard lock(plan_mutex_);
  return plan_;
}

platform::runtime::watch::Receiver<std::uint64_t> CapacityPlanState::subscribe() const { return watch_.subscribe(); }

void CapacityPlanState::set_trial(const ActiveTrial& trial) {
  std::lock_guard lock(trial_mutex_);
  trial_ = trial;
}

std::optional<ActiveTrial> CapacityPlanState::trial() {
  std::lock_guard lock(trial_mutex_);
  return trial_;
}

bool CapacityPlanState::take_trial_in_deadline(std::uint64_t trial_id, std::uint32_t target_bps, std::uint32_t epoch,
                                               Instant now) {
  // Copied first, so the plan's lock is already released when the trial's is taken.
  const std::optional<CapacityPlan> current = plan();
  std::lock_guard lock(trial_mutex_);
  if (!trial_ || trial_->trial_id != trial_id || trial_->epoch != epoch || trial_->target_bps != target_bps) {
    return false;
  }
  // Removed before the deadline is judged: a late finish returns false and still uses the trial
  // up.
  const ActiveTrial taken = *std::exchange(trial_, std::nullopt);
  return current && current->trial_id == trial_id && current->target_bps == target_bps && now <= taken.window.end;
}

}  // namespace tavric_host::feedback
