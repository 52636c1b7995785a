// The extension served in process by the scripted Mac's camera service: what
// an application enqueues on the device's sink stream is what an application
// of its source stream reads, through the CoreMediaIO client side only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mac/coremediaio/client.h"
#include "platform/mac/coremediaio/service.h"
#include "tavric-virtual-camera/extension.h"

namespace tavric_virtual_camera {
namespace {

namespace client = platform::mac::coremediaio::client;
namespace service = platform::mac::coremediaio::service;

constexpr std::uint64_t kServedT0 = 2'000'000'000'000;

cmio::SampleBufferRef frame_of(const cv::PixelBufferHandle& image) {
  cmio::FormatDescriptionRef format;
  EXPECT_EQ(
      cmio::video_format_description_create(cmio::kCodecType32BGRA, static_cast<std::int32_t>(cv::width(image.get())),
                                            static_cast<std::int32_t>(cv::height(image.get())), &format),
      0);
  cmio::SampleBufferRef out;
  EXPECT_EQ(cmio::sample_buffer_create_ready_with_image_buffer(image.get(), format, {{1, 30}, {}, {}}, &out), 0);
  return out;
}

// An application reading the camera's source stream: every picture it took.
struct Reader {
  std::mutex mu;
  std::vector<cmio::SampleBufferRef> taken;
  client::QueueRef queue;

  std::vector<cmio::SampleBufferRef> pictures() {
    const std::lock_guard lock(mu);
    return taken;
  }
};

class ServedCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::testing::script_clock(kServedT0);
    client::testing::reset();
    provider_source_ = ProviderSource::create();
    ASSERT_NE(provider_source_, nullptr);
    service_ = service::CameraService::serve(provider_source_->provider());
    ASSERT_NE(service_, nullptr);
    ASSERT_EQ(service_->device_ids().size(), 1U);
    device_ = service_->device_ids()[0];
    const auto streams = client::testing::streams_of(device_);
    ASSERT_EQ(streams.size(), 2U);
    source_ = streams[0];
    sink_ = streams[1];
  }
  void TearDown() override {
    (void)client::device_stop_stream(device_, source_);
    (void)client::device_stop_stream(device_, sink_);
    dispatch::testing::drain(*service_->queue());
    dispatch::testing::drain(*provider_source_->device_source().source->queue());
    service_.reset();
    client::testing::reset();
  }

  // The producer's side: the sink's queue, counting the buffers the extension took.
  client::QueueRef open_sink() {
    auto queue = client::stream_copy_buffer_queue(sink_, [this](client::ObjectID, const void* token) {
      if (token != nullptr) ++reclaimed_;
    });
    EXPECT_TRUE(queue && *queue);
    EXPECT_EQ(client::device_start_stream(device_, sink_), 0);
    return queue.value_or(nullptr);
  }

  std::shared_ptr<Reader> open_source() {
    auto reader = std::make_shared<Reader>();
    auto queue = client::stream_copy_buffer_queue(source_, [reader](client::ObjectID, const void*) {
      const std::lock_guard lock(reader->mu);
      while (auto b = reader->queue->dequeue()) reader->taken.push_back(b);
    });
    EXPECT_TRUE(queue && *queue);
    reader->queue = queue.value_or(nullptr);
    EXPECT_EQ(client::device_start_stream(device_, source_), 0);
    return reader;
  }

  void settle() { dispatch::testing::drain(*service_->queue()); }

  std::unique_ptr<ProviderSource> provider_source_;
  std::shared_ptr<service::CameraService> service_;
  client::ObjectID device_ = 0;
  client::ObjectID source_ = 0;
  client::ObjectID sink_ = 0;
  std::atomic<int> reclaimed_{0};
};

