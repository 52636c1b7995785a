/*
 * Drives the congestion controller through its public handlers and checks what comes back: target
 * rate, pacer rate, probe clusters, congestion window and logged warnings. The clock is simulated
 * and stands still; time passes only in the stamps of the hand-built feedback reports. Tests run
 * one process interval first, because that applies the starting rate, and then feed the event
 * under test. The probe test goes without the fixture, since it needs an event log to count probe
 * results.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "googcc/native/src/api/environment/environment_factory.h"
#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

struct ControllerFixture {
  // The limits of 30 kbps to 20 Mbps lie around the starting rates used with this fixture, so no
  // start is clamped. An empty pacing_factor leaves the controller's own defaults in force.
  explicit ControllerFixture(DataRate start, const std::string& trials = "",
                             std::optional<double> pacing_factor = std::nullopt)
      : env(CreateEnvironment(*FieldTrials::Create(trials), &clock)) {
    NetworkControllerConfig config(env);
    config.constraints.at_time = clock.CurrentTime();
    config.constraints.starting_rate = start;
    config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
    config.constraints.max_data_rate = DataRate::KilobitsPerSec(20'000);
    config.stream_based_config.pacing_factor = pacing_factor;
    controller = std::make_unique<GoogCcNetworkController>(config, GoogCcConfig());
  }

  NetworkControlUpdate Process() { return controller->OnProcessInterval({.at_time = clock.CurrentTime()}); }

  // A report of `count` packets sent 10 ms apart from `first_send_ms`, all
  // arriving 40 ms later, reported 50 ms after the last send.
  TransportPacketsFeedback Report(int64_t first_send_ms, int64_t count, bool lost = false) const {
    // Report(100'000, 3) has sends at 100,000, 100,010 and 100,020 ms and feedback at 100,070 ms,
    // so the round trips are 70, 60 and 50 ms. A single packet gives exactly 50 ms.
    TransportPacketsFeedback report;
    for (int64_t i = 0; i < count; ++i) {
      PacketResult packet;
      packet.sent_packet.send_time = Timestamp::Millis(first_send_ms + 10 * i);
      packet.sent_packet.size = DataSize::Bytes(1200);
      packet.sent_packet.sequence_number = first_send_ms + i;
      if (!lost) packet.receive_time = packet.sent_packet.send_time + TimeDelta::Millis(40);
      report.packet_feedbacks.push_back(packet);
    }
    report.feedback_time = Timestamp::Millis(first_send_ms + 10 * (count - 1) + 50);
    return report;
  }

  // The order matters: env is built from the address of clock, and controller from env, so each
  // must be declared before its user and outlive it.
  SimulatedClock clock{Timestamp::Seconds(100)};
  Environment env;
  std::unique_ptr<GoogCcNetworkController> controller;
};

TEST(GoogCcNetworkControllerTest, PacingFactorIsGenerousUntilFeedbackArrives) {
  ControllerFixture f(DataRate::BitsPerSec(1'000'000));
  const NetworkControlUpdate first = f.Process();
  ASSERT_TRUE(first.target_rate);
  EXPECT_EQ(first.target_rate->target_rate, DataRate::BitsPerSec(1'000'000));
  ASSERT_TRUE(first.pacer_config);
  // No feedback has come yet, so the factor is 2.5: 1,000,000 x 2.5.
  EXPECT_EQ(first.pacer_config->data_rate(), DataRate::BitsPerSec(2'500'000));
  EXPECT_EQ(first.pacer_config->time_window, TimeDelta::Millis(40));
  // A report of lost packets only is feedback all the same; it moves no estimate.
  f.controller->OnTransportPacketsFeedback(f.Report(100'000, 3, /*lost=*/true));
  EXPECT_TRUE(f.controller->feedback_seen());
  const NetworkControlUpdate state = f.controller->GetNetworkState(f.clock.CurrentTime());
  EXPECT_EQ(state.target_rate->target_rate, DataRate::BitsPerSec(1'000'000));
  // The target has not moved, so the drop from 2,500,000 comes from the factor alone: 1,000,000 x
  // 1.1.
  EXPECT_EQ(state.pacer_config->data_rate(), DataRate::BitsPerSec(1'100'000));
}

