/*
 * Drives the send-side bandwidth estimation directly, with hand-picked microsecond times in place
 * of a clock. One test replays a command file and compares the results after each command; the
 * others put an estimation into a known state and check probe adoption, event logging, field trial
 * parsing, the minimum bitrate warning and the reset on a route change. ProbeReady and
 * SendSideReport build the shared starting point: an estimation at 1 Mbps whose loss-based
 * estimator has been fed regular feedback reports. Later calls in those tests use times after the
 * last report, so time keeps moving forward.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// The result of Create is dereferenced without a check, so the text must be a field trial string
// that it accepts.
std::unique_ptr<FieldTrials> SendSideTrials(std::string_view text) { return std::move(*FieldTrials::Create(text)); }

Timestamp SendAt(int64_t us) { return Timestamp::Micros(us); }
DataRate SendBps(int64_t bps) { return DataRate::BitsPerSec(bps); }

// Scripted inputs compared command by command with an independent model of
// the estimation (testdata/gen_send_side_cases.py). A case stops at its first
// mismatch: everything after it would differ too.
TEST(SendSideBandwidthEstimationTest, AgreesWithTheModelOnScriptedInputs) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/send_side_cases.txt");
  ASSERT_TRUE(in.good());
  const auto trials = SendSideTrials("");
  // Null until the first case line, which lets the assertion below reject a command that comes too
  // early. It is declared after trials because it holds a raw pointer to them and so has to be
  // destroyed first.
  std::unique_ptr<SendSideBandwidthEstimation> estimation;
  std::string name;
  bool failed = false;
  int cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string op;
    fields >> op;
    // Each case gets a fresh instance, so no state carries over, and a mismatch in one case does
    // not silence the next.
    if (op == "case") {
      fields >> name;
      estimation = std::make_unique<SendSideBandwidthEstimation>(trials.get(), nullptr);
      failed = false;
      ++cases;
      continue;
    }
    ASSERT_TRUE(estimation) << "command before the first case: " << line;
    if (failed) continue;
    // Arguments run up to the => token and the expected values follow it. A line such as "rtt 5 20
    // => 7 8 0" gives args {5, 20} and expects target rate 7, current target 8 and fraction loss
    // 0.
    std::vector<int64_t> args;
    std::string token;
    while (fields >> token && token != "=>") args.push_back(std::stoll(token));
    int64_t want_rate = 0;
    int64_t want_target = 0;
    int want_fraction = 0;
    fields >> want_rate >> want_target >> want_fraction;
    // Also catches a line without =>: the loop above then consumes every number as an argument and
    // nothing is left for the expected values.
    ASSERT_TRUE(fields) << "malformed line: " << line;
    // The argument order depends on the command: minmax and send start with a rate, while the
    // commands below them start with the time.
    if (op == "minmax") {
      estimation->SetMinMaxBitrate(SendBps(args[0]), SendBps(args[1]));
    } else if (op == "send") {
      estimation->SetSendBitrate(SendBps(args[0]), SendAt(args[1]));
    } else if (op == "recv") {
      estimation->UpdateReceiverEstimate(SendAt(args[0]), SendBps(args[1]));
    } else if (op == "delay") {
      estimation->UpdateDelayBasedEstimate(SendAt(args[0]), SendBps(args[1]));
    } else if (op == "lost") {
      estimation->UpdatePacketsLost(args[1], args[2], SendAt(args[0]));
    } else if (op == "rtt") {
      estimation->UpdateRtt(TimeDelta::Micros(args[1]), SendAt(args[0]));
    } else if (op == "prop") {
      estimation->UpdatePropagationRtt(SendAt(args[0]), TimeDelta::Micros(args[1]));
    } else if (op == "sent") {
      SentPacket packet;
      packet.send_time = SendAt(args[0]);
      estimation->OnSentPacket(packet);
    } else if (op == "tick") {
      estimation->UpdateEstimate(SendAt(args[0]));
    } else {
      FAIL() << "unknown command: " << line;
    }
    // Checked after every command, including plain setters, so a mismatch is reported at the
    // command that caused it.
    if (estimation->target_rate().bps() != want_rate || estimation->current_target().bps() != want_target ||
        estimation->fraction_loss() != want_fraction) {
      failed = true;
      // The int{} makes the stream print a number, which it would not do for a byte-sized type.
      ADD_FAILURE() << name << " (" << line << "): got " << estimation->target_rate().bps() << ' '
                    << estimation->current_target().bps() << ' ' << int{estimation->fraction_loss()};
    }
  }
  // Without this, a data file with no cases would pass unnoticed.
  EXPECT_GT(cases, 0) << "no cases read";
}

// Builds 30 packets of 1000 bytes sent 10 ms apart, which is 800 kbps, the acknowledged rate that
// ProbeReady sets. The sequence number is taken by reference so that numbering continues across
// reports.
std::vector<PacketResult> SendSideReport(int64_t& sequence, int64_t start_us, int lost_every = 0) {
  std::vector<PacketResult> packets;
  for (int i = 0; i < 30; ++i) {
    PacketResult packet;
    packet.sent_packet.sequence_number = sequence++;
    packet.sent_packet.send_time = SendAt(start_us + int64_t{i} * 10'000);
    packet.sent_packet.size = DataSize::Bytes(1000);
    // A lost packet keeps the default receive_time, which is what marks it as lost. With
    // lost_every = 10, packets 0, 10 and 20 are lost, or 10 %. The test for 0 comes first because
    // it also prevents a modulo by zero.
    if (lost_every == 0 || i % lost_every != 0) packet.receive_time = SendAt(start_us + int64_t{i} * 10'000 + 40'000);
    packets.push_back(packet);
  }
  return packets;
}

// An estimation at 1 Mbps whose loss-based estimator has seen `reports`
// feedback reports (ready from the third).
std::unique_ptr<SendSideBandwidthEstimation> ProbeReady(const FieldTrialsView* trials, int reports = 3,
                                                        int lost_every = 0) {
  auto estimation = std::make_unique<SendSideBandwidthEstimation>(trials, nullptr);
  estimation->SetSendBitrate(SendBps(1'000'000), SendAt(0));
  estimation->UpdateDelayBasedEstimate(SendAt(0), SendBps(1'000'000));
  estimation->SetAcknowledgedRate(SendBps(800'000), SendAt(0));
  int64_t sequence = 0;
  for (int i = 0; i < reports; ++i) {
    TransportPacketsFeedback report;
    // The last packet of a report is sent 290 ms after its start and arrives 40 ms later, at 330
    // ms, so feedback at 340 ms follows every arrival. The third report lands at 940 ms, before
    // the 1 s mark where the tests go on.
    report.feedback_time = SendAt((i + 1) * 300'000 + 40'000);
    report.packet_feedbacks = SendSideReport(sequence, int64_t{i} * 300'000, lost_every);
    estimation->UpdateLossBasedEstimator(report, BandwidthUsage::kBwNormal, std::nullopt, false);
  }
  return estimation;
}

TEST(SendSideBandwidthEstimationTest, ScreenProbeAdoptionRefusals) {
  const auto trials = SendSideTrials("");
  // The defaults describe a probe that is adopted. Each refusal row changes just the fields needed
  // to trigger its own reason.
  struct Row {
    const char* name;
    int reports = 3;
    int lost_every = 0;
    int64_t probe = 2'000'000;
    int64_t last_published = 1'000'000;
    int64_t max_bitrate = 0;   // 0 keeps the default
    int64_t send_bitrate = 0;  // 0 keeps 1 Mbps
    bool rtt_above_limit = false;
    bool adopted = false;
  };
  // The row for the loss-based result needs three overrides: a 1 Mbps probe has to lie above both
  // the last published target (500 kbps) and the current target (800 kbps), or one of those checks
  // would refuse it first.
  const Row rows[] = {
      {.name = "accepted", .adopted = true},
      {.name = "loss-based estimator not ready", .reports = 2},
      {.name = "RTT above the limit", .rtt_above_limit = true},
      {.name = "probe above the max bitrate", .max_bitrate = 1'500'000},
      {.name = "candidate not above the last published target", .last_published = 2'000'000},
      {.name = "candidate below the current target", .send_bitrate = 2'500'000},
      {.name = "loss-based result not below the candidate",
       .probe = 1'000'000,
       .last_published = 500'000,
       .send_bitrate = 800'000},
      {.name = "loss-based estimator refuses the rate", .lost_every = 10, .probe = 2'500'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto estimation = ProbeReady(trials.get(), row.reports, row.lost_every);
    if (row.max_bitrate != 0) estimation->SetMinMaxBitrate(SendBps(5'000), SendBps(row.max_bitrate));
    if (row.send_bitrate != 0) estimation->SetSendBitrate(SendBps(row.send_bitrate), SendAt(1'000'000));
    // The packet is sent at the same time as the 4 s propagation RTT update, so no extra waiting
    // time is involved in this row.
    if (row.rtt_above_limit) {
      estimation->UpdatePropagationRtt(SendAt(1'000'000), TimeDelta::Seconds(4));
      SentPacket sent;
      sent.send_time = SendAt(1'000'000);
      estimation->OnSentPacket(sent);
    }
    // Read after the row's setup, because the setters may move the target themselves; the
    // comparison below then covers the adoption call alone.
    const DataRate before = estimation->target_rate();
    const bool adopted = estimation->AdoptScreenProbe(SendBps(row.probe), SendBps(3'000'000),
                                                      SendBps(row.last_published), SendAt(1'100'000));
    EXPECT_EQ(adopted, row.adopted);
    if (adopted) {
      // The probe rate and the 3 Mbps delay-based limit differ on purpose, so swapping the two
      // arguments would show up here.
      EXPECT_EQ(estimation->target_rate(), SendBps(row.probe));
      EXPECT_EQ(estimation->delay_based_limit(), SendBps(3'000'000));
      EXPECT_EQ(estimation->loss_based_bandwidth_estimator_v2().current_best_estimate().loss_limited_bandwidth,
                SendBps(row.probe));
    } else {
      EXPECT_EQ(estimation->target_rate(), before);
    }
  }
}

// Keeps the bitrates of loss-based events in the order they were logged and drops all other
// events.
class RecordingEventLog final : public RtcEventLog {
 public:
  bool StartLogging(std::unique_ptr<RtcEventLogOutput>, int64_t) override { return true; }
  void StopLogging() override {}
  void Log(std::unique_ptr<RtcEvent> event) override {
    if (event->GetType() == RtcEvent::Type::BweUpdateLossBased) {
      // The type check above is what makes this downcast valid.
      targets.push_back(static_cast<RtcEventBweUpdateLossBased&>(*event).bitrate_bps());
    }
  }
  std::vector<int32_t> targets;
};

// A changed target is logged at once; an unchanged one at most every 5 s.
TEST(SendSideBandwidthEstimationTest, LossBasedEventsAreRateLimited) {
  RecordingEventLog log;
  SendSideBandwidthEstimation estimation(nullptr, &log);
  // The list holds rates, not times. The three updates that repeat 300 kbps add one entry between
  // them, and the drop to 200 kbps, about 0.1 s after the last repeat, adds its own without
  // waiting 5 s.
  estimation.SetSendBitrate(SendBps(300'000), SendAt(0));
  estimation.UpdateDelayBasedEstimate(SendAt(1'000'000), SendBps(300'000));
  estimation.UpdateDelayBasedEstimate(SendAt(5'000'000), SendBps(300'000));
  estimation.UpdateDelayBasedEstimate(SendAt(5'000'001), SendBps(300'000));
  estimation.UpdateDelayBasedEstimate(SendAt(5'100'000), SendBps(200'000));
  EXPECT_EQ(log.targets, (std::vector<int32_t>{300'000, 300'000, 200'000}));
}

TEST(SendSideBandwidthEstimationTest, LowBitrateWarningAndLossExperiment) {
  ScopedLogCapture logs;
  // The three values are the low loss threshold, the high loss threshold and the bitrate threshold
  // in kbps.
  const auto trials = SendSideTrials("WebRTC-BweLossExperiment/Enabled-0.05,0.2,300/");
  SendSideBandwidthEstimation estimation(trials.get(), nullptr);
  EXPECT_FLOAT_EQ(estimation.low_loss_threshold(), 0.05F);
  EXPECT_FLOAT_EQ(estimation.high_loss_threshold(), 0.2F);
  EXPECT_EQ(estimation.bitrate_threshold(), DataRate::KilobitsPerSec(300));
  EXPECT_EQ(logs.Count("Enabled BweLossExperiment with parameters 0.05, 0.2, 300"), 1);

  // With one value instead of three the whole string is rejected: the low threshold falls back to
  // 0.02 although 0.05 was readable.
  const auto broken = SendSideTrials("WebRTC-BweLossExperiment/Enabled-0.05/");
  SendSideBandwidthEstimation defaults(broken.get(), nullptr);
  EXPECT_FLOAT_EQ(defaults.low_loss_threshold(), 0.02F);
  EXPECT_FLOAT_EQ(defaults.high_loss_threshold(), 0.1F);
  EXPECT_EQ(logs.Count("Failed to parse parameters for BweLossExperiment experiment"), 1);

  estimation.SetMinMaxBitrate(SendBps(100'000), SendBps(1'000'000));
  // The requested 50 kbps lies below the configured minimum, so the target is raised to 100 kbps
  // and a warning is logged.
  estimation.SetSendBitrate(SendBps(50'000), SendAt(1'000'000));
  EXPECT_EQ(estimation.target_rate(), SendBps(100'000));
  EXPECT_EQ(logs.Count("Estimated available bandwidth 50 kbps is below configured min bitrate 100 kbps."), 1);
}

// A route change restarts the estimation but keeps the loss-based estimator
// usable: a fresh instance when it may be used in the start phase.
TEST(SendSideBandwidthEstimationTest, RouteChangeRestartsTheEstimation) {
  const auto trials = SendSideTrials("");
  auto estimation = ProbeReady(trials.get());
  // Moves the receiver limit and the loss figures away from their initial values, so that the
  // checks after the route change have something to detect.
  estimation->UpdateReceiverEstimate(SendAt(1'000'000), SendBps(700'000));
  estimation->UpdatePacketsLost(5, 40, SendAt(1'000'000));
  // If the estimator were not ready at this point, finding it not ready after the route change
  // would prove nothing.
  ASSERT_TRUE(estimation->loss_based_bandwidth_estimator_v2().IsReady());
  estimation->OnRouteChange();
  EXPECT_EQ(estimation->current_target(), DataRate::Zero());
  EXPECT_EQ(estimation->fraction_loss(), 0);
  EXPECT_TRUE(estimation->receiver_limit().IsPlusInfinity());
  EXPECT_TRUE(estimation->delay_based_limit().IsPlusInfinity());
  EXPECT_EQ(estimation->max_bitrate_configured(), SendBps(1'000'000'000));
  // Zero observations show that the three reports fed by ProbeReady are gone, not merely that
  // readiness was withdrawn.
  EXPECT_FALSE(estimation->loss_based_bandwidth_estimator_v2().IsReady());
  EXPECT_EQ(estimation->loss_based_bandwidth_estimator_v2().num_observations(), 0);
}

}  // namespace
}  // namespace webrtc
