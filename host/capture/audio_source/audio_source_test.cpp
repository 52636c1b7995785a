#include "host/capture/audio_source/audio_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavric_host::audio_source {
namespace {

AudioChunk chunk(float first) {
  return {std::make_shared<const std::vector<float>>(std::vector<float>{first, 0.0F}), 2};
}

float first_of(const AudioChunk& c) { return c.samples->front(); }

TEST(AudioBusTest, PublishCountsReceiversAndALateSubscriberSeesOnlyLaterChunks) {
  AudioBus bus;
  EXPECT_EQ(bus.publish(chunk(1)), 0U);
  auto a = bus.subscribe();
  EXPECT_EQ(bus.publish(chunk(2)), 1U);
  auto b = bus.subscribe();
  EXPECT_EQ(bus.publish(chunk(3)), 2U);

  auto got = a.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(first_of(*got), 2.0F);
  got = a.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(first_of(*got), 3.0F);
  got = b.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(first_of(*got), 3.0F);
  EXPECT_TRUE(b.try_recv().error().is_empty());
}

TEST(AudioBusTest, AReceiverMoreThanThirtyTwoBehindLosesTheOldest) {
  AudioBus bus;
  auto rx = bus.subscribe();
  for (int i = 0; i < 40; ++i) bus.publish(chunk(static_cast<float>(i)));
  auto got = rx.try_recv();
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().is_lagged());
  EXPECT_EQ(got.error().skipped, 8U);
  // It goes on with the oldest chunk still held.
  got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(first_of(*got), 8.0F);
}

TEST(AudioBusTest, ChunksAreSharedNotCopied) {
  AudioBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  AudioChunk c = chunk(5);
  const float* data = c.samples->data();
  bus.publish(std::move(c));
  EXPECT_EQ(a.try_recv()->samples->data(), data);
  EXPECT_EQ(b.try_recv()->samples->data(), data);
}

}  // namespace
}  // namespace tavric_host::audio_source
