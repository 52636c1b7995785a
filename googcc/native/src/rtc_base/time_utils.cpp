/*
 * Reads host clocks in nanoseconds and scales them down by integer division. An installed override
 * clock takes the place of both monotonic and UTC time in the Time functions, while the System
 * functions bypass it.
 */
#include "googcc/native/src/rtc_base/time_utils.h"

#include <atomic>
#include <ctime>

namespace webrtc {
namespace {

std::atomic<ClockInterface*> g_clock{nullptr};

std::int64_t ReadClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Widening before the multiplication keeps the product in 64 bits: 2 s and 5 ns give
  // 2,000,000,005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void SetClockForTesting(ClockInterface* clock) { g_clock.store(clock, std::memory_order_release); }
ClockInterface* GetClockForTesting() { return g_clock.load(std::memory_order_acquire); }

std::int64_t SystemTimeNanos() { return ReadClock(CLOCK_MONOTONIC); }
std::int64_t SystemTimeMillis() { return SystemTimeNanos() / 1'000'000; }

std::int64_t TimeNanos() {
  if (ClockInterface* clock = GetClockForTesting()) return clock->TimeNanos();
  return SystemTimeNanos();
}
std::int64_t TimeMillis() { return TimeNanos() / 1'000'000; }
std::int64_t TimeMicros() { return TimeNanos() / 1'000; }

std::int64_t TimeUTCMicros() {
  if (ClockInterface* clock = GetClockForTesting()) return clock->TimeNanos() / 1'000;
  return ReadClock(CLOCK_REALTIME) / 1'000;
}

}  // namespace webrtc
