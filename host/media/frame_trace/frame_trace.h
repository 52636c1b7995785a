// The per-frame timing trace: with `TAVRIC_FRAME_TRACE` set to exactly "1",
// the encoder stamps when it took each picture and when it handed the unit
// back, the unit carries both, and the lane that writes it logs one
// "frame written" line (target "tavric_host::frame_trace", level info) keyed
// by sid and fid with every stamp as wall-clock microseconds. A benchmark
// joins those lines with the page's paint marks by fid.
//
// Off (the default) the hot path reads one flag per frame and stamps,
// allocates and formats nothing.
//
//   if (frame_trace::enabled()) times.submitted = std::chrono::steady_clock::now();
//   { frame_trace::testing::ScopedFrameTrace on(true); ... }   // tests
#pragma once

#include <chrono>

namespace tavric_host::frame_trace {

// When the encoder took a picture and when it handed its unit back.
struct EncodeTimes {
  std::chrono::steady_clock::time_point submitted;
  std::chrono::steady_clock::time_point output;
};

// `TAVRIC_FRAME_TRACE` exactly "1". Read once per process.
bool enabled();

// `t` on the wall clock, in microseconds since the epoch, through one reading
// of both clocks (`steady_now`, `wall_now`) taken together.
long long wall_us(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point steady_now,
                  std::chrono::system_clock::time_point wall_now) noexcept;

namespace testing {
// Overrides the switch for a test's scope.
class ScopedFrameTrace {
 public:
  explicit ScopedFrameTrace(bool on);
  ~ScopedFrameTrace();
  ScopedFrameTrace(const ScopedFrameTrace&) = delete;
  ScopedFrameTrace& operator=(const ScopedFrameTrace&) = delete;
};
}  // namespace testing

}  // namespace tavric_host::frame_trace
