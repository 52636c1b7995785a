// The host's common time base: wall-clock microseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace media_core::frame {

// Microseconds since the epoch from the system clock; 0 for a clock set before 1970.
std::uint64_t wallclock_us() noexcept;

// The same conversion for a given system-clock reading.
std::uint64_t wallclock_us_at(std::chrono::system_clock::time_point now) noexcept;

}  // namespace media_core::frame
