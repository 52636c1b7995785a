#include "host/platform/input_telemetry/tick_clock.h"

#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace tavric_host::input_telemetry {

namespace {
#if defined(__x86_64__)
// An invariant counter ticks at one rate in every power state and on every core.
bool invariant_counter() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __cpuid(0x80000007, a, b, c, d);
  return (d & (1u << 8)) != 0;
}

// One steady_clock reading and the counter at the same moment: the reading
// bracketed by two counter readings, the tightest of a few tries, so that a
// preemption between the two clocks does not skew the rate.
struct Pair {
  std::chrono::steady_clock::time_point at;
  std::uint64_t ticks = 0;
};
Pair read_pair() noexcept {
  Pair best;
  std::uint64_t best_gap = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t before = __rdtsc();
    const auto at = std::chrono::steady_clock::now();
    const std::uint64_t after = __rdtsc();
    if (after >= before && after - before < best_gap) {
      best_gap = after - before;
      best = {at, before + (after - before) / 2};
    }
  }
  return best;
}
#endif
}  // namespace

TickClock::Rate TickClock::measure() noexcept {
#if defined(__x86_64__)
  if (invariant_counter()) {
    // A 2 ms window keeps the error of the rate near a thousandth of a percent,
    // provided each end pairs its two readings tightly.
    const Pair from = read_pair();
    Pair to = from;
    while (to.at - from.at < std::chrono::milliseconds(2)) to = read_pair();
    const auto ns = static_cast<Wide>(std::chrono::duration_cast<std::chrono::nanoseconds>(to.at - from.at).count());
    if (to.ticks > from.ticks) {
      const auto per = static_cast<Wide>(to.ticks - from.ticks) * 1000;
      const auto scaled = ((ns << kShift) + per / 2) / per;
      if (scaled > 0 && scaled <= std::numeric_limits<std::uint64_t>::max()) {
        return {true, static_cast<std::uint64_t>(scaled)};
      }
    }
  }
#endif
  return {false, 0};
}

}  // namespace tavric_host::input_telemetry
