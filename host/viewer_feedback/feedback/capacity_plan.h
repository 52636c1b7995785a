// The capacity trial the link tick planned and the trial the last probe
// begin started: the plan behind its own lock with its revision (which the
// data-channel source reads) and a watch that wakes planners, the active
// trial behind a lock that is taken after the plan's. Each hub owns one.
//
//   plans.set_plan(CapacityPlan{.trial_id = 7, .target_bps = 4'000'000});   // revision 1
//   plans.set_trial(ActiveTrial{7, epoch, 4'000'000, window});
//   bool timely = plans.take_trial_in_deadline(7, 4'000'000, epoch, now);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/watch.h"

namespace tavric_host::feedback {

using Instant = std::chrono::steady_clock::time_point;

// The capacity trial the link tick planned next.
struct CapacityPlan {
  std::uint64_t trial_id = 0;
  std::uint32_t target_bps = 0;
  bool operator==(const CapacityPlan&) const = default;
};

// The trial begun by the last successful probe begin.
struct ActiveTrial {
  std::uint64_t trial_id = 0;
  std::uint32_t epoch = 0;
  std::uint32_t target_bps = 0;
  dc_capacity::TrialWindow window;
};

class CapacityPlanState {
 public:
  // `changed` is woken by every plan change.
  explicit CapacityPlanState(platform::runtime::Notify& changed);

  // An equal plan changes nothing; a different one advances the revision
  // ("DC source plan revision exhausted" at its maximum), clears the active
  // trial, and wakes the plan's watchers and `changed`.
  void set_plan(std::optional<CapacityPlan> plan);
  std::optional<CapacityPlan> plan();
  const std::shared_ptr<std::atomic<std::uint64_t>>& revision() const noexcept { return revision_; }
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const;
  // Runs `f` over the plan under its lock.
  template <typename F>
  auto with_plan(F&& f) {
    std::lock_guard lock(plan_mutex_);
    return std::forward<F>(f)(plan_);
  }

  void set_trial(const ActiveTrial& trial);
  std::optional<ActiveTrial> trial();
  // Runs `f` over the active trial under its lock.
  template <typename F>
  auto with_trial(F&& f) {
    std::lock_guard lock(trial_mutex_);
    return std::forward<F>(f)(trial_);
  }
  // Takes the active trial when it is this one; true when the plan still
  // names it and `now` is at or before the trial window's end.
  bool take_trial_in_deadline(std::uint64_t trial_id, std::uint32_t target_bps, std::uint32_t epoch, Instant now);

 private:
  platform::runtime::Notify& changed_;
  std::mutex plan_mutex_;
  std::optional<CapacityPlan> plan_;
  const std::shared_ptr<std::atomic<std::uint64_t>> revision_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  platform::runtime::watch::Sender<std::uint64_t> watch_;
  std::mutex trial_mutex_;
  std::optional<ActiveTrial> trial_;
};

}  // namespace tavric_host::feedback
