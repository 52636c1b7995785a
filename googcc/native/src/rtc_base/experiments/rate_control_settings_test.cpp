/*
 * Checks how the trial text, the built-in default text and the per-field fallbacks combine. The
 * settings are built from real FieldTrials strings, while the last test parses a window text
 * directly.
 */
#include "googcc/native/src/rtc_base/experiments/rate_control_settings.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/field_trials.h"

namespace webrtc {
namespace {

// Create's result is dereferenced directly, so the texts given here must be ones it accepts.
std::unique_ptr<FieldTrials> Trials(std::string_view text) { return std::move(*FieldTrials::Create(text)); }

TEST(RateControlSettingsTest, UnsetTrialRunsTheDefaultCongestionWindow) {
  // The trials object dies at the end of this statement; the settings keep only the parsed record.
  const RateControlSettings settings(*Trials(""));
  EXPECT_TRUE(settings.UseCongestionWindow());
  EXPECT_EQ(settings.GetCongestionWindowAdditionalTimeMs(), 350);
  EXPECT_TRUE(settings.UseCongestionWindowPushback());
  EXPECT_TRUE(settings.UseCongestionWindowDropFrameOnly());
  EXPECT_EQ(settings.CongestionWindowMinPushbackTargetBitrateBps(), 30'000u);
  EXPECT_FALSE(settings.CongestionWindowInitialDataWindow().has_value());
}

TEST(RateControlSettingsTest, TrialReplacesTheDefaultText) {
  const RateControlSettings settings(*Trials("WebRTC-CongestionWindow/QueueSize:100,InitWin:20000/"));
  EXPECT_TRUE(settings.UseCongestionWindow());
  EXPECT_EQ(settings.GetCongestionWindowAdditionalTimeMs(), 100);
  EXPECT_FALSE(settings.UseCongestionWindowPushback());  // no MinBitrate
  EXPECT_FALSE(settings.UseCongestionWindowDropFrameOnly());
  // The getter still falls back to 30000 though pushback is off.
  EXPECT_EQ(settings.CongestionWindowMinPushbackTargetBitrateBps(), 30'000u);
  EXPECT_EQ(settings.CongestionWindowInitialDataWindow(), DataSize::Bytes(20'000));

  // A trial without QueueSize turns the window off, since the default text is no longer read, yet
  // the time getter keeps its fallback.
  const RateControlSettings off(*Trials("WebRTC-CongestionWindow/DropFrame:false/"));
  EXPECT_FALSE(off.UseCongestionWindow());
  EXPECT_EQ(off.GetCongestionWindowAdditionalTimeMs(), 350);
}

TEST(CongestionWindowConfigTest, BadValuesKeepTheirDefaults) {
  // The refused values stand on both sides of a good one, which shows that a refusal does not stop
  // the parse.
  const CongestionWindowConfig config = CongestionWindowConfig::Parse("QueueSize:abc,MinBitrate:1000,DropFrame:maybe");
  EXPECT_FALSE(config.queue_size_ms.has_value());
  EXPECT_EQ(config.min_bitrate_bps, 1000);
  EXPECT_FALSE(config.drop_frame_only);
}

}  // namespace
}  // namespace webrtc
