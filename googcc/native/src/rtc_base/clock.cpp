/*
 * Turns Unix-epoch microseconds into 64-bit NTP fixed point and hands out the one shared clock,
 * whose readings come from TimeMicros().
 */
#include "googcc/native/src/rtc_base/clock.h"

#include "googcc/native/src/rtc_base/time_utils.h"

namespace webrtc {
namespace {
constexpr std::uint64_t kNtpJan1970Seconds = 2'208'988'800;
}  // namespace

NtpTime Clock::ConvertTimestampToNtpTime(Timestamp utc_time) {
  const std::int64_t us = utc_time.us();
  const std::uint64_t seconds = static_cast<std::uint64_t>(us / 1'000'000) + kNtpJan1970Seconds;
  const std::uint64_t fraction_us = static_cast<std::uint64_t>(us % 1'000'000);
  // For times from 1970 on, the remainder is below 10^6, so the shifted value stays under 2^52;
  // 500'000 us gives 0x80000000.
  const std::uint64_t fraction = (fraction_us << 32) / 1'000'000;
  return NtpTime{(seconds << 32) | fraction};
}

Clock* Clock::GetRealTimeClock() {
  static RealTimeClock* clock = new RealTimeClock();  // lives for the whole process
  return clock;
}

Timestamp RealTimeClock::CurrentTime() { return Timestamp::Micros(TimeMicros()); }

}  // namespace webrtc
