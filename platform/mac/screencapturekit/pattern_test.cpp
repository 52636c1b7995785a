// The stand-in screen's frames: painted in full over recycled buffers, and
// reported changes that cover every pixel that changed since the frame shown
// before (idle frames, which were never shown, included).
#include "platform/mac/screencapturekit/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/screencapturekit/bar_picture.h"

namespace platform::mac::screencapturekit {
namespace {

namespace cv = corevideo;

// Frame bytes, row by row without the padding.
std::vector<std::uint8_t> pixels(const cv::PixelBufferHandle& image) {
  const std::uint32_t w = cv::width(image.get()), h = cv::height(image.get());
  std::vector<std::uint8_t> out(std::size_t{w} * 4 * h);
  EXPECT_EQ(cv::lock_base_address(image.get(), cv::kLockReadOnly), cv::kReturnSuccess);
  const std::uint8_t* base = cv::base_address(image.get());
  const std::size_t stride = cv::bytes_per_row(image.get());
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(&out[std::size_t{y} * w * 4], base + (y * stride), std::size_t{w} * 4);
  cv::unlock_base_address(image.get(), cv::kLockReadOnly);
  return out;
}

// Pixels that differ between two frames yet lie outside every reported rect.
std::size_t uncovered_changes(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                              std::uint32_t width, const std::vector<cv::DirtyRect>& dirty) {
  std::size_t missed = 0;
  for (std::size_t i = 0; i < after.size(); i += 4) {
    if (std::memcmp(&before[i], &after[i], 4) == 0) continue;
    const std::size_t pixel = i / 4, column = pixel % width, row = pixel / width;
    const auto x = static_cast<double>(column), y = static_cast<double>(row);
    const bool covered = std::ranges::any_of(
        dirty, [&](const cv::DirtyRect& r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; });
    if (!covered) ++missed;
  }
  return missed;
}

// x, y, width, height: comparable and printable.
using Box = std::array<double, 4>;
std::vector<Box> boxes(const std::vector<cv::DirtyRect>& rects) {
  std::vector<Box> out;
  out.reserve(rects.size());
  for (const cv::DirtyRect& r : rects) out.push_back({r.x, r.y, r.width, r.height});
  return out;
}

TEST(PatternSource, BarChangesAreTheOldAndNewSpans) {
  struct Case {
    std::string name;
    std::uint32_t width, height;
    std::vector<std::uint64_t> shown;  // frames rendered, in order
    std::vector<Box> last;             // reported for the last of them
  };
  // 640 wide: a 40 px bar over a 90-row band, wrapping from 592 to 0.
  const std::vector<Case> cases = {
      {"first frame", 640, 360, {0}, {{0, 0, 640, 90}}},
      {"first frame of a later start", 640, 360, {7}, {{0, 0, 640, 90}}},
      {"a step", 640, 360, {0, 1}, {{0, 0, 48, 90}}},
      {"a step mid-way", 1920, 1080, {9, 10}, {{72, 0, 128, 270}}},
      {"the wrap", 640, 360, {74, 75}, {{592, 0, 40, 90}, {0, 0, 40, 90}}},
      {"after idle frames", 640, 360, {0, 10}, {{0, 0, 40, 90}, {80, 0, 40, 90}}},
      {"after idle frames, just touching", 640, 360, {2, 7}, {{16, 0, 80, 90}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternSource source(c.width, c.height, 1, {.bars = true});
    std::vector<cv::DirtyRect> dirty;
    std::vector<std::uint8_t> before, after;
    for (const std::uint64_t frame : c.shown) {
      dirty.clear();
      auto image = source.render(frame, &dirty);
      ASSERT_TRUE(image);
      before = std::exchange(after, pixels(image));
    }
    EXPECT_EQ(boxes(dirty), c.last);
    if (!before.empty()) {
      EXPECT_EQ(uncovered_changes(before, after, c.width, dirty), 0u);
    }
  }
}

TEST(PatternSource, ShapeChangesAfterIdleFramesCoverTheShownFrame) {
  PatternSource source(640, 360, 2);
  std::vector<cv::DirtyRect> dirty;
  const auto shown = pixels(source.render(3, &dirty));
  dirty.clear();
  // Frames 4..19 were idle: never rendered, never shown.
  const auto next = pixels(source.render(20, &dirty));
  EXPECT_EQ(uncovered_changes(shown, next, 640, dirty), 0u);
}

TEST(PatternSource, RecycledBuffersArePaintedInFull) {
  struct Case {
    std::string name;
    PatternScript script;
  };
  const std::vector<Case> cases = {{"bars", {.bars = true}}, {"shapes and counter", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternSource recycling(640, 360, 1, c.script);
    const std::uint8_t* old_storage = nullptr;
    {
      auto first = recycling.render(5, nullptr);
      ASSERT_EQ(cv::lock_base_address(first.get(), cv::kLockReadOnly), cv::kReturnSuccess);
      old_storage = cv::base_address(first.get());
      cv::unlock_base_address(first.get(), cv::kLockReadOnly);
    }
    auto again = recycling.render(6, nullptr);
    ASSERT_TRUE(again);
    ASSERT_EQ(cv::lock_base_address(again.get(), cv::kLockReadOnly), cv::kReturnSuccess);
    EXPECT_EQ(cv::base_address(again.get()), old_storage);  // frame 5's storage, painted over
    cv::unlock_base_address(again.get(), cv::kLockReadOnly);
    PatternSource fresh(640, 360, 1, c.script);
    EXPECT_EQ(pixels(again), pixels(fresh.render(6, nullptr)));
  }
}

}  // namespace
}  // namespace platform::mac::screencapturekit