TEST_F(ServedCamera, TheDeviceIsListedUnderTheExtensionsUidWithItsStreams) {
  const auto devices = client::object_ids(client::kSystemObject, client::kHardwarePropertyDevices);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, std::vector<client::ObjectID>{device_});
  EXPECT_EQ(client::device_uid(device_), std::optional<std::string>(DEVICE_ID));
  EXPECT_EQ(client::stream_direction(source_).value_or(9), 1U);
  EXPECT_EQ(client::stream_direction(sink_).value_or(9), 0U);
  // The sink's queue is as long as the extension's sink buffer queue.
  const auto queue = client::stream_copy_buffer_queue(sink_, nullptr);
  ASSERT_TRUE(queue && *queue);
  EXPECT_EQ((*queue)->capacity(), 3);
}

TEST_F(ServedCamera, EveryEnqueuedImageIsWhatTheSourceStreamDelivers) {
  auto reader = open_source();
  const auto queue = open_sink();
  ASSERT_NE(queue, nullptr);
  std::vector<cv::PixelBufferHandle> images;
  for (int i = 0; i < 12; ++i) {
    images.push_back(*cv::make(640, 480, cv::kPixelFormat32BGRA));
    // Up to the queue's capacity at once, then what the extension took makes room.
    ASSERT_EQ(queue->enqueue(frame_of(images.back())), 0) << i;
    if (i % 3 == 2) settle();
  }
  settle();
  const auto pictures = reader->pictures();
  ASSERT_EQ(pictures.size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // By reference, in order, retimed to the host clock.
    EXPECT_EQ(pictures[i]->image.get(), images[i].get()) << i;
    EXPECT_EQ(pictures[i]->timing.presentation.value, static_cast<std::int64_t>(kServedT0)) << i;
  }
  EXPECT_EQ(reclaimed_.load(), 12);
  EXPECT_EQ(queue->count(), 0);
}

TEST_F(ServedCamera, TheSourceStreamsIdleFramesRunOnTheHostClock) {
  auto reader = open_source();
  dispatch::testing::advance(TICK_NS * 2);
  const auto pictures = reader->pictures();
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(cv::width(pictures.back()->image.get()), static_cast<std::uint32_t>(WIDTH));
  EXPECT_EQ(cv::height(pictures.back()->image.get()), static_cast<std::uint32_t>(HEIGHT));
}

TEST_F(ServedCamera, NoApplicationOfTheSourceKeepsNothingAndAStoppedSinkTakesNothing) {
  const auto queue = open_sink();
  ASSERT_NE(queue, nullptr);
  const auto image = *cv::make(64, 48, cv::kPixelFormat32BGRA);
  ASSERT_EQ(queue->enqueue(frame_of(image)), 0);
  settle();
  EXPECT_EQ(reclaimed_.load(), 1);
  // Relayed, but no application reads the camera: the service keeps none of it.
  const auto extension_source = provider_source_->provider()->devices().at(0)->streams().at(0);
  EXPECT_TRUE(extension_source->sent().empty());

  ASSERT_EQ(client::device_stop_stream(device_, sink_), 0);
  ASSERT_EQ(queue->enqueue(frame_of(image)), 0);
  settle();
  EXPECT_EQ(reclaimed_.load(), 1);
  EXPECT_EQ(queue->count(), 1);
  // Started again, the extension takes what waited.
  auto reader = open_source();
  ASSERT_EQ(client::device_start_stream(device_, sink_), 0);
  settle();
  EXPECT_EQ(reclaimed_.load(), 2);
  ASSERT_EQ(reader->pictures().size(), 1U);
  EXPECT_EQ(reader->pictures()[0]->image.get(), image.get());
}

TEST_F(ServedCamera, AStreamThatIsNotTheDevicesIsRefused) {
  EXPECT_EQ(client::device_start_stream(device_ + 1000, sink_), client::kErrBadObject);
  EXPECT_EQ(client::device_start_stream(device_, sink_ + 1000), client::kErrBadObject);
}

}  // namespace
}  // namespace tavric_virtual_camera
