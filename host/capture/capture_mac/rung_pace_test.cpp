// The rung cadence a capture run's sink asks: its submit interval and its
// encoder's frame-rate hint come from the chain's encode admission.
#include "host/capture/capture_mac/rung_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/capture/capture_mac/internal/build.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/policy/admission/admission.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac {
namespace {

constexpr std::uint64_t kPixels1080p = std::uint64_t{1920} * 1080;

class RunRungPace : public testing::SinkFixture {
 protected:
  RunRungPace() {
    // A primary chain with hints of its own, so the rate evidence and target
    // set here stay with this test.
    chain_ =
        std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.hints = std::make_shared<chain_api::ChainHints>(),
                                                                     .game_mode = game_,
                                                                     .registry = testing::test_chains()});
  }

  // A build whose neighbours are the run's own, over the chain's tables.
  std::shared_ptr<zc_sink::ZcSink> run_sink(std::uint32_t target_bps, bool link_evidence) {
    chain_->hints().target_bitrate.store(target_bps);
    chain_->hints().rate_has_evidence.store(link_evidence);
    return build(
        0, [&](zc_sink::Build& b) { b.hooks = zc_base_run::internal::make_run_hooks(*chain_, nullptr, tables_); });
  }
};

TEST_F(RunRungPace, TheSubmitIntervalIsTheChainsAdmission) {
  struct Case {
    const char* what;
    std::uint32_t target_bps;
    bool link_evidence;
    std::optional<std::uint64_t> interval;
  };
  const std::vector<Case> cases = {
      // No native viewer holds the primary: the link's evidence decides.
      {"before the link has rate evidence", 2'000'000, false, std::nullopt},
      // 11,664 bytes expected per frame against 250,000 bytes/s.
      {"the prior estimate at 2 Mbit/s", 2'000'000, true, 46'656},
      {"a rate of 60 fps or more", 100'000'000, true, std::nullopt},
  };
  for (const Case& c : cases) {
    tables_ = make_chain_tables();
    restart_producer();
    const auto sink = run_sink(c.target_bps, c.link_evidence);
    EXPECT_EQ(sink->cadence.submit_interval_us(false), c.interval) << c.what;
  }
}

TEST_F(RunRungPace, OnlyTheCapturePathWaitsForByteDebt) {
  const auto sink = run_sink(8'000'000, true);
  ASSERT_EQ(sink->cadence.submit_interval_us(false), std::nullopt) << "85 fps: unthrottled";
  // A 2 MB key at 1 MB/s leaves two seconds of debt.
  tables_->admission->on_encoded_origin(0, 2'000'000, true, false, false);
  sink->cadence.last_scaled_submit_us.store(media_core::frame::wallclock_us());

  const auto capture = sink->cadence.submit_interval_us(false);
  ASSERT_TRUE(capture.has_value());
  EXPECT_NEAR(static_cast<double>(*capture), 2'000'000.0, 50'000.0) << "counted from the last submission";
  EXPECT_EQ(sink->hooks->rung_encoder_interval_us_at(0, kPixels1080p, 8'000'000), std::nullopt)
      << "the encoder's hint is a quiet query";
}

}  // namespace
}  // namespace tavric_host::capture_mac
