// The bar picture as the screen-capture stand-in shows it and as an encoder
// input: where the bar stands frame by frame, the colours of both halves, and
// both pixel formats painting the same layout; the frame counter's strips
// read back and reported as changed.
#include "platform/mac/screencapturekit/bar_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mac/screencapturekit/pattern.h"
#include "platform/mac/screencapturekit/stream.h"

namespace platform::mac::screencapturekit {
namespace {

namespace cg = coregraphics;
namespace cv = corevideo;

using BgraPixel = std::array<std::uint8_t, 4>;

BgraPixel pixel(const std::vector<std::uint8_t>& frame, std::size_t stride, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.data() + (y * stride) + (std::size_t{x} * 4);
  return {p[0], p[1], p[2], p[3]};
}

// The white run in row 0: [from, to).
std::pair<std::uint32_t, std::uint32_t> white_run(const std::uint8_t* row, std::uint32_t width) {
  std::uint32_t from = width, to = width;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = row + (std::size_t{x} * 4);
    const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
    if (white && from == width) from = x;
    if (!white && from != width) {
      to = x;
      break;
    }
  }
  return {from, to};
}

TEST(BarPicture, TheBarMovesByItsStepAndWraps) {
  struct Case {
    std::uint32_t width, index, left, bar;
  };
  const std::vector<Case> cases = {
      {640, 0, 0, 40},    {640, 1, 8, 40},  {640, 74, 592, 40}, {640, 75, 0, 40},  // at 600 = 640 - 40 it wraps
      {128, 3, 24, 16},   {128, 14, 0, 16}, {16, 5, 0, 16},                        // no room: the bar stays put
      {1920, 2, 16, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " frame " << c.index);
    EXPECT_EQ(bar_width(c.width), c.bar);
    EXPECT_EQ(bar_left(c.width, c.index), c.left);
  }
}

TEST(BarPicture, BgraAndNv12PaintTheSameLayout) {
  constexpr std::uint32_t kW = 96, kH = 40, kFrame = 3;
  std::vector<std::uint8_t> bgra(std::size_t{kW} * 4 * kH);
  paint_bar_picture_bgra(bgra.data(), std::size_t{kW} * 4, kW, kH, kFrame);
  std::vector<std::uint8_t> y(std::size_t{kW} * kH), uv(std::size_t{kW} * (kH / 2));
  paint_bar_picture_nv12(y, kW, uv, kW, kW, kH, kFrame);

  const std::uint32_t left = bar_left(kW, kFrame), right = left + bar_width(kW);
  EXPECT_EQ(white_run(bgra.data(), kW), std::make_pair(left, right));
  struct Spot {
    std::uint32_t x, y;
    BgraPixel bgra;
    std::uint8_t luma;
  };
  const std::vector<Spot> spots = {
      {left - 1, 0, {0, 0, 0, 255}, 0},
      {left, kH / 4 - 1, {255, 255, 255, 255}, 255},
      {right, 0, {0, 0, 0, 255}, 0},
      {0, kH / 4, {0, 0, 255, 255}, 76},  // red below the band
      {kW / 2 - 1, kH - 1, {0, 0, 255, 255}, 76},
      {kW / 2, kH / 4, {255, 0, 0, 255}, 29},  // blue on the right
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(::testing::Message() << "(" << s.x << ", " << s.y << ")");
    EXPECT_EQ(pixel(bgra, std::size_t{kW} * 4, s.x, s.y), s.bgra);
    EXPECT_EQ(y[(std::size_t{s.y} * kW) + s.x], s.luma);
  }
}

TEST(BarPicture, TheCounterStripsReadBackTheFrameAndLeaveTheRestAsItWas) {
  struct Case {
    std::uint32_t width, height, index, expected;
  };
  const std::vector<Case> cases = {
      {640, 352, 0, 0},   {640, 352, 1, 1},           {640, 352, 0xA5C3, 0xA5C3},
      {320, 192, 75, 75}, {1920, 1080, 65535, 65535}, {640, 352, 65537, 1},  // mod 2^16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " frame " << c.index);
    const std::size_t stride = std::size_t{c.width} * 4;
    std::vector<std::uint8_t> bgra(stride * c.height);
    paint_bar_picture_bgra(bgra.data(), stride, c.width, c.height, c.index);
    const std::vector<std::uint8_t> plain = bgra;
    paint_bar_counter_bgra(bgra.data(), stride, c.width, c.height, c.index);
    const auto strips = bar_counter_strips(c.height);
    for (const RowSpan& strip : strips) {
      EXPECT_EQ(read_bar_counter_bgra(bgra.data(), stride, c.width, strip), std::optional<std::uint32_t>(c.expected));
    }
    // Only the strips' rows differ from the plain bar picture: the band and both halves are as they were.
    for (std::uint32_t row = 0; row < c.height; ++row) {
      const bool in_strip =
          std::ranges::any_of(strips, [&](const RowSpan& s) { return row >= s.top && row < s.top + s.rows; });
      const bool same = std::equal(bgra.begin() + static_cast<std::ptrdiff_t>(row * stride),
                                   bgra.begin() + static_cast<std::ptrdiff_t>((row + 1) * stride),
                                   plain.begin() + static_cast<std::ptrdiff_t>(row * stride));
      EXPECT_EQ(same, !in_strip) << "row " << row;
    }
  }
  // The plain picture below the band holds no counter: its red cells are not read as one.
  std::vector<std::uint8_t> plain(std::size_t{640} * 4 * 352);
  paint_bar_picture_bgra(plain.data(), std::size_t{640} * 4, 640, 352, 9);
  EXPECT_EQ(read_bar_counter_bgra(plain.data(), std::size_t{640} * 4, 640, bar_counter_strips(352)[0]), std::nullopt);
}

TEST(BarPicture, GrainChangesEveryFrameInItsRowsOnly) {
  constexpr std::uint32_t kW = 320, kH = 192;
  constexpr std::size_t kStride = std::size_t{kW} * 4;
  const auto frame = [](std::uint32_t index) {
    std::vector<std::uint8_t> bgra(kStride * kH);
    paint_bar_picture_bgra(bgra.data(), kStride, kW, kH, index);
    paint_bar_grain_bgra(bgra.data(), kStride, kW, kH, index);
    return bgra;
  };
  const RowSpan grain = bar_grain_rows(kH);
  ASSERT_GT(grain.rows, 0U);
  EXPECT_EQ(grain.top, bar_counter_strips(kH)[0].top + bar_counter_strips(kH)[0].rows);
  EXPECT_EQ(grain.top + grain.rows, kH / 2);
  const auto a = frame(7), again = frame(7), b = frame(8);
  EXPECT_EQ(a, again) << "a frame's grain is always the same";
  std::vector<std::uint8_t> plain(kStride * kH);
  paint_bar_picture_bgra(plain.data(), kStride, kW, kH, 8);
  for (std::uint32_t row = 0; row < kH; ++row) {
    const auto at = static_cast<std::ptrdiff_t>(row * kStride);
    const bool grainy = row >= grain.top && row < grain.top + grain.rows;
    EXPECT_EQ(std::equal(b.begin() + at, b.begin() + at + static_cast<std::ptrdiff_t>(kStride), plain.begin() + at),
              !grainy)
        << "row " << row;
    if (grainy)
      EXPECT_FALSE(std::equal(a.begin() + at, a.begin() + at + static_cast<std::ptrdiff_t>(kStride), b.begin() + at))
          << "row " << row;
  }
}

TEST(BarPicture, ThePatternWithTheCounterReportsItsStripsAsChanged) {
  PatternSource src(640, 352, 1,
                    PatternScript{.shapes = 0, .counter = false, .bars = true, .bar_counter = true, .bar_grain = true});
  std::vector<cv::DirtyRect> first, next;
  ASSERT_TRUE(src.render(4, &first));
  auto frame = src.render(5, &next);
  ASSERT_TRUE(frame);
  const auto strips = bar_counter_strips(352);
  const RowSpan grain = bar_grain_rows(352);
  // The bar's spans in the band, then the grain and both strips across the whole width.
  const std::vector<RowSpan> rows = {grain, strips[0], strips[1]};
  ASSERT_EQ(next.size(), 4U);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next[1 + i].x, 0.0);
    EXPECT_EQ(next[1 + i].width, 640.0);
    EXPECT_EQ(next[1 + i].y, static_cast<double>(rows[i].top));
    EXPECT_EQ(next[1 + i].height, static_cast<double>(rows[i].rows));
  }
  EXPECT_EQ(first.size(), 4U);
  ASSERT_EQ(cv::lock_base_address(frame.get(), cv::kLockReadOnly), cv::kReturnSuccess);
  const std::uint8_t* base = cv::base_address(frame.get());
  const std::size_t stride = cv::bytes_per_row(frame.get());
  for (const RowSpan& strip : strips)
    EXPECT_EQ(read_bar_counter_bgra(base, stride, 640, strip), std::optional<std::uint32_t>(5));
  cv::unlock_base_address(frame.get(), cv::kLockReadOnly);
}

