// Time types of the runtime. All time a task sees comes from its runtime's
// clock: the steady clock normally, a virtual clock in tests (see
// Runtime::virtual_time), so the same code runs both ways.
#pragma once

#include <chrono>
#include <optional>

namespace platform::runtime {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// `at + d`, or nothing when the sum does not fit (an overflowing deadline
// means "no deadline" wherever the runtime takes one).
inline std::optional<Instant> checked_add(Instant at, Duration d) noexcept {
  using Rep = Instant::duration::rep;
  const Rep base = at.time_since_epoch().count();
  const Rep add = std::chrono::duration_cast<Instant::duration>(d).count();
  Rep out = 0;
  if (__builtin_add_overflow(base, add, &out)) return std::nullopt;
  return Instant(Instant::duration(out));
}

// The current time of the runtime this thread is running in. Outside a
// runtime it is a fatal assertion.
Instant now();

}  // namespace platform::runtime
