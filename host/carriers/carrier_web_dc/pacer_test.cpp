#include "host/carriers/carrier_web_dc/pacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/lane_send.h"
#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/media/chain_api/chain_hints.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::env::ScopedVar;

TEST(PacerSettings, GainAndBurstAreFinitePositiveNumbers) {
  struct Case {
    std::optional<std::string> text;
    double value;
  };
  const Case cases[] = {
      {" 2.5 ", 2.5}, {"0", 1.25}, {"-1", 1.25},  {"inf", 1.25},  {"abc", 1.25}, {std::nullopt, 1.25},
      {"1e1", 10.0},  {"+3", 3.0}, {"nan", 1.25}, {"2.5x", 1.25}, {"", 1.25},    {"0x10", 1.25},
  };
  for (const Case& c : cases) {
    ScopedVar gain("TAVRIC_DC_PACE_GAIN", c.text);
    EXPECT_EQ(read_pacer_settings().gain, c.value) << c.text.value_or("(unset)");
  }
  ScopedVar burst("TAVRIC_DC_PACE_BURST_MS", "40");
  EXPECT_EQ(read_pacer_settings().burst_ms, 40.0);
}

TEST(PacerSettings, ArmedUnlessUnsetOrZero) {
  struct Case {
    std::optional<std::string> text;
    bool armed;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const Case& c : cases) {
    ScopedVar pace("TAVRIC_DC_PACE", c.text);
    EXPECT_EQ(read_pacer_settings().armed, c.armed) << c.text.value_or("(unset)");
  }
}

struct RateFixture {
  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  std::shared_ptr<testing::FakeFeedback> fb = std::make_shared<testing::FakeFeedback>();
  std::shared_ptr<AssociationAdmission> adm =
      AssociationAdmission::create(port, {.wallclock_us = [] { return std::uint64_t{1'000'000}; }});
  std::shared_ptr<chain_api::ChainHints> hints = std::make_shared<chain_api::ChainHints>();
  RateFixture() { adm->bind_feedback(fb); }
};

TEST(DcPacer, RateFollowsTargetServiceRateAndFloor) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    RateFixture f;
    auto pacer = DcPacer::create(f.adm, true, 1.25, 25.0, f.hints);
    struct Case {
      std::uint32_t target;
      std::optional<double> service;
      double rate;
    };
    const Case cases[] = {
        {0, 400000.0, 0.0},  // nothing published: nothing paced
        {8'000'000, std::nullopt, 1'250'000.0},
        {8'000'000, 400000.0, 500'000.0},
        {8'000'000, 50000.0, 100'000.0},  // the floor
    };
    for (const Case& c : cases) {
      f.hints->target_bitrate.store(c.target);
      f.fb->rates.clear();
      if (c.service) f.fb->rates.push_back({0, *c.service, true});
      co_await rt::sleep(50ms);  // the cached service rate is stale again
      BucketState bucket;
      EXPECT_EQ(pacer->rate_bytes_per_s(bucket), c.rate) << c.target;
    }
    // A chroma lane alive adds its bitrate until it goes.
    f.hints->target_bitrate.store(8'000'000);
    f.hints->chroma_bitrate.store(800'000);
    f.fb->rates.clear();
    BucketState bucket;
    pacer->enhancement_lane_opened();
    EXPECT_EQ(pacer->rate_bytes_per_s(bucket), 1.25 * 1'100'000);
    pacer->enhancement_lane_closed();
    pacer->enhancement_lane_closed();  // saturates at 0
    EXPECT_EQ(pacer->enhancement_lanes(), 0u);
    EXPECT_EQ(pacer->rate_bytes_per_s(bucket), 1'250'000.0);
    co_return;
  }());
}

// Two sessions served from different chains: each association paces at the
// targets its own chain publishes, not at the other's.
TEST(DcPacer, EachPacerFollowsItsOwnChainsTargets) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    RateFixture f;
    auto other = std::make_shared<chain_api::ChainHints>();
    auto mine = DcPacer::create(f.adm, true, 1.0, 25.0, f.hints);
    auto theirs = DcPacer::create(f.adm, true, 1.0, 25.0, other);
    f.hints->target_bitrate.store(8'000'000);
    other->target_bitrate.store(0);
    BucketState a;
    BucketState b;
    EXPECT_EQ(mine->rate_bytes_per_s(a), 1'000'000.0);
    EXPECT_EQ(theirs->rate_bytes_per_s(b), 0.0);  // its chain published nothing
    other->target_bitrate.store(1'600'000);
    other->chroma_bitrate.store(800'000);
    theirs->enhancement_lane_opened();
    mine->enhancement_lane_opened();
    EXPECT_EQ(theirs->rate_bytes_per_s(b), 300'000.0);
    EXPECT_EQ(mine->rate_bytes_per_s(a), 1'000'000.0);  // no chroma target on its chain
    co_return;
  }());
}

TEST(DcPacer, LiveCountsArmedPacers) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    RateFixture f;
    const auto gauges = std::make_shared<PacerGauges>();
    const std::uint64_t before = gauges->LIVE.load();
    {
      auto a = DcPacer::create(f.adm, true, 1.25, 25.0, nullptr, gauges);
      auto b = DcPacer::create(f.adm, true, 1.25, 25.0, nullptr, gauges);
      auto off = DcPacer::create(f.adm, false, 1.25, 25.0, nullptr, gauges);
      EXPECT_EQ(gauges->LIVE.load(), before + 2);
    }
    EXPECT_EQ(gauges->LIVE.load(), before);
    co_return;
  }());
}

// What the session's "dc pacer" row reads: nothing until an armed pacer has
// published (once a second at most, from a pacing wait), then the figures of
// the second before; nothing again once no armed pacer is live.
TEST(DcPacer, PublishedFiguresNeedALiveArmedPacerThatPublished) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    RateFixture f;
    f.hints->target_bitrate.store(8'000'000);  // 1,000,000 B/s at gain 1
    const auto gauges = std::make_shared<PacerGauges>();
    auto off = DcPacer::create(f.adm, false, 1.0, 25.0, f.hints, gauges);
    gauges->PUBLISHED_US.store(1);
    EXPECT_FALSE(published_figures(*gauges));  // no armed pacer
    gauges->PUBLISHED_US.store(0);
    {
      auto pacer = DcPacer::create(f.adm, true, 1.0, 25.0, f.hints, gauges);
      const auto deadline = rt::now() + 10s;
      EXPECT_TRUE(co_await pace(pacer, 16'384, deadline, std::nullopt));
      EXPECT_FALSE(published_figures(*gauges));  // armed, nothing published yet
      co_await rt::sleep(1s);
      EXPECT_TRUE(co_await pace(pacer, 16'384, deadline, std::nullopt));
      const auto figures = published_figures(*gauges);
      EXPECT_TRUE(figures);
      if (figures) {
        // The bucket filled to its 25 ms (25,000 bytes) over the second; the
        // first message passed without a wait.
        EXPECT_EQ(*figures, (PacerFigures{.rate_kbps = 8'000,
                                          .slept_ms = 0,
                                          .bucket_bytes = 25'000,
                                          .paced_kb = 16,
                                          .published_us = gauges->PUBLISHED_US.load()}));
        EXPECT_NE(figures->published_us, 0U);
      }
    }
    EXPECT_FALSE(published_figures(*gauges));
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
