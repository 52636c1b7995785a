/*
 * Covers both readers of trial strings, which treat bad input differently. FieldTrials refuses the
 * whole string, while the process-wide view keeps the pairs before the first malformed one. The
 * process-wide string is shared by the test process, so the test that sets it must also clear it.
 */
#include "googcc/native/src/api/field_trials.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/deprecated_global_field_trials.h"

namespace webrtc {
namespace {

// The trial string the controller is configured with under the screen policy.
constexpr char kScreenPolicyTrials[] =
    "WebRTC-Bwe-LossBasedBweV2/HoldDurationFactor:1,BwRampupUpperBoundInHoldFactor:1.5/"
    "WebRTC-Bwe-ScreenProbeResetsLossEstimate/Enabled/"
    "WebRTC-Bwe-ProbingConfiguration/"
    "initial_probe_duration:15,initial_min_probe_delta:2,probe_outside_alr_below_fraction_of_max:0.8/";

TEST(FieldTrialsTest, ScreenPolicyStringHoldsItsThreeTrials) {
  // The literal is joined from several pieces, so the exact length catches a lost or added
  // character that might still parse.
  ASSERT_EQ(std::string_view(kScreenPolicyTrials).size(), 259u);
  auto trials = FieldTrials::Create(kScreenPolicyTrials);
  ASSERT_TRUE(trials.has_value()) << trials.error();
  const FieldTrialsView& view = **trials;
  EXPECT_EQ(view.Lookup("WebRTC-Bwe-LossBasedBweV2"), "HoldDurationFactor:1,BwRampupUpperBoundInHoldFactor:1.5");
  EXPECT_EQ(view.Lookup("WebRTC-Bwe-ScreenProbeResetsLossEstimate"), "Enabled");
  EXPECT_TRUE(view.IsEnabled("WebRTC-Bwe-ScreenProbeResetsLossEstimate"));
  EXPECT_EQ(view.Lookup("WebRTC-Bwe-ProbingConfiguration"),
            "initial_probe_duration:15,initial_min_probe_delta:2,probe_outside_alr_below_fraction_of_max:0.8");
  // A trial that is not set reads as empty text, the same as no switch at all, and so is not
  // enabled.
  EXPECT_EQ(view.Lookup("WebRTC-CongestionWindow"), "");
  EXPECT_FALSE(view.IsEnabled("WebRTC-CongestionWindow"));
  EXPECT_FALSE(view.IsTest());

  // The copy is made through the base view, and must still hold the parsed values.
  auto copy = view.CreateCopy();
  EXPECT_EQ(copy->Lookup("WebRTC-Bwe-ScreenProbeResetsLossEstimate"), "Enabled");
}

TEST(FieldTrialsTest, WellFormedAndMalformedStrings) {
  struct Case {
    const char* trials;
    bool well_formed;
  };
  // Each malformed string breaks one rule of the format; the empty string is valid and holds no
  // trials.
  const Case cases[] = {
      {"", true},          {"A/1/", true}, {"A/1/B/2/", true}, {"A/1/A/1/", true},  // the same pair again
      {"A/1/A/2/", false},                                                          // one name, two values
      {"A/1", false},                                                               // value without its closing "/"
      {"A//", false},                                                               // empty value
      {"/1/", false},                                                               // empty name
      {"A/", false},                                                                // no value at all
      {"A", false},
  };
  for (const Case& c : cases) {
    auto trials = FieldTrials::Create(c.trials);
    EXPECT_EQ(trials.has_value(), c.well_formed) << "\"" << c.trials << "\"";
    // A refusal must come with some text, but its wording is left open.
    if (!trials) {
      EXPECT_FALSE(trials.error().empty());
    }
  }
}

TEST(FieldTrialsTest, NamesAndValuesAreExactBytes) {
  auto trials = FieldTrials::Create("Name/Enabled-0.5/Other/enabled/", /*is_test=*/true);
  ASSERT_TRUE(trials.has_value());
  EXPECT_EQ((*trials)->Lookup("name"), "");
  // The value is "Enabled-0.5": the switch looks only at the beginning, so the trailing number
  // does not matter.
  EXPECT_TRUE((*trials)->IsEnabled("Name"));
  EXPECT_FALSE((*trials)->IsEnabled("Other"));  // "Enabled" is case-sensitive
  EXPECT_TRUE((*trials)->IsTest());
  // The test flag must travel with the copy as well as the values.
  EXPECT_TRUE((*trials)->CreateCopy()->IsTest());
}

TEST(DeprecatedGlobalFieldTrialsTest, ScansTheProcessStringAndStopsAtMalformedPair) {
  DeprecatedGlobalFieldTrials view;
  // Relies on no string having been set earlier in this process.
  EXPECT_EQ(view.Lookup("A"), "");
  // Static storage, because SetTrialString keeps only the pointer. After the B pair the rest is
  // "/C/3/", whose slash at position 0 ends the scan before C is reached.
  static const char kTrials[] = "A/1/B/2//C/3/";
  DeprecatedGlobalFieldTrials::SetTrialString(kTrials);
  EXPECT_EQ(view.Lookup("A"), "1");
  EXPECT_EQ(view.Lookup("B"), "2");
  EXPECT_EQ(view.Lookup("C"), "");  // behind the malformed pair with an empty name
  // The copy carries no text of its own; it finds the value because it reads the same process-wide
  // string.
  EXPECT_EQ(view.CreateCopy()->Lookup("A"), "1");
  // Clears the shared pointer so that later tests in this process start without a string.
  DeprecatedGlobalFieldTrials::SetTrialString(nullptr);
  EXPECT_EQ(view.Lookup("A"), "");
}

}  // namespace
}  // namespace webrtc
