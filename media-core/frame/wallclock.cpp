/*
 * Converts a system-clock reading to whole microseconds, dropping any fraction.
 */
#include "media-core/frame/wallclock.h"

namespace media_core::frame {

std::uint64_t wallclock_us_at(std::chrono::system_clock::time_point now) noexcept {
  const auto since = now.time_since_epoch();
  // Casting a negative count to unsigned would give a huge time.
  if (since.count() < 0) {
    return 0;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second becomes nanoseconds, so this count stays under 10^9.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000U + static_cast<std::uint64_t>(nanos.count()) / 1000U;
}

std::uint64_t wallclock_us() noexcept { return wallclock_us_at(std::chrono::system_clock::now()); }

}  // namespace media_core::frame
