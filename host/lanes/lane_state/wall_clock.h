// The wall clock as one lane reads it. A real read costs a system call on
// some hosts, and a lane would make several for every unit it forwards; so
// the lane reads it at most once per millisecond of its own monotonic clock,
// and in between adds the monotonic time since that read. What the lane
// stamps is then at most a millisecond's clock adjustment away from a real
// read.
//
//   WallClock wall;
//   ledger->lane_view(wall.at(now));     // a pass: one real read
//   finish(wall.at(rt::now()));          // the same millisecond: none
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "media-core/frame/wallclock.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_state {

class WallClock {
 public:
  using Read = std::uint64_t (*)();
  static constexpr platform::runtime::Duration kReread = std::chrono::milliseconds(1);

  // `read` gives wall-clock microseconds (the media clock by default).
  explicit WallClock(Read read = nullptr) noexcept : read_(read) {}

  // Wall-clock microseconds at the monotonic instant `now`.
  std::uint64_t at(platform::runtime::Instant now) {
    if (!read_at_ || now < *read_at_ || now - *read_at_ >= kReread) {
      read_at_ = now;
      wall_us_ = read();
      return wall_us_;
    }
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *read_at_).count();
    return wall_us_ + static_cast<std::uint64_t>(since);
  }

 private:
  std::uint64_t read() const { return read_ != nullptr ? read_() : media_core::frame::wallclock_us(); }

  Read read_;
  std::optional<platform::runtime::Instant> read_at_;
  std::uint64_t wall_us_ = 0;
};

}  // namespace tavric_host::lane_state
