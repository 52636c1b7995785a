// The latency timers' clock. On x86-64 with an invariant time-stamp counter
// a reading is one `rdtsc` (about a third of a steady_clock read on the
// virtual machines the host runs on); the counter's rate is measured against
// steady_clock once, at the first reading. Anywhere else it is steady_clock.
//
//   const auto from = TickClock::now();
//   work();
//   const std::uint64_t us = TickClock::elapsed_us(from, TickClock::now());
#pragma once

#include <chrono>
#include <cstdint>

namespace tavric_host::input_telemetry {

class TickClock {
 public:
  using Ticks = std::uint64_t;
  // Products of a tick count and the rate need 128 bits.
  __extension__ using Wide = unsigned __int128;

  static Ticks now() noexcept {
#if defined(__x86_64__)
    // The compiler's own name for `rdtsc`: <x86intrin.h> would bring some
    // 40,000 lines of vector intrinsics into every includer.
    if (rate().counter) return __builtin_ia32_rdtsc();
#endif
    return static_cast<Ticks>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  // Whole microseconds from `from` to `to`; 0 when `to` is not later.
  static std::uint64_t elapsed_us(Ticks from, Ticks to) noexcept {
    if (to <= from) return 0;
    const Rate& r = rate();
    if (!r.counter) return (to - from) / 1000;  // steady nanoseconds
    return static_cast<std::uint64_t>((static_cast<Wide>(to - from) * r.us_per_tick) >> kShift);
  }

  // Whether readings come from the time-stamp counter (tests and benchmarks).
  static bool uses_counter() noexcept { return rate().counter; }

 private:
  static constexpr unsigned kShift = 40;
  struct Rate {
    bool counter = false;
    // Microseconds per tick, scaled by 2^kShift.
    std::uint64_t us_per_tick = 0;
  };
  static const Rate& rate() noexcept {
    static const Rate r = measure();
    return r;
  }
  static Rate measure() noexcept;
};

}  // namespace tavric_host::input_telemetry