TEST(GoogCcNetworkControllerTest, AStreamPacingFactorReplacesBoth) {
  ControllerFixture f(DataRate::BitsPerSec(1'000'000), "", 1.0);
  EXPECT_EQ(f.Process().pacer_config->data_rate(), DataRate::BitsPerSec(1'000'000));
  NetworkControlUpdate raised = f.controller->OnStreamsConfig(
      {.at_time = f.clock.CurrentTime(), .min_total_allocated_bitrate = DataRate::BitsPerSec(1'500'000)});
  ASSERT_TRUE(raised.pacer_config);
  // The allocated minimum of 1.5 Mbps exceeds the 1 Mbps target and takes its place before the
  // factor of 1.0 is applied.
  EXPECT_EQ(raised.pacer_config->data_rate(), DataRate::BitsPerSec(1'500'000));
  // Nothing changed: no pacer config.
  EXPECT_FALSE(f.controller
                   ->OnStreamsConfig({.at_time = f.clock.CurrentTime(),
                                      .min_total_allocated_bitrate = DataRate::BitsPerSec(1'500'000)})
                   .pacer_config);
}

TEST(GoogCcNetworkControllerTest, AnUnchangedEstimateIsNotEmittedAgain) {
  ControllerFixture f(DataRate::BitsPerSec(1'000'000));
  f.Process();
  const TargetRateConstraints lower{.at_time = f.clock.CurrentTime(),
                                    .min_data_rate = DataRate::KilobitsPerSec(30),
                                    .max_data_rate = DataRate::KilobitsPerSec(20'000),
                                    .starting_rate = DataRate::KilobitsPerSec(800)};
  const NetworkControlUpdate first = f.controller->OnTargetRateConstraints(lower);
  ASSERT_TRUE(first.target_rate);
  EXPECT_EQ(first.target_rate->target_rate, DataRate::KilobitsPerSec(800));
  // The second call leaves the target at 800 kbps, and an equal value is held back.
  EXPECT_FALSE(f.controller->OnTargetRateConstraints(lower).target_rate);
}

TEST(GoogCcNetworkControllerTest, ConstraintsBelowTheFloorAreRaisedWithAWarning) {
  ControllerFixture f(DataRate::BitsPerSec(1'000'000));
  f.Process();
  ScopedLogCapture log;
  f.controller->OnTargetRateConstraints({.at_time = f.clock.CurrentTime(),
                                         .min_data_rate = DataRate::BitsPerSec(1'000),
                                         .max_data_rate = DataRate::BitsPerSec(4'000),
                                         .starting_rate = DataRate::BitsPerSec(2'000)});
  EXPECT_EQ(f.controller->min_data_rate(), DataRate::BitsPerSec(5'000));
  EXPECT_EQ(f.controller->max_data_rate(), DataRate::BitsPerSec(5'000));
  EXPECT_EQ(f.controller->starting_rate(), DataRate::BitsPerSec(5'000));
  // The minimum is raised first: 4 and 2 kbps are both above the requested 1 kbps and fall short
  // only of the raised 5 kbps.
  EXPECT_EQ(log.Count("max bitrate 4 kbps smaller than min bitrate 5 kbps"), 1);
  EXPECT_EQ(log.Count("start bitrate 2 kbps smaller than min bitrate 5 kbps"), 1);
}

TEST(GoogCcNetworkControllerTest, StartupProbesAreHandedThrough) {
  ControllerFixture f(DataRate::KilobitsPerSec(300));
  f.Process();
  const NetworkControlUpdate available =
      f.controller->OnNetworkAvailability({.at_time = f.clock.CurrentTime(), .network_available = true});
  ASSERT_EQ(available.probe_cluster_configs.size(), 2u);
  // The clusters ask for three and six times the starting rate: 300 x 3 and 300 x 6 kbps.
  EXPECT_EQ(available.probe_cluster_configs[0].target_data_rate, DataRate::KilobitsPerSec(900));
  EXPECT_EQ(available.probe_cluster_configs[1].target_data_rate, DataRate::KilobitsPerSec(1800));
}

// With a start this low the product of rate and time stays under the floor, so the floor decides
// the window.
TEST(GoogCcNetworkControllerTest, CongestionWindowNeverGoesBelowThreeThousandBytes) {
  ControllerFixture f(DataRate::KilobitsPerSec(40));
  f.Process();
  // 40 kbps x (40 ms + 350 ms) would be 1,950 bytes.
  f.controller->OnTransportPacketsFeedback(f.Report(100'000, 1));
  ASSERT_TRUE(f.controller->current_data_window());
  EXPECT_EQ(*f.controller->current_data_window(), DataSize::Bytes(3'000));
  // A report of lost packets only leaves the round-trip list and the window alone.
  f.controller->OnTransportPacketsFeedback(f.Report(100'100, 2, /*lost=*/true));
  EXPECT_EQ(*f.controller->current_data_window(), DataSize::Bytes(3'000));
}

TEST(GoogCcNetworkControllerTest, TheWindowIsTheTargetOverTheRoundTripAndQueueAllowanceThenAveraged) {
  ControllerFixture f(DataRate::BitsPerSec(1'000'000));
  f.Process();
  // Read anew at each use, because feedback can move the target; the expected windows follow the
  // current rate rather than a fixed 1 Mbps.
  const auto target = [&] { return f.controller->GetNetworkState(f.clock.CurrentTime()).target_rate->target_rate; };
  // RTT 50 ms: about 1 Mbps x (50 + 350) ms = 50,000 bytes.
  f.controller->OnTransportPacketsFeedback(f.Report(100'000, 1));
  const DataSize first = *f.controller->current_data_window();
  EXPECT_EQ(first, target() * TimeDelta::Millis(400));
  // RTT 90 ms next, but the smallest of the recent maxima (50 ms) counts;
  // the new window is averaged with the previous one.
  TransportPacketsFeedback slower = f.Report(100'200, 1);
  // Only the feedback is later, which makes the round trip 90 ms and leaves the arrival delay at
  // 40 ms.
  slower.feedback_time += TimeDelta::Millis(40);
  f.controller->OnTransportPacketsFeedback(slower);
  // With a target still at 1 Mbps this is (50,000 + 50,000) / 2 bytes. Had the 90 ms been used,
  // the new window would be 55,000 bytes and the average 52,500.
  EXPECT_EQ(*f.controller->current_data_window(), (target() * TimeDelta::Millis(400) + first) / 2);
}

// Event log that keeps nothing but a tally per event type, which lets a test count probe results
// from outside the controller.
class CountingEventLog final : public RtcEventLog {
 public:
  bool StartLogging(std::unique_ptr<RtcEventLogOutput> /*output*/, int64_t /*period_ms*/) override { return true; }
  void StopLogging() override {}
  void Log(std::unique_ptr<RtcEvent> event) override { ++counts[event->GetType()]; }
  std::map<RtcEvent::Type, int> counts;
};

// Probe results measured from a report of five probe packets and again from
// a report that repeats them.
std::pair<int, int> ProbeResultsFromARepeatedReport(const std::string& trials) {
  SimulatedClock clock(Timestamp::Seconds(100));
  // Declared ahead of env and the controller, which reach it by pointer and so must be gone before
  // it.
  CountingEventLog log;
  const Environment env = CreateEnvironment(*FieldTrials::Create(trials), &clock, &log);
  NetworkControllerConfig config(env);
  config.constraints = {.at_time = clock.CurrentTime(), .starting_rate = DataRate::KilobitsPerSec(300)};
  GoogCcNetworkController controller(config, GoogCcConfig());
  controller.OnProcessInterval({.at_time = clock.CurrentTime()});
  controller.OnNetworkAvailability({.at_time = clock.CurrentTime(), .network_available = true});
  TransportPacketsFeedback report;
  // Five packets of 1,200 bytes make 6,000 bytes, which meets the cluster's minimum of 5 probes
  // and 1,000 bytes.
  for (int64_t i = 0; i < 5; ++i) {
    SentPacket sent{.send_time = Timestamp::Millis(100'000 + i),
                    .size = DataSize::Bytes(1200),
                    .pacing_info = {.send_bitrate = DataRate::KilobitsPerSec(900),
                                    .probe_cluster_id = 1,
                                    .probe_cluster_min_probes = 5,
                                    .probe_cluster_min_bytes = 1000},
                    .sequence_number = i};
    controller.OnSentPacket(sent);
    PacketResult result;
    result.sent_packet = sent;
    result.receive_time = sent.send_time + TimeDelta::Millis(20);
    report.packet_feedbacks.push_back(result);
  }
  report.feedback_time = Timestamp::Millis(100'040);
  controller.OnTransportPacketsFeedback(report);
  const int first = log.counts[RtcEvent::Type::ProbeResultSuccess];
  // Only the feedback time changes, so the second report repeats the very same packets and arrival
  // times.
  report.feedback_time = Timestamp::Millis(100'090);
  controller.OnTransportPacketsFeedback(report);
  // The tally runs on across both reports, so the first count is taken off.
  return {first, log.counts[RtcEvent::Type::ProbeResultSuccess] - first};
}

TEST(GoogCcNetworkControllerTest, WithTheScreenSwitchAProbePacketIsMeasuredOnce) {
  const auto [plain_first, plain_repeat] = ProbeResultsFromARepeatedReport("");
  // Rules out that the comparison of first counts below holds merely as 0 equal to 0.
  EXPECT_GT(plain_first, 0);
  EXPECT_GT(plain_repeat, 0);  // without the switch the repeat is measured again
  const auto [screen_first, screen_repeat] =
      ProbeResultsFromARepeatedReport("WebRTC-Bwe-ScreenProbeResetsLossEstimate/Enabled/");
  EXPECT_EQ(screen_first, plain_first);
  EXPECT_EQ(screen_repeat, 0);
}

}  // namespace
}  // namespace webrtc
