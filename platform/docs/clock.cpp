#include "platform/docs/clock.h"

#include <algorithm>

namespace platform::docs {

SystemClock::SystemClock(std::chrono::microseconds max_drift)
    : shift_(2 * static_cast<std::uint64_t>(std::max<std::int64_t>(max_drift.count(), 0))) {}

std::uint64_t SystemClock::wall_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::expected<std::uint64_t, std::string> SystemClock::now() {
  const std::uint64_t wall = wall_micros();
  std::lock_guard lock(mu_);
  last_ = std::max(wall, last_ + 1);
  return last_;
}

bool SystemClock::observe(std::uint64_t timestamp) {
  const std::uint64_t wall = wall_micros();
  if (timestamp > wall && timestamp - wall > shift_) return false;
  std::lock_guard lock(mu_);
  last_ = std::max(last_, timestamp);
  return true;
}

}  // namespace platform::docs
