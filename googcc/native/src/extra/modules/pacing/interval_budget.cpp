/*
 * Keeps a byte level that rises with elapsed time and falls with bytes sent, held within plus or
 * minus one window's worth of the target rate.
 */
#include "googcc/native/src/extra/modules/pacing/interval_budget.h"

#include <algorithm>

namespace webrtc {
namespace {
constexpr int64_t kWindowMs = 500;
}  // namespace

IntervalBudget::IntervalBudget(int initial_target_rate_kbps, bool can_build_up_underuse)
    : can_build_up_underuse_(can_build_up_underuse) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  // Kilobits per second times milliseconds gives bits, hence the division by 8: 1,000 kbps allows
  // 62,500 bytes.
  max_bytes_in_budget_ = (kWindowMs * target_rate_kbps_) / 8;
  // A lower rate shrinks the window, so the old level is cut to fit.
  bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const int64_t bytes = target_rate_kbps_ * delta_time_ms / 8;
  if (bytes_remaining_ < 0 || can_build_up_underuse_) {
    // Overuse is paid back; underuse accumulates only when allowed.
    bytes_remaining_ = std::min(bytes_remaining_ + bytes, max_bytes_in_budget_);
  } else {
    // Unspent bytes are replaced, not added to.
    bytes_remaining_ = std::min(bytes, max_bytes_in_budget_);
  }
}

void IntervalBudget::UseBudget(int64_t bytes) {
  const auto used = static_cast<int32_t>(bytes);
  bytes_remaining_ = std::max(bytes_remaining_ - used, -max_bytes_in_budget_);
}

double IntervalBudget::budget_ratio() const {
  // A zero rate has an empty window; this avoids dividing by zero.
  if (max_bytes_in_budget_ == 0) return 0.0;
  return static_cast<double>(bytes_remaining_) / static_cast<double>(max_bytes_in_budget_);
}

}  // namespace webrtc
