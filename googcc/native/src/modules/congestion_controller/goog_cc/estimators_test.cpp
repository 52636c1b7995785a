// The estimators the network controller builds: the windowed throughput
// filter and the estimator factory, the ALR detector, congestion-window
// pushback and the delay-based estimator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "googcc/native/src/api/environment/environment_factory.h"
#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/alr_detector.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/bitrate_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/congestion_window_pushback_controller.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/delay_based_bwe.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// The result of Create is dereferenced unchecked, so the text has to be a valid trial string: key
// and value pairs, each part closed by a slash.
std::unique_ptr<FieldTrials> Trials(const std::string& text) { return *FieldTrials::Create(text); }

// Follows the filter through one window of each length, then through the variance boost.
TEST(BitrateEstimatorTest, FirstEstimateFromTheInitialWindowThenBlendsBySampleUncertainty) {
  auto trials = Trials("");
  BitrateEstimator estimator(*trials);
  // 1,000 bytes every 10 ms: the 500 ms initial window closes at t = 500.
  for (int t = 0; t < 500; t += 10) estimator.Update(Timestamp::Millis(t), DataSize::Bytes(1000), false);
  // At t = 490 only 490 ms have passed, so the window is still open.
  EXPECT_FALSE(estimator.bitrate().has_value());
  estimator.Update(Timestamp::Millis(500), DataSize::Bytes(1000), false);
  // The window holds the 50 packets from t = 0 to 490: 50,000 bytes over 500 ms. The packet at 500
  // closes it and is counted in the next.
  EXPECT_EQ(estimator.bitrate(), DataRate::KilobitsPerSec(800));
  // Then 150 ms windows: 1,000 + 14 x 500 bytes -> a 426.7 kbps sample,
  // uncertainty 10 x 373.3 / 800, blended with a prior variance of 50 + 5.
  for (int t = 510; t < 650; t += 10) estimator.Update(Timestamp::Millis(t), DataSize::Bytes(500), false);
  // Closes the 150 ms window; its own 500 bytes are left out of the sample.
  estimator.Update(Timestamp::Millis(650), DataSize::Bytes(500), false);
  EXPECT_NEAR(estimator.estimate_kbps(), 532.56, 0.05);
  // The sample variance is 4.67 squared, about 21.8, and 21.8 x 55 / 76.8 gives 15.60.
  EXPECT_NEAR(estimator.variance(), 15.60, 0.01);
  estimator.ExpectFastRateChange();
  EXPECT_NEAR(estimator.variance(), 215.60, 0.01);
}

