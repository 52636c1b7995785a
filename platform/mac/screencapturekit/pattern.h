// The picture the screen-capture stand-in shows: a fixed backdrop, shapes that
// move a few pixels every frame, and the frame counter burned into the top-left
// corner as seven-segment digits, so a decoded picture says which frame it was.
// Scripted idle periods show an unchanged screen, which the stream reports as
// callbacks without an image. With `bars` the screen shows the bar picture
// (bar_picture.h) instead, frame `counter` of it.
//
// Frames are painted into buffers from a pool of the source's size, so a
// stream recycles the buffers its consumers release.
//
//   PatternSource src(1920, 1080, /*seed=*/1);
//   Rendered r = src.render(42);   // BGRA bytes of frame 42 and what changed
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/mac/corevideo/sample_buffer.h"

namespace platform::mac::screencapturekit {

// Ticks [begin, end) of a stream during which nothing on screen changes.
struct IdlePeriod {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct PatternScript {
  std::vector<IdlePeriod> idle;
  std::uint32_t shapes = 3;
  bool counter = true;
  // The bar picture instead of the backdrop, shapes and counter.
  bool bars = false;
  // With `bars`, the frame's number in the bar picture's counter strips.
  bool bar_counter = false;
  // With `bars`, grain that changes every frame in the upper body.
  bool bar_grain = false;

  bool idle_at(std::uint64_t tick) const noexcept;
};

class PatternSource {
 public:
  PatternSource(std::uint32_t width, std::uint32_t height, std::uint32_t seed, PatternScript script = {});

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  const PatternScript& script() const noexcept { return script_; }

  // A surface-backed BGRA buffer holding frame `counter`, and the rectangles
  // (pixels) that differ from the frame rendered before it (frames skipped
  // while the screen was idle included); for the first frame rendered, what
  // the picture changes from frame to frame. Not thread-safe.
  corevideo::PixelBufferHandle render(std::uint64_t counter, std::vector<corevideo::DirtyRect>* dirty);
  // Rendered frames whose buffers someone still holds.
  std::size_t frames_held() const noexcept { return pool_.in_use(); }
  // The bar picture's changes from frame `previous` to frame `counter` (none:
  // `counter` is the first frame shown): the bar's old and new spans across the
  // band, one rectangle when they touch, else two; the whole band at first.
  static std::vector<corevideo::DirtyRect> bar_changes(std::uint32_t width, std::uint32_t height,
                                                       std::optional<std::uint64_t> previous, std::uint64_t counter);
  // The digits' box: where the counter is drawn.
  corevideo::DirtyRect counter_box() const noexcept;
  // Reads the counter back from BGRA bytes drawn by `render` (or from a decode
  // of them close enough to tell lit segments from dark ones); none when the
  // digits cannot be read.
  static std::optional<std::uint64_t> read_counter(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                                                   std::uint32_t height);

 private:
  struct Shape {
    std::uint32_t w, h;
    std::int32_t vx, vy;
    std::uint32_t colour;
  };
  corevideo::DirtyRect shape_rect(const Shape& s, std::uint64_t counter) const noexcept;

  std::uint32_t width_;
  std::uint32_t height_;
  PatternScript script_;
  std::vector<Shape> shapes_;
  std::vector<std::uint8_t> backdrop_;  // width × 4 bytes per row
  corevideo::PixelBufferPool pool_;
  std::optional<std::uint64_t> last_rendered_;
};

}  // namespace platform::mac::screencapturekit
