/*
 * Runs the ALR settings reader on unset, valid and malformed trials, and checks the log lines
 * along with the results. Each test builds its own trials from text, so none depends on
 * process-wide settings. The last test covers the check for both experiments being set at once.
 */
#include "googcc/native/src/rtc_base/experiments/alr_experiment.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// The text must be one that FieldTrials::Create accepts, because its result is dereferenced
// without a check.
std::unique_ptr<FieldTrials> Trials(std::string_view text) { return std::move(*FieldTrials::Create(text)); }

TEST(AlrExperimentSettingsTest, ScreenshareExperimentFallsBackToItsBuiltInDefault) {
  ScopedLogCapture log;
  // The temporary trials object lives until the end of this statement, which is long enough
  // because the settings hold plain numbers and no reference to it.
  const auto settings = AlrExperimentSettings::CreateFromFieldTrial(*Trials(""), "WebRTC-ProbingScreenshareBwe");
  ASSERT_TRUE(settings.has_value());
  EXPECT_FLOAT_EQ(settings->pacing_factor, 1.0f);
  EXPECT_EQ(settings->max_pacer_queue_length, 2875);
  EXPECT_EQ(settings->alr_bandwidth_usage_percent, 80);
  EXPECT_EQ(settings->alr_start_budget_level_percent, 40);
  EXPECT_EQ(settings->alr_end_budget_level_percent, -60);
  EXPECT_EQ(settings->group_id, 3);
  EXPECT_EQ(log.Count("Using ALR experiment settings: pacing factor: 1, max pacer queue length: 2875, ALR bandwidth "
                      "usage percent: 80, ALR start budget level percent: 40, ALR end budget level percent: -60, ALR "
                      "experiment group ID: 3"),
            1);
}

TEST(AlrExperimentSettingsTest, OtherExperimentsAreAbsentWhenUnset) {
  ScopedLogCapture log;
  EXPECT_FALSE(AlrExperimentSettings::CreateFromFieldTrial(*Trials(""), "WebRTC-StrictPacingAndProbing"));
  // An unset experiment without a default returns before the scan, so neither the success nor the
  // failure message is written.
  EXPECT_TRUE(log.entries().empty());
}

TEST(AlrExperimentSettingsTest, ValuesAndDogfoodSuffix) {
  ScopedLogCapture log;
  // Names and values alternate, each closed by "/", so the commas stay inside a value. The second
  // value lacks the group number.
  const auto trials = Trials(
      "WebRTC-StrictPacingAndProbing/1.5,1000,70,30,-20,1_Dogfood/"
      "WebRTC-ProbingScreenshareBwe/1.0,2875,80,40,-60/");
  const auto strict = AlrExperimentSettings::CreateFromFieldTrial(*trials, "WebRTC-StrictPacingAndProbing");
  ASSERT_TRUE(strict.has_value());
  EXPECT_FLOAT_EQ(strict->pacing_factor, 1.5f);
  EXPECT_EQ(strict->max_pacer_queue_length, 1000);
  EXPECT_EQ(strict->group_id, 1);

  // Five numbers are not settings.
  EXPECT_FALSE(AlrExperimentSettings::CreateFromFieldTrial(*trials, "WebRTC-ProbingScreenshareBwe"));
  EXPECT_EQ(log.Count("Failed to parse ALR experiment: WebRTC-ProbingScreenshareBwe"), 1);
}

TEST(AlrExperimentSettingsTest, MaxOneFieldTrialEnabled) {
  EXPECT_TRUE(AlrExperimentSettings::MaxOneFieldTrialEnabled(*Trials("")));
  EXPECT_TRUE(AlrExperimentSettings::MaxOneFieldTrialEnabled(*Trials("WebRTC-StrictPacingAndProbing/x/")));
  EXPECT_TRUE(AlrExperimentSettings::MaxOneFieldTrialEnabled(*Trials("WebRTC-ProbingScreenshareBwe/x/")));
  // The values "x" and "y" are not valid settings, yet both experiments count as set because their
  // text is not empty.
  EXPECT_FALSE(AlrExperimentSettings::MaxOneFieldTrialEnabled(
      *Trials("WebRTC-StrictPacingAndProbing/x/WebRTC-ProbingScreenshareBwe/y/")));
}

}  // namespace
}  // namespace webrtc