// The trial value of 100 is below the minimum, so this also exercises the clamp: without it, the
// packet at 100 ms would already close a window.
TEST(BitrateEstimatorTest, AGapLongerThanTheWindowDropsWhatWasSummed) {
  auto trials = Trials("WebRTC-BweThroughputWindowConfig/initial_window_ms:100/");  // clamped to 150
  BitrateEstimator estimator(*trials);
  estimator.Update(Timestamp::Millis(0), DataSize::Bytes(10'000), false);
  // One packet spans no time, so there is no rate to give even though bytes are stored.
  EXPECT_EQ(estimator.PeekRate(), std::nullopt);
  estimator.Update(Timestamp::Millis(100), DataSize::Bytes(1000), false);
  EXPECT_EQ(estimator.PeekRate(), DataRate::BitsPerSec(880'000));  // 11,000 bytes over 100 ms
  // 220 ms later: more than a window, so the 11,000 bytes are stale and the
  // window length restarts at 320 mod 150 = 20 ms.
  estimator.Update(Timestamp::Millis(320), DataSize::Bytes(1000), false);
  // The 320 ms reached would be enough to close a window, but the remainder of 20 is not, so no
  // estimate comes from the gap.
  EXPECT_FALSE(estimator.bitrate().has_value());
  EXPECT_EQ(estimator.PeekRate(), DataRate::BitsPerSec(400'000));  // 1,000 bytes over 20 ms
}

// The interface doesn't reveal which estimator was built, so a dynamic cast checks the concrete
// type. The trials are temporaries that die with each statement, and the estimators are not fed
// afterwards.
TEST(AcknowledgedBitrateEstimatorTest, FactoryFollowsTheRobustSettings) {
  auto robust = AcknowledgedBitrateEstimatorInterface::Create(*Trials(""));
  EXPECT_NE(dynamic_cast<RobustThroughputEstimator*>(robust.get()), nullptr);
  auto plain = AcknowledgedBitrateEstimatorInterface::Create(
      *Trials("WebRTC-Bwe-RobustThroughputEstimatorSettings/enabled:false/"));
  EXPECT_NE(dynamic_cast<AcknowledgedBitrateEstimator*>(plain.get()), nullptr);
}

// Each packet carries 600 bytes of its own and 400 of earlier unacknowledged data. Counting just
// the 600 would give 480 kbps instead of 800.
TEST(AcknowledgedBitrateEstimatorTest, CountsThePriorUnackedData) {
  auto trials = Trials("");
  AcknowledgedBitrateEstimator estimator(*trials);
  std::vector<PacketResult> packets;
  // The bound is inclusive: the 51st packet, received 500 ms after the first, closes the initial
  // window over the 50 before it.
  for (int t = 0; t <= 500; t += 10) {
    PacketResult packet;
    packet.sent_packet.send_time = Timestamp::Millis(t);
    packet.sent_packet.size = DataSize::Bytes(600);
    packet.sent_packet.prior_unacked_data = DataSize::Bytes(400);
    // A constant 20 ms delay shifts all the arrivals alike, so the window length doesn't depend on
    // it.
    packet.receive_time = Timestamp::Millis(t + 20);
    packets.push_back(packet);
  }
  estimator.IncomingPacketFeedbackVector(packets);
  EXPECT_EQ(estimator.bitrate(), DataRate::KilobitsPerSec(800));  // 1,000 bytes per packet
}

// Member order matters: env is given the address of clock, and detector is built from env, so each
// must be declared after what it uses.
struct AlrFixture {
  explicit AlrFixture(const std::string& trials) : env(CreateEnvironment(Trials(trials), &clock)), detector(env) {}
  SimulatedClock clock{Timestamp::Seconds(10)};
  Environment env;
  AlrDetector detector;
};

// With an empty trial string the ratios are not the struct's own 0.65, 0.80 and 0.50, which shows
// that experiment settings are in force by default.
TEST(AlrDetectorTest, ScreenShareDefaultsApplyUnlessParametersOverrideThem) {
  const AlrFixture defaults("");
  EXPECT_DOUBLE_EQ(defaults.detector.config().bandwidth_usage_ratio, 0.80);
  EXPECT_DOUBLE_EQ(defaults.detector.config().start_budget_level_ratio, 0.40);
  EXPECT_DOUBLE_EQ(defaults.detector.config().stop_budget_level_ratio, -0.60);
  const AlrFixture overridden("WebRTC-AlrDetectorParameters/bw_usage:0.5,start:0.3/");
  EXPECT_DOUBLE_EQ(overridden.detector.config().bandwidth_usage_ratio, 0.5);
  EXPECT_DOUBLE_EQ(overridden.detector.config().start_budget_level_ratio, 0.3);
  // The stop key is absent from the string, so the experiment's value remains while the other two
  // are replaced.
  EXPECT_DOUBLE_EQ(overridden.detector.config().stop_budget_level_ratio, -0.60);
}

TEST(AlrDetectorTest, StartsWhenTheBudgetStaysUnspentAndEndsWhenSendingCatchesUp) {
  AlrFixture f("");
  // The maximum equals 500 ms at the fill rate: 800 kbps is 100 bytes per ms, or 50,000 bytes.
  f.detector.SetEstimatedBitrate(DataRate::KilobitsPerSec(1000));  // budget filled at 800 kbps: 50,000 bytes max
  Timestamp t = Timestamp::Seconds(1);
  // This call just sets the first send time; its 1,000 bytes are never charged.
  f.detector.OnBytesSent(1000, t);
  // 1,000 bytes per 10 ms is 800 kbps: the budget stays empty.
  for (int i = 0; i < 50; ++i) f.detector.OnBytesSent(1000, t += TimeDelta::Millis(10));
  EXPECT_FALSE(f.detector.GetApplicationLimitedRegionStartTime());
  // 100 bytes per 10 ms: 900 bytes a step build up; above 40 % (20,000 bytes) ALR starts.
  int steps = 0;
  // The step limit ends the loop if the state never changes, so a failure shows up in the checks
  // below instead of as a hang.
  while (!f.detector.GetApplicationLimitedRegionStartTime() && steps < 100) {
    f.detector.OnBytesSent(100, t += TimeDelta::Millis(10));
    ++steps;
  }
  // One step earlier the budget holds 22 x 900 = 19,800 bytes, still under the threshold.
  EXPECT_EQ(steps, 23);  // 23 x 900 = 20,700 > 20,000
  // The simulated clock stands at 10 s throughout while send times start at 1 s, so this shows
  // that the start is taken from the clock.
  EXPECT_EQ(f.detector.GetApplicationLimitedRegionStartTime(), f.clock.CurrentTime());
  // Sending far above the rate drains it below -60 % and ALR ends.
  while (f.detector.GetApplicationLimitedRegionStartTime() && steps < 1000) {
    // Each step spends 10,000 bytes and earns 1,000, a net 9,000. From 20,700 it takes six steps
    // to pass -30,000, ending at -33,300.
    f.detector.OnBytesSent(10'000, t += TimeDelta::Millis(10));
    ++steps;
  }
  EXPECT_FALSE(f.detector.GetApplicationLimitedRegionStartTime());
  // The ratio must be strictly below the stop level; reaching 0 or a mildly negative value isn't
  // enough to end the region.
  EXPECT_LT(f.detector.budget().budget_ratio(), -0.6);
}

// Walks through the fill-ratio bands and their exact borders, then checks the floor on the result.
TEST(CongestionWindowPushbackTest, FillRatioStepsTheEncodingRatio) {
  auto trials = Trials("");
  CongestionWindowPushbackController pushback(*trials);
  // Without a window (the default trial sets none) nothing is pushed back.
  EXPECT_EQ(pushback.UpdateTargetBitrate(1'000'000), 1'000'000u);
  pushback.SetDataWindow(DataSize::Bytes(10'000));
  struct Step {
    int64_t outstanding;
    double ratio;
  };
  // The ratio carries over from row to row, so the order of the rows matters and each expected
  // value is the product of the steps so far.
  const Step steps[] = {
      {16'000, 0.9},         // fill 1.6 > 1.5
      {15'000, 0.9 * 0.95},  // fill exactly 1.5: the milder cut
      {11'000, 0.9 * 0.95 * 0.95},
      {1'000, 0.9 * 0.95 * 0.95 * 1.05},  // fill exactly 0.1: recovers by 5 %
      {5'000, 0.9 * 0.95 * 0.95 * 1.05 * 1.05},
      {999, 1.0},    // below 0.1: back to full rate at once
      {5'000, 1.0},  // and never above 1
  };
  for (const Step& step : steps) {
    pushback.UpdateOutstandingData(step.outstanding);
    const uint32_t result = pushback.UpdateTargetBitrate(1'000'000);
    EXPECT_NEAR(pushback.encoding_rate_ratio(), step.ratio, 1e-12) << step.outstanding;
    // The cast drops the fraction, as the controller's own conversion does.
    EXPECT_EQ(result, static_cast<uint32_t>(step.ratio * 1'000'000)) << step.outstanding;
  }
  // The floor (30 kbps by default) holds, unless the target is lower still.
  for (int i = 0; i < 60; ++i) {
    // A fill of 2.0 cuts by 10 % per call. After 60 calls the ratio is about 0.0018, which would
    // turn 100,000 bps into roughly 180.
    pushback.UpdateOutstandingData(20'000);
    pushback.UpdateTargetBitrate(100'000);
  }
  EXPECT_EQ(pushback.UpdateTargetBitrate(100'000), 30'000u);
  // Here the target is under the floor, so the smaller of the two, the target itself, is returned.
  EXPECT_EQ(pushback.UpdateTargetBitrate(20'000), 20'000u);
}

// Both controllers get the same inputs and differ in the trial alone.
TEST(CongestionWindowPushbackTest, PacingQueueCountsOnlyWhenAsked) {
  auto plain_trials = Trials("");
  auto pacing_trials = Trials("WebRTC-AddPacingToCongestionWindowPushback/Enabled/");
  CongestionWindowPushbackController plain(*plain_trials);
  CongestionWindowPushbackController with_pacing(*pacing_trials);
  for (auto* pushback : {&plain, &with_pacing}) {
    pushback->SetDataWindow(DataSize::Bytes(10'000));
    pushback->UpdateOutstandingData(5'000);
    pushback->UpdatePacingQueue(20'000);
    pushback->UpdateTargetBitrate(1'000'000);
  }
  // A fill of 0.5 would raise the ratio to 1.05, but it is capped at 1.
  EXPECT_DOUBLE_EQ(plain.encoding_rate_ratio(), 1.0);
  // The queue raises the total to 25,000 bytes, a fill of 2.5, which brings the stronger cut.
  EXPECT_DOUBLE_EQ(with_pacing.encoding_rate_ratio(), 0.9);
}

// Builds a packet of fixed size, so the tests vary only the send and receive times and the audio
// flag.
PacketResult Received(int64_t send_ms, int64_t receive_ms, bool audio = false) {
  PacketResult packet;
  packet.sent_packet.send_time = Timestamp::Millis(send_ms);
  packet.sent_packet.size = DataSize::Bytes(1200);
  packet.sent_packet.audio = audio;
  packet.receive_time = Timestamp::Millis(receive_ms);
  return packet;
}

// The report time is separate from the packets' receive times, and it is the one the stream
// timeout is measured on.
TransportPacketsFeedback Report(Timestamp at, std::vector<PacketResult> packets) {
  TransportPacketsFeedback report;
  report.feedback_time = at;
  report.packet_feedbacks = std::move(packets);
  return report;
}

// The estimator holds raw pointers to trials and log, so both are declared before it: they are
// built first and destroyed last. No network state predictor is supplied.
struct DelayFixture {
  explicit DelayFixture(const std::string& text = "") : trials(Trials(text)), bwe(trials.get(), &log, nullptr) {
    bwe.SetStartBitrate(DataRate::KilobitsPerSec(500));
  }
  std::unique_ptr<FieldTrials> trials;
  RtcEventLogNull log;
  DelayBasedBwe bwe;
};

// The first report builds the detectors, so that any later rebuild would show up in the generation
// count.
TEST(DelayBasedBweTest, ReportWithoutReceivedPacketsIsEmptyAndLeavesTheDetectorsAlone) {
  DelayFixture f;
  f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(100), {Received(0, 30)}), std::nullopt, std::nullopt,
                                     std::nullopt, false);
  const uint64_t generation = f.bwe.detector_generation();
  // Capturing starts after the first report, so the count below covers the second one alone.
  ScopedLogCapture log;
  PacketResult lost = Received(10, 0);
  // An infinite receive time marks a packet that never arrived, which leaves the sorted list
  // empty.
  lost.receive_time = Timestamp::PlusInfinity();
  const DelayBasedBwe::Result result = f.bwe.IncomingPacketFeedbackVector(
      Report(Timestamp::Seconds(10), {lost}), std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.target_bitrate, DataRate::Zero());
  EXPECT_EQ(log.Count("Very late feedback received."), 1);
  // Even 10 s later: no packet was fed, so nothing was reset.
  EXPECT_EQ(f.bwe.detector_generation(), generation);
}

// Pins the border of the timeout, which is a strict comparison: exactly 2 s keeps the detectors,
// and one microsecond more rebuilds them.
TEST(DelayBasedBweTest, AFeedbackGapBeyondTwoSecondsResetsTheDetectors) {
  struct Case {
    int64_t gap_us;
    bool resets;
  };
  for (const Case c : {Case{2'000'000, false}, Case{2'000'001, true}}) {
    DelayFixture f;
    const Timestamp first = Timestamp::Millis(100);
    f.bwe.IncomingPacketFeedbackVector(Report(first, {Received(0, 30)}), std::nullopt, std::nullopt, std::nullopt,
                                       false);
    const uint64_t generation = f.bwe.detector_generation();
    EXPECT_EQ(generation, 1u);  // the first packet builds them
    // The gap lies between the report times; the packets themselves are received just 50 ms apart
    // and play no part in the reset.
    f.bwe.IncomingPacketFeedbackVector(Report(first + TimeDelta::Micros(c.gap_us), {Received(50, 80)}), std::nullopt,
                                       std::nullopt, std::nullopt, false);
    EXPECT_EQ(f.bwe.detector_generation(), generation + (c.resets ? 1 : 0)) << c.gap_us;
  }
}

// The probe first gives a known estimate of 900 kbps, so that the later halving has an exact
// expected value.
TEST(DelayBasedBweTest, AProbeResultSetsTheEstimateAndOveruseWithoutThroughputHalvesIt) {
  DelayFixture f;
  DelayBasedBwe::Result probe =
      f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(100), {Received(0, 30), Received(10, 40)}),
                                         std::nullopt, DataRate::KilobitsPerSec(900), std::nullopt, false);
  EXPECT_TRUE(probe.updated);
  EXPECT_TRUE(probe.probe);
  EXPECT_EQ(probe.target_bitrate, DataRate::KilobitsPerSec(900));
  // The probe's rate is also stored as the last estimate, not just returned.
  EXPECT_EQ(f.bwe.last_estimate(), DataRate::KilobitsPerSec(900));

  // Delays that grow by 10 ms per 5 ms group: the detector overuses.
  int64_t send = 20;
  Timestamp at = Timestamp::Millis(200);
  DelayBasedBwe::Result result;
  // Stops at the first overuse, so result belongs to the report that caused it; a further report
  // could change what is checked. The cap of 60 ends the loop if overuse never comes.
  for (int i = 0; i < 60 && f.bwe.active_detector_state() != BandwidthUsage::kBwOverusing; ++i) {
    std::vector<PacketResult> packets;
    // Sends are 6 ms apart, more than the 5 ms group length, so each packet starts its own group.
    // Arrivals are 18 ms apart, adding 12 ms of delay per packet.
    for (int k = 0; k < 4; ++k, send += 6) packets.push_back(Received(send, 30 + send * 3));
    // Advances by the 24 ms that four sends take, far under the timeout, so the trend builds up
    // without a reset.
    at += TimeDelta::Millis(24);
    result = f.bwe.IncomingPacketFeedbackVector(Report(at, packets), std::nullopt, std::nullopt, std::nullopt, false);
  }
  ASSERT_EQ(f.bwe.active_detector_state(), BandwidthUsage::kBwOverusing);
  EXPECT_TRUE(result.updated);
  EXPECT_FALSE(result.probe);
  // Half of the probe's 900: no throughput was ever passed in, so the halving branch is the one
  // that runs.
  EXPECT_EQ(result.target_bitrate, DataRate::KilobitsPerSec(450));
  EXPECT_EQ(result.delay_detector_state, BandwidthUsage::kBwOverusing);
}

// Checks that the count and the time limit are both needed, and that video takes over again at
// once.
TEST(DelayBasedBweTest, SeparateAudioGetsItsOwnDetectorAfterTheThresholds) {
  DelayFixture f("WebRTC-Bwe-SeparateAudioPackets/enabled:true,packet_threshold:3,time_threshold:100ms/");
  // This video packet, received at 20 ms, is the point the time limit is measured from.
  f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(50), {Received(0, 20)}), std::nullopt, std::nullopt,
                                     std::nullopt, false);
  std::vector<PacketResult> audio;
  // Arrivals run from 40 to 100 ms.
  for (int64_t i = 1; i <= 4; ++i) audio.push_back(Received(i * 20, 20 + i * 20, /*audio=*/true));
  // Four audio packets (> 3), but the last is only 80 ms after the video one.
  f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(120), audio), std::nullopt, std::nullopt, std::nullopt,
                                     false);
  EXPECT_FALSE(f.bwe.audio_detector_active());
  // The fifth audio packet arrives at 121 ms, 101 ms after the video one, so the time limit of 100
  // is now exceeded as well.
  f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(160), {Received(100, 121, true)}), std::nullopt,
                                     std::nullopt, std::nullopt, false);
  EXPECT_TRUE(f.bwe.audio_detector_active());
  // A single video packet resets the audio count and switches back, with no threshold to pass.
  f.bwe.IncomingPacketFeedbackVector(Report(Timestamp::Millis(200), {Received(120, 140)}), std::nullopt, std::nullopt,
                                     std::nullopt, false);
  EXPECT_FALSE(f.bwe.audio_detector_active());
}

}  // namespace
}  // namespace webrtc
