// A byte budget over a 500 ms window: time adds bytes at the target rate,
// sending uses them. A negative level means more was sent than the rate
// allows; with `can_build_up_underuse` unsent budget also accumulates (up to
// the window), which is how the ALR detector sees an application-limited
// sender.
#pragma once

#include <cstdint>

namespace webrtc {

class IntervalBudget {
 public:
  explicit IntervalBudget(int initial_target_rate_kbps, bool can_build_up_underuse = false);

  void set_target_rate_kbps(int target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  void UseBudget(int64_t bytes);

  int64_t bytes_remaining() const { return bytes_remaining_; }
  double budget_ratio() const;
  int target_rate_kbps() const { return target_rate_kbps_; }

 private:
  int target_rate_kbps_ = 0;
  int64_t max_bytes_in_budget_ = 0;
  int64_t bytes_remaining_ = 0;
  bool can_build_up_underuse_ = false;
};

}  // namespace webrtc
