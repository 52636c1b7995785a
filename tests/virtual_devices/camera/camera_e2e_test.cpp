// A viewer's camera as the page sends it (H.264 from ffmpeg's test source,
// 1280 x 720) reaches a Mac application as "Tavric Desktop Camera": the host
// decodes it, the producer enqueues each image on the extension's sink
// stream, and the extension's source stream delivers the same pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/cam_sink.h"
#include "host/desktop/virtual_camera/producer.h"
#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"
#include "platform/mac/coremediaio/client.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/dispatch/timer.h"
#include "tavric-virtual-camera/extension.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace cmio = platform::mac::coremediaio;
namespace cv = platform::mac::corevideo;
namespace dispatch = platform::mac::dispatch;
namespace cs = tavric_host::cam_sink;

constexpr int kW = 1'280;
constexpr int kH = 720;
constexpr int kFrames = 10;

TEST(CameraEndToEnd, TheExtensionsSourceDeliversThePicturesTheViewerSent) {
  test_support::ScratchDir dir("tavric-cam-e2e");
  const auto st = cs::testing::make_stream(dir.path(), "h264", kW, kH, kFrames);
  if (!st) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  const auto reference = cs::testing::ffmpeg_bgra(*st, dir.path() / "ref.bgra");
  ASSERT_TRUE(reference);

  dispatch::testing::script_clock(1'000'000'000'000);
  auto provider_source = tavric_virtual_camera::ProviderSource::create();
  ASSERT_NE(provider_source, nullptr);
  const auto device = provider_source->provider()->devices().at(0);
  const auto source = device->streams().at(0);
  const auto sink = device->streams().at(1);
  auto app = std::make_shared<cmio::SinkClient>("tavric-app");
  sink->source()->authorized_to_start_stream_for_client(app);
  ASSERT_TRUE(sink->source()->start_stream().has_value());

  // The camera service: the extension's device as the host's CoreMediaIO sees it.
  cmio::client::testing::reset();
  const auto cmio_device = cmio::client::testing::add_device(
      {.uid = std::string(tavric_virtual_camera::DEVICE_ID), .streams = {{.direction = 1}, {.direction = 0}}});
  const auto sink_stream = cmio::client::testing::streams_of(cmio_device).at(1);

  cs::producer::Producer producer({});
  cs::Platform platform(producer);
  tavric_host::cam_core::CameraIntake intake(platform);
  intake.enable();
  intake.on_camera_config(cs::testing::config_message(*st));
  for (std::size_t i = 0; i < st->frames.size(); ++i) {
    intake.on_camera_frame(cs::testing::frame_message(st->frames[i], i == 0));
    const auto buffer = cmio::client::testing::extension_takes(sink_stream);
    ASSERT_TRUE(buffer) << "frame " << i;
    app->enqueue(buffer);
    dispatch::testing::advance(1'000);
    ASSERT_TRUE(sink->complete_next_consumption(true));
  }
  const auto sent = source->sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kFrames));
  const std::size_t frame_bytes = static_cast<std::size_t>(kW) * kH * 4;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const cv::PixelBufferRef image = sent[i].buffer->image.get();
    ASSERT_EQ(cv::width(image), static_cast<std::uint32_t>(kW));
    cv::lock_base_address(image, cv::kLockReadOnly);
    // The centre of each cell of an 8 x 4 grid over the picture, colour by colour.
    for (int gy = 0; gy < 4; ++gy) {
      for (int gx = 0; gx < 8; ++gx) {
        const std::size_t x = (static_cast<std::size_t>(gx) * kW / 8) + (kW / 16);
        const std::size_t y = (static_cast<std::size_t>(gy) * kH / 4) + (kH / 8);
        const std::uint8_t* got = cv::base_address(image) + (y * cv::bytes_per_row(image)) + (x * 4);
        const std::uint8_t* want = reference->data() + (i * frame_bytes) + (((y * kW) + x) * 4);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12) << "frame " << i << " at " << x << "," << y;
      }
    }
    cv::unlock_base_address(image, cv::kLockReadOnly);
  }
  intake.end_camera();
  EXPECT_FALSE(cmio::client::testing::running(sink_stream));
  (void)sink->source()->stop_stream();
  while (sink->fail_next_consumption({"CMIOExtensionErrorDomain", -1})) {
  }
  dispatch::testing::drain(*provider_source->device_source().source->queue());
  cmio::client::testing::reset();
}

}  // namespace
