// The native track's 90 kHz media clock: RTP timestamps count the ticks
// elapsed since the capture instant of the pump's first access unit,
// truncated to 32 bits. A unit that would not advance the clock is refused,
// and a refusal leaves the clock as it was.
//
//   MediaClock clock;
//   auto delta = clock.advance(unit.sample_time);
//   if (!delta) { /* ClockRefusal: what the pump does is its own decision */ }
//   packetizer.skip_samples(*delta);  // then packetize with 0 samples
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

namespace tavric_host::lane_pump::native_payload {

__extension__ typedef unsigned __int128 Ticks;

enum class ClockRefusal : std::uint8_t {
  NoCaptureTime = 0,
  Backwards = 1,
  SameTick = 2,
};

class MediaClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  std::expected<std::uint32_t, ClockRefusal> advance(std::optional<Instant> capture);
  std::optional<Instant> base() const { return base_; }
  Ticks ticks() const { return ticks_; }

 private:
  std::optional<Instant> base_;
  Instant last_{};
  Ticks ticks_ = 0;
};

}  // namespace tavric_host::lane_pump::native_payload
