#include "host/input_telemetry/tick_clock.h"

#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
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
#endif
}  // namespace

TickClock::Rate TickClock::measure() noexcept {
#if defined(__x86_64__)
  if (invariant_counter()) {
    // A 2 ms window keeps the error of the rate near a thousandth of a percent.
    using std::chrono::steady_clock;
    const auto t0 = steady_clock::now();
    const std::uint64_t c0 = __rdtsc();
    auto t1 = t0;
    while (t1 - t0 < std::chrono::milliseconds(2)) t1 = steady_clock::now();
    const std::uint64_t c1 = __rdtsc();
    const auto ns = static_cast<Wide>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    if (c1 > c0) {
      const auto per = static_cast<Wide>(c1 - c0) * 1000;
      const auto scaled = ((ns << kShift) + per / 2) / per;
      if (scaled > 0 && scaled <= std::numeric_limits<std::uint64_t>::max())
        return {true, static_cast<std::uint64_t>(scaled)};
    }
  }
#endif
  return {false, 0};
}

}  // namespace tavric_host::input_telemetry
