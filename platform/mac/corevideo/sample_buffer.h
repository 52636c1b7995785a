// A captured sample as the screen-capture stand-in delivers it: an optional
// image, the attachments the capture callback reads, and a presentation time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"

namespace platform::mac::corevideo {

// Presentation time as value / timescale seconds.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0 means an invalid time

  bool valid() const noexcept { return timescale > 0; }
};

// The capture service's frame status attachment.
enum class FrameStatus : std::uint8_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct DirtyRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct SampleBuffer {
  std::optional<FrameStatus> status;
  // Empty handle: an imageless callback.
  PixelBufferHandle image;
  // Absent and empty are different: absent means "not reported".
  std::optional<std::vector<DirtyRect>> dirty_rects;
  // Display time in host ticks.
  std::optional<std::uint64_t> display_time;
  Time presentation_time;
};

}  // namespace platform::mac::corevideo
