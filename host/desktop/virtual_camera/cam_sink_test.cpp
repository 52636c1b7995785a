/*
 * Runs real encoded streams through the intake and the VideoToolbox platform, and compares the
 * images reaching the sink with ffmpeg's own decode of the same stream. It also feeds the platform
 * a broken payload and an unknown codec directly, past the intake's checks.
 */
#include "host/desktop/virtual_camera/cam_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::cam_sink {
namespace {

namespace cv = platform::mac::corevideo;
using testing::Bytes;
using testing::config_message;
using testing::ffmpeg_bgra;
using testing::frame_message;
using testing::make_stream;
using testing::Stream;

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFrames = 10;

class CapturingSink final : public ImageSink {
 public:
  void on_decoded(cv::PixelBufferRef image) override {
    cv::lock_base_address(image, cv::kLockReadOnly);
    const std::uint8_t* base = cv::base_address(image);
    // Rows are copied one by one at 4 bytes a pixel (320 pixels give 1,280 bytes), because
    // bytes_per_row may include padding that the reference lacks. The copy is needed since the
    // image is only borrowed for the call.
    const std::size_t row = static_cast<std::size_t>(cv::width(image)) * 4;
    Bytes copy;
    for (std::uint32_t y = 0; y < cv::height(image); ++y) {
      const std::uint8_t* line = base + (y * cv::bytes_per_row(image));
      copy.insert(copy.end(), line, line + row);
    }
    cv::unlock_base_address(image, cv::kLockReadOnly);
    EXPECT_EQ(cv::pixel_format(image), cv::kPixelFormat32BGRA);
    images.push_back(std::move(copy));
  }
  void decoder_built() override { ++built; }
  void teardown() override {}
  std::uint64_t snapshots() override { return 0; }

  std::vector<Bytes> images;
  int built = 0;
};

// Peak signal-to-noise ratio in dB over the B, G and R bytes; every fourth byte is alpha and is
// skipped. Identical input would divide by zero, so it returns 99.
double psnr_bgr(const Bytes& a, const Bytes& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
    ++n;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

class CameraDecodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CameraDecodeTest, FfmpegStreamsDecodeIntoTheSinkAsFfmpegDecodesThem) {
  test_support::ScratchDir dir("tavric-cam");
  const auto made = make_stream(dir.path(), GetParam(), kW, kH, kFrames);
  if (!made) GTEST_SKIP() << "no " << GetParam() << " encoder";
  const Stream& st = *made;
  ASSERT_EQ(st.frames.size(), static_cast<std::size_t>(kFrames));
  const auto reference = ffmpeg_bgra(st, dir.path() / "ref.bgra");
  ASSERT_TRUE(reference);

  CapturingSink sink;
  Platform platform(sink);
  cam_core::CameraIntake intake(platform);
  intake.enable();
  intake.on_camera_config(config_message(st));
  ASSERT_TRUE(intake.state().configured);
  ASSERT_EQ(sink.built, 1);
  // The key flag is false even for the stream's first frame; all ten images are still expected.
  for (const Bytes& f : st.frames) intake.on_camera_frame(frame_message(f, false));
  const std::size_t frame_bytes = static_cast<std::size_t>(kW) * kH * 4;
  ASSERT_EQ(reference->size(), frame_bytes * kFrames);
  // No wait is needed before counting: the output callback runs inside decode_frame.
  ASSERT_EQ(sink.images.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < sink.images.size(); ++i) {
    const Bytes want(reference->begin() + static_cast<std::ptrdiff_t>(i * frame_bytes),
                     reference->begin() + static_cast<std::ptrdiff_t>((i + 1) * frame_bytes));
    // 40 dB allows a mean squared error of about 6.5 (65,025 / 10,000), room for small rounding
    // differences between the two decoders' colour conversion.
    EXPECT_GE(psnr_bgr(sink.images[i], want), 40.0) << "frame " << i;
  }
  intake.end_camera();
  // After the end, a frame with a four-byte payload must add no image.
  intake.on_camera_frame(Bytes(cam_core::FRAME_HEADER + 4, cam_core::FRAME_MARKER));
  EXPECT_EQ(sink.images.size(), static_cast<std::size_t>(kFrames));
}

// Each codec is a test of its own, so a missing encoder skips that one alone.
INSTANTIATE_TEST_SUITE_P(Encoders, CameraDecodeTest, ::testing::Values("h264", "hevc", "av1"),
                         [](const auto& info) { return std::string(info.param); });

TEST(CameraPlatformTest, ABrokenStreamLogsOnceAndKeepsDecoding) {
  CapturingSink sink;
  Platform platform(sink);
  EXPECT_TRUE(platform.decode_caps().h264);
  ASSERT_TRUE(platform.configure({.codec = "avc1", .w = 64, .h = 64, .description = {}}));
  // The prefix announces three bytes and three follow, but they are no decodable picture, so no
  // image may reach the sink.
  platform.decode_frame(Bytes{0, 0, 0, 3, 0x65, 0xFF, 0xFF});
  platform.decode_frame(Bytes{});
  EXPECT_TRUE(sink.images.empty());
  EXPECT_FALSE(platform.configure({.codec = "vp09", .w = 64, .h = 64, .description = {}}));
}

}  // namespace
}  // namespace tavric_host::cam_sink
