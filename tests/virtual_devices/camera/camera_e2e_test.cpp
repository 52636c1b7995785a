// A viewer's camera as the page sends it (H.264 from ffmpeg's test source,
// 1280 x 720) reaches a Mac application as "Tavric Desktop Camera": the host
// decodes it, the producer enqueues each image on the extension's sink
// stream, and the extension's source stream delivers the same pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"
#include "tests/support/scratch_dir.h"
#include "tests/virtual_devices/replay/replay.h"

namespace {

namespace cs = tavric_host::cam_sink;
namespace vr = virtual_devices_replay;

constexpr int kW = 1'280;
constexpr int kH = 720;
constexpr int kFrames = 10;

TEST(CameraEndToEnd, TheExtensionsSourceDeliversThePicturesTheViewerSent) {
  test_support::ScratchDir dir("tavric-cam-e2e");
  const auto st = cs::testing::make_stream(dir.path(), "h264", kW, kH, kFrames);
  if (!st) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  const auto reference = cs::testing::ffmpeg_bgra(*st, dir.path() / "ref.bgra");
  ASSERT_TRUE(reference);

  std::vector<vr::Bytes> messages{cs::testing::config_message(*st)};
  for (std::size_t i = 0; i < st->frames.size(); ++i)
    messages.push_back(cs::testing::frame_message(st->frames[i], i == 0));
  const auto shown = vr::show_through_extension(messages);
  ASSERT_TRUE(shown) << shown.error();
  const auto& sent = shown->pictures;
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames));
  const std::size_t frame_bytes = static_cast<std::size_t>(kW) * kH * 4;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].w, static_cast<std::uint32_t>(kW));
    // The centre of each cell of an 8 x 4 grid over the picture, colour by colour.
    for (int gy = 0; gy < 4; ++gy) {
      for (int gx = 0; gx < 8; ++gx) {
        const std::size_t x = (static_cast<std::size_t>(gx) * kW / 8) + (kW / 16);
        const std::size_t y = (static_cast<std::size_t>(gy) * kH / 4) + (kH / 8);
        const std::uint8_t* got = sent[i].bgra.data() + (((y * kW) + x) * 4);
        const std::uint8_t* want = reference->data() + (i * frame_bytes) + (((y * kW) + x) * 4);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12) << "frame " << i << " at " << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(shown->stopped) << "the sink stream stops with the camera";
}

}  // namespace
