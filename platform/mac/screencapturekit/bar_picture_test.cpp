// The bar picture as the screen-capture stand-in shows it and as an encoder
// input: where the bar stands frame by frame, the colours of both halves, and
// both pixel formats painting the same layout.
#include "platform/mac/screencapturekit/bar_picture.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <vector>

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
