// The Darwin system calls the audio and camera device programs make beside
// their frameworks: the Mach absolute-time clock and its timebase, the system
// log and confstr. One instance per process (a shared library), so a plug-in
// loaded with dlopen and the test that loaded it see the same clock and log.
//
// Unscripted, the clock is CLOCK_MONOTONIC in nanoseconds with a 1/1 timebase,
// the log goes to the system log and confstr knows no Darwin name. Tests
// script each through `testing`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::mac::darwin {

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};

std::uint64_t mach_absolute_time() noexcept;
// Always succeeds (0).
int mach_timebase_info(mach_timebase_info_data_t* info) noexcept;

// syslog(3): formats with printf conventions.
void syslog(int priority, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The per-user temporary folder's name.
inline constexpr int CS_DARWIN_USER_TEMP_DIR = 65537;

// confstr(3): the length with the NUL of the value (copied, cut to `size`),
// 0 for a name without one.
std::size_t confstr(int name, char* buffer, std::size_t size) noexcept;

namespace testing {

struct LogLine {
  int priority;
  std::string text;
};

// Scripts the clock: from now on it reads `ticks` until set again.
void set_clock(std::uint64_t ticks);
void advance_clock(std::uint64_t ticks);
void set_timebase(std::uint32_t numer, std::uint32_t denom);
// Back to the real clock with a 1/1 timebase.
void reset_clock();

// Keeps every log line from now on instead of sending it to the system log.
void capture_log();
std::vector<LogLine> log_lines();
void clear_log();

// The value confstr answers for the user temporary folder; empty: none.
void set_user_temp_dir(const std::string& dir);

}  // namespace testing

}  // namespace platform::mac::darwin