struct BarRecorder : StreamOutput {
  std::mutex mu;
  std::vector<cv::SampleBuffer> samples;
  void did_output_sample_buffer(const cv::SampleBuffer& sample, OutputType) override {
    std::lock_guard lock(mu);
    samples.push_back(sample);
  }
};

struct BarDelegate : StreamDelegate {
  void did_stop_with_error(const Error&) override {}
  void stream_stopped(const std::string&) override {}
};

TEST(BarPicture, TheStandInDisplayShowsItFrameByFrame) {
  cg::testing::reset();
  testing::reset();
  cg::testing::add_display({.id = 1, .bounds = {0, 0, 640, 360}, .pixel_width = 640, .pixel_height = 360});
  testing::set_pattern({.bars = true});
  auto content = get_shareable_content();
  ASSERT_TRUE(content);
  auto recorder = std::make_shared<BarRecorder>();
  auto queue = dispatch::Queue::create("com.ilvex.tavric.sck.bars", dispatch::Qos::UserInteractive);
  auto stream = Stream::create(ContentFilter::display_excluding_applications(content->displays.at(0)),
                               {.width = 640, .height = 360}, std::make_shared<BarDelegate>());
  ASSERT_TRUE(stream->add_stream_output(recorder, OutputType::screen, queue));
  std::promise<std::optional<Error>> started;
  stream->start_capture([&](std::optional<Error> e) { started.set_value(std::move(e)); });
  ASSERT_FALSE(started.get_future().get());
  for (int i = 0; i < 3; ++i) testing::tick();
  {
    std::lock_guard lock(recorder->mu);
    ASSERT_EQ(recorder->samples.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& s = recorder->samples[i];
      ASSERT_TRUE(s.image);
      ASSERT_TRUE(s.dirty_rects && s.dirty_rects->size() == 1);
      EXPECT_EQ(s.dirty_rects->front().height, 90.0);  // only the band changes
      ASSERT_EQ(cv::lock_base_address(s.image.get(), cv::kLockReadOnly), cv::kReturnSuccess);
      const std::uint8_t* base = cv::base_address(s.image.get());
      const std::size_t stride = cv::bytes_per_row(s.image.get());
      EXPECT_EQ(white_run(base, 640), std::make_pair(i * kBarStep, (i * kBarStep) + 40));
      const std::uint8_t* below = base + (200 * stride);
      EXPECT_EQ(below[2], 255);                     // red on the left
      EXPECT_EQ(below[std::size_t{600} * 4], 255);  // blue on the right
      cv::unlock_base_address(s.image.get(), cv::kLockReadOnly);
    }
  }
  testing::reset();
  cg::testing::reset();
}

}  // namespace
}  // namespace platform::mac::screencapturekit
