#include "host/media/ladder_alloc/network/projection.h"

#include <gtest/gtest.h>

#include <optional>

#include "host/media/ladder_alloc/network/allocation.h"

namespace tavric_host::ladder_alloc::network {
namespace {

TEST(DcFraming, WireRateOfAPayload) {
  const auto f = DcFraming::make(1000, 28, 12, 1200, 48, 30);
  ASSERT_TRUE(f.has_value());
  // 1,000,360 payload bytes, 1,031 messages, 1,029,228 stream bytes, 1,889
  // packets, 1,119,900 wire bytes.
  EXPECT_EQ(f->ip_bps_for_payload(8'000'000), 8'959'200u);
  EXPECT_EQ(f->ip_bps_for_payload(0), 0u);
}

TEST(DcFraming, RefusesFramingThatCannotCarryAnything) {
  EXPECT_FALSE(DcFraming::make(0, 28, 12, 1200, 48, 30));
  EXPECT_FALSE(DcFraming::make(1000, 28, 12, 0, 48, 30));
  EXPECT_FALSE(DcFraming::make(1000, 28, 12, 1200, 0, 30));
  EXPECT_FALSE(DcFraming::make(1000, 28, 12, 1200, 48, 0));
  // Unit headers alone would not fit in 32 bits at this frame rate.
  EXPECT_FALSE(DcFraming::make(1, 0, 4'000'000, 1, 1, 4'000'000));
}

TEST(VideoProjection, FramedPayloadIsTheLargestThatFits) {
  const auto p = VideoProjection::make(DcFraming::make(1000, 28, 12, 1200, 48, 30), 0, 1, 1, 1);
  ASSERT_TRUE(p.has_value());
  for (const std::uint32_t ip : {8'959'200u, 8'959'199u, 1'000'000u, 30'000u, 1u}) {
    const std::uint32_t payload = p->payload_bps(ip);
    if (payload > 0) {
      EXPECT_LE(*p->ip_bps_for_payload(payload), ip);
    }
    const auto more = p->ip_bps_for_payload(payload + 1);
    EXPECT_TRUE(!more || *more > ip) << ip;
  }
  EXPECT_EQ(p->payload_bps(8'959'200), 8'000'000u);
  EXPECT_EQ(p->payload_bps(0), 0u);
}

TEST(VideoProjection, ProtectionAndEncoderShares) {
  const auto p = VideoProjection::make(std::nullopt, 1, 8, 1'000'000, 1'000'000);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->payload_bps(8'000'000), 7'000'000u);
  EXPECT_EQ(p->ip_bps_for_payload(7'000'000), 8'000'000u);
  EXPECT_EQ(p->ip_bps_for_payload(0), 0u);
  // No payload share left: nothing can be carried.
  EXPECT_EQ(VideoProjection::make(std::nullopt, 1, 1, 1, 1)->ip_bps_for_payload(1), std::nullopt);
  // Too large for 32 bits.
  EXPECT_EQ(VideoProjection::make(std::nullopt, 0, 1, 1, 2)->ip_bps_for_payload(4'000'000'000u), std::nullopt);
}

// Without framing the IP rate is rounded up, never down: a floored rate
// would ask the grant for less than the payload needs.
TEST(VideoProjection, UnframedIpRateRoundsUp) {
  struct Case {
    std::uint32_t prot_num, prot_den, pay_num, pay_den;
    std::uint32_t payload;
    std::optional<std::uint32_t> ip;
  };
  const Case cases[] = {
      {3, 10, 1, 1, 1'000'001, 1'428'573},           // 1,428,572.86
      {3, 10, 1, 1, 1'000'000, 1'428'572},           // 1,428,571.43
      {3, 10, 1, 1, 700'000, 1'000'000},             // exact
      {1, 8, 1, 1, 7'000'001, 8'000'002},            // 8,000,001.14
      {1, 3, 1, 1, 1, 2},                            // 1.5
      {0, 1, 2, 3, 3, 5},                            // 4.5
      {3, 10, 1, 1, 3'006'477'106, 4'294'967'295u},  // 4,294,967,294.29: the largest that fits
      {3, 10, 1, 1, 3'006'477'107, std::nullopt},    // 4,294,967,295.71 rounds past 32 bits
  };
  for (const Case& c : cases) {
    const auto p = VideoProjection::make(std::nullopt, c.prot_num, c.prot_den, c.pay_num, c.pay_den);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ip_bps_for_payload(c.payload), c.ip)
        << c.payload << " at " << c.prot_num << "/" << c.prot_den << ", " << c.pay_num << "/" << c.pay_den;
  }
}

TEST(VideoProjection, RefusesSharesOutsideTheArithmetic) {
  EXPECT_FALSE(VideoProjection::make(std::nullopt, 0, 0, 1, 1));
  EXPECT_FALSE(VideoProjection::make(std::nullopt, 0, 1, 1, 0));
  EXPECT_FALSE(VideoProjection::make(std::nullopt, 2, 1, 1, 1));
}

TEST(NetworkAllocation, DividesAGrantInOrder) {
  struct Case {
    std::uint32_t grant;
    NetworkDemand demand;
    Division expected;
  };
  const PayloadProjection proj{*VideoProjection::make(std::nullopt, 0, 1, 1, 1), std::nullopt};
  const Case cases[] = {
      {3'000'000, {128'000, 64'000, 5'000'000, 1'000'000, 0}, {128'000, 64'000, 2'808'000, 0, 0, 0, 2'808'000, 0}},
      {100'000, {128'000, 64'000, 5'000'000, 1'000'000, 0}, {100'000, 0, 0, 0, 0, 0, 0, 0}},
      {10'000'000,
       {128'000, 64'000, 5'000'000, 1'000'000, 500'000},
       {128'000, 64'000, 5'000'000, 1'000'000, 500'000, 3'308'000, 5'000'000, 0}},
  };
  for (const Case& c : cases) {
    const NetworkAllocation a(NetworkAllowance{{}, {}, 1, 1, c.grant}, c.demand, proj);
    EXPECT_EQ(a.division, c.expected) << c.grant;
  }
}

}  // namespace
}  // namespace tavric_host::ladder_alloc::network
