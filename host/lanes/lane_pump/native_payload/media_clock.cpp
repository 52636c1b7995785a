/*
 * Turns capture instants into 32-bit RTP timestamp steps, each the difference between two totals
 * counted from the first instant, so rounding does not add up.
 */
#include "host/lanes/lane_pump/native_payload/media_clock.h"

namespace tavric_host::lane_pump::native_payload {

std::expected<std::uint32_t, ClockRefusal> MediaClock::advance(std::optional<Instant> capture) {
  if (!capture) return std::unexpected(ClockRefusal::NoCaptureTime);
  if (!base_) {
    base_ = *capture;
    last_ = *capture;
    return 0u;
  }
  if (*capture < last_ || *capture < *base_) return std::unexpected(ClockRefusal::Backwards);
  const auto ns = static_cast<Ticks>(std::chrono::duration_cast<std::chrono::nanoseconds>(*capture - *base_).count());
  // Multiplying before dividing keeps the fraction until the end: 1,016,667 ns gives 91 ticks.
  const Ticks t = ns * 90000u / 1000000000u;
  if (t == ticks_) return std::unexpected(ClockRefusal::SameTick);
  const auto delta = static_cast<std::uint32_t>(t - ticks_);
  ticks_ = t;
  last_ = *capture;
  return delta;
}

}  // namespace tavric_host::lane_pump::native_payload
