// What the release owner's telemetries (probe requests, steady padding) share:
// counters that stop at their largest value rather than wrap, and the cadence
// of their INFO rows, one a window of half a second at most and 360 in all.
//
//   RowWindows windows(first.time_us);
//   if (windows.due(now_us)) {
//     const std::uint64_t begin_us = windows.close(now_us);   // the row's window [begin_us, now_us)
//     ...
//   }
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace tavric_host::native_googcc_release::telemetry_window {

inline constexpr std::uint32_t kMaxRows = 360;
inline constexpr std::uint64_t kWindowUs = 500'000;

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
inline void add(std::uint64_t& counter, std::uint64_t n) { counter = add_saturating(counter, n); }

// The windows a telemetry's rows close, and how many rows it wrote.
class RowWindows {
 public:
  explicit RowWindows(std::uint64_t now_us) : start_us_(now_us), next_us_(add_saturating(now_us, kWindowUs)) {}

  bool rows_left() const noexcept { return rows_ < kMaxRows; }
  // A row is left and the window has run its half second.
  bool due(std::uint64_t at_us) const noexcept { return rows_left() && at_us >= next_us_; }
  // Closes the window at `at_us`, counting its row unless told not to (a
  // final row is outside the quota), and answers where it began.
  std::uint64_t close(std::uint64_t at_us, bool counted = true) {
    if (counted) ++rows_;
    next_us_ = add_saturating(at_us, kWindowUs);
    return std::exchange(start_us_, at_us);
  }
  std::uint32_t rows() const noexcept { return rows_; }

 private:
  std::uint64_t start_us_;
  std::uint64_t next_us_;
  std::uint32_t rows_ = 0;
};

}  // namespace tavric_host::native_googcc_release::telemetry_window
