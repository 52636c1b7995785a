/*
 * Exercises the CoreMediaIO value constructors, the pairing of sink requests with client buffers,
 * the host clock and the device's stream list. The tests drive both sides themselves: they enqueue
 * as the application, ask as the extension, and complete requests by hand. No source object is
 * needed, so streams and devices are built with a null one.
 */
#include "platform/mac/coremediaio/cmio.h"

#include <gtest/gtest.h>

#include "platform/mac/dispatch/timer.h"

namespace platform::mac::coremediaio {
namespace {

TEST(SampleBuffers, ShareTheImageAndRefuseMissingParts) {
  auto image = cv::make(64, 32, cv::kPixelFormat32BGRA);
  FormatDescriptionRef format;
  ASSERT_EQ(video_format_description_create(kCodecType32BGRA, 64, 32, &format), 0);
  // The refused call must not disturb `format`, which the steps below still use.
  EXPECT_NE(video_format_description_create(kCodecType32BGRA, 0, 32, &format), 0);
  SampleBufferRef out;
  EXPECT_EQ(sample_buffer_create_ready_with_image_buffer(nullptr, format, {}, &out),
            kSampleBufferRequiredParameterMissing);
  EXPECT_EQ(sample_buffer_create_ready_with_image_buffer(image->get(), nullptr, {}, &out),
            kSampleBufferRequiredParameterMissing);
  EXPECT_EQ(out, nullptr);
  // Retain counts around the buffer's life show that it holds one reference to the image and
  // copies nothing.
  const auto before = cv::retain_count(image->get());
  // Times are value and timescale: a duration of 1/30 s, presented at 7/30 s, with no decode time.
  ASSERT_EQ(sample_buffer_create_ready_with_image_buffer(image->get(), format, {{1, 30}, {7, 30}, {}}, &out), 0);
  EXPECT_EQ(out->image.get(), image->get());
  EXPECT_EQ(cv::retain_count(image->get()), before + 1);
  // Dropping the last reference to the sample buffer must give the image reference back.
  out.reset();
  EXPECT_EQ(cv::retain_count(image->get()), before);
}

TEST(Streams, ConsumptionsWaitForTheClientAndCompleteInOrder) {
  Stream sink("sink", "id", Direction::Sink, ClockType::HostTime, nullptr);
  auto client = std::make_shared<SinkClient>("app");
  std::vector<std::uint64_t> sequences;
  const auto record = [&](const SampleBufferRef& b, std::uint64_t seq, std::uint32_t, bool,
                          const std::optional<Error>& e) {
    EXPECT_FALSE(e.has_value());
    EXPECT_NE(b, nullptr);
    sequences.push_back(seq);
  };
  sink.consume_sample_buffer_from_client(client, record);
  EXPECT_FALSE(sink.complete_next_consumption());  // nothing enqueued yet
  auto image = cv::make(8, 8, cv::kPixelFormat32BGRA);
  FormatDescriptionRef format;
  video_format_description_create(kCodecType32BGRA, 8, 8, &format);
  SampleBufferRef buf;
  sample_buffer_create_ready_with_image_buffer(image->get(), format, {}, &buf);
  client->enqueue(buf);
  // Two buffers now wait against a single request, so the first completion succeeds and the second
  // fails although a buffer is left.
  client->enqueue(buf);
  EXPECT_TRUE(sink.complete_next_consumption());
  EXPECT_FALSE(sink.complete_next_consumption());  // no request pending
  sink.consume_sample_buffer_from_client(client, record);
  EXPECT_TRUE(sink.complete_next_consumption());
  // The second buffer kept its number 2 while it waited for the next request.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2}));
  bool failed = false;
  // A separate callback is used because `record` expects a buffer and no error, the opposite of
  // what a failure delivers.
  sink.consume_sample_buffer_from_client(
      client, [&](const SampleBufferRef& b, std::uint64_t, std::uint32_t, bool, const std::optional<Error>& e) {
        failed = e.has_value() && b == nullptr;
      });
  EXPECT_TRUE(sink.fail_next_consumption({"x", 1}));
  EXPECT_TRUE(failed);
}

TEST(HostClock, IsTheDispatchHostClockInNanoseconds) {
  // Pins the clock so the reading can be compared exactly: 42 ns comes back as value 42 over a
  // timescale of 10^9.
  dispatch::testing::script_clock(42);
  const Time t = host_clock_now();
  EXPECT_EQ(t.value, 42);
  EXPECT_EQ(t.timescale, 1'000'000'000);
}

TEST(Devices, KeepStreamsInOrderAndRefuseADuplicate) {
  Device device("cam", "id", std::nullopt, nullptr);
  auto a = std::make_shared<Stream>("a", "A", Direction::Source, ClockType::HostTime, nullptr);
  auto b = std::make_shared<Stream>("b", "B", Direction::Sink, ClockType::HostTime, nullptr);
  EXPECT_TRUE(device.add_stream(a).has_value());
  EXPECT_TRUE(device.add_stream(b).has_value());
  // Refused because id "A" is already present; the list must remain a, b.
  EXPECT_FALSE(device.add_stream(a).has_value());
  EXPECT_EQ(device.streams(), (std::vector<std::shared_ptr<Stream>>{a, b}));
}

}  // namespace
}  // namespace platform::mac::coremediaio
