#include "host/lanes/lane_pump/native_pacing/av1_cold_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_pacing {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;
using Instant = platform::runtime::Instant;

std::vector<rtp::Packet> unit_packets(std::uint16_t first, std::size_t n, std::uint32_t ts) {
  std::vector<rtp::Packet> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].header.sequence_number = static_cast<std::uint16_t>(first + i);
    out[i].header.timestamp = ts;
    out[i].header.ssrc = 0x4242;
  }
  return out;
}

constexpr Instant kStart{std::chrono::seconds(100)};

// Keys only, with packets: what each one carried is mapped by sequence
// number. Sixteen keys are traced and the seventeenth is refused with a
// warning; so is a key that would take the map past 8,192 packets; after
// the first 10 s a key is refused without one.
TEST(Av1ColdWireTrace, TracesAtMostSixteenKeysOfTheFirstTenSecondsWithinTheirBound) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  NativeAv1ColdWireTrace trace;
  EXPECT_FALSE(trace.select({.key = false, .fid = 1}, unit_packets(0, 3, 0), kStart));
  EXPECT_FALSE(trace.select({.key = true, .fid = 2}, {}, kStart));
  EXPECT_TRUE(trace.select({.key = true, .src_gen = 3, .fid = 4}, unit_packets(10, 2, 900), kStart + 1s));
  ASSERT_EQ(trace.packets().size(), 2u);
  EXPECT_EQ(trace.packets().at(11), (ColdTracedPacket{.src_gen = 3, .fid = 4, .rtp_timestamp = 900, .ssrc = 0x4242}));

  // A key whose packets would pass 8,192 in all.
  EXPECT_FALSE(trace.select({.key = true, .fid = 5}, unit_packets(100, 8191, 1800), kStart + 2s));
  EXPECT_EQ(log->count("native AV1 cold key wire join invalid: diagnostic bound exceeded"), 1u);
  EXPECT_TRUE(trace.select({.key = true, .fid = 6}, unit_packets(100, 8190, 1800), kStart + 2s)) << "exactly 8,192";

  // Sixteen keys, then the seventeenth refused.
  NativeAv1ColdWireTrace keys;
  for (std::uint32_t k = 0; k < kColdTraceKeys; ++k) {
    EXPECT_TRUE(keys.select({.key = true, .fid = k}, unit_packets(static_cast<std::uint16_t>(k), 1, k), kStart));
  }
  EXPECT_FALSE(keys.select({.key = true, .fid = 99}, unit_packets(500, 1, 0), kStart));
  EXPECT_EQ(keys.keys(), kColdTraceKeys);
  EXPECT_EQ(log->count("native AV1 cold key wire join invalid: diagnostic bound exceeded"), 2u);

  // Ten seconds from the first selection attempt, and not a nanosecond more.
  NativeAv1ColdWireTrace span;
  EXPECT_TRUE(span.select({.key = true, .fid = 1}, unit_packets(0, 1, 0), kStart));
  EXPECT_TRUE(span.select({.key = true, .fid = 2}, unit_packets(1, 1, 0), kStart + kColdTraceSpan));
  EXPECT_FALSE(span.select({.key = true, .fid = 3}, unit_packets(2, 1, 0), kStart + kColdTraceSpan + 1ns));
  EXPECT_EQ(log->count("native AV1 cold key wire join invalid"), 2u) << "silently past the span";
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pacing
