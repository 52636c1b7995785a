/*
 * Exercises the probe estimator by feeding it one probe packet at a time and checking what comes
 * back and what it leaves behind. A scripted run compares the result and outcome of each packet
 * with expected text, while hand-built clusters cover fetching, empty probes and the ratio limit.
 * Failures are observed through an installed sink, an event log that stores what it receives, and
 * captured log lines. Most hand-built clusters ask for 5 probes, and since 80 percent suffices,
 * the fourth packet is the first that can yield a verdict. The last test checks the sink's own
 * limits.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_estimate_sink.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;
namespace probe_estimates = tavric_googcc::probe_estimates;

// The cluster minimums travel with each packet, so a test can vary them from packet to packet; the
// estimator uses those of the packet being handled.
PacketResult ProbePacket(int32_t cluster, int32_t min_probes, int32_t min_bytes, int64_t sequence, int64_t send_us,
                         int64_t receive_us, int64_t size) {
  PacketResult packet;
  packet.sent_packet.pacing_info.probe_cluster_id = cluster;
  packet.sent_packet.pacing_info.probe_cluster_min_probes = min_probes;
  packet.sent_packet.pacing_info.probe_cluster_min_bytes = min_bytes;
  packet.sent_packet.sequence_number = sequence;
  packet.sent_packet.send_time = Timestamp::Micros(send_us);
  packet.sent_packet.size = DataSize::Bytes(size);
  packet.receive_time = Timestamp::Micros(receive_us);
  return packet;
}

// Scripted probe feedback compared packet by packet with an independent
// model (testdata/gen_probe_estimate_cases.py); the outcome of a failed
// attempt is read from the thread's probe-estimate sink.
TEST(ProbeBitrateEstimatorTest, AgreesWithTheModelOnScriptedProbes) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/probe_estimate_cases.txt");
  ASSERT_TRUE(in.good());
  std::unique_ptr<ProbeBitrateEstimator> estimator;
  probe_estimates::Sink sink;
  // Installed for the whole run. The sink is declared first and so outlives the object that points
  // to it.
  probe_estimates::ScopedSink installed(&sink);
  std::string name;
  int cases = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("case ")) {
      name = line.substr(5);
      // A fresh estimator per case, so clusters of one case cannot reach the next even when ids
      // repeat.
      estimator = std::make_unique<ProbeBitrateEstimator>(nullptr);
      ++cases;
      continue;
    }
    ASSERT_TRUE(estimator) << "packet before the first case: " << line;
    std::istringstream fields(line);
    int32_t cluster = 0;
    int32_t min_probes = 0;
    int32_t min_bytes = 0;
    int64_t sequence = 0;
    int64_t send_us = 0;
    int64_t receive_us = 0;
    int64_t size = 0;
    std::string arrow;
    std::string result;
    std::string outcome;
    fields >> cluster >> min_probes >> min_bytes >> sequence >> send_us >> receive_us >> size >> arrow >> result >>
        outcome;
    // The stream turns false if a field is missing or is not a number, so this covers all ten
    // fields at once.
    ASSERT_TRUE(fields && arrow == "=>") << "malformed line: " << line;
    // Emptied in place before each packet, so a row found afterwards comes from this packet and
    // the installed pointer stays valid.
    sink = probe_estimates::Sink{};
    const std::optional<DataRate> got = estimator->HandleProbeAndEstimateBitrate(
        ProbePacket(cluster, min_probes, min_bytes, sequence, send_us, receive_us, size));
    // No rate and no row means the cluster is still waiting for feedback. A recorded row overrides
    // that with its own reason, such as invalid-interval.
    std::string got_outcome = got ? "ok" : "wait";
    if (!sink.rows.empty()) got_outcome = sink.rows.back().outcome;
    const std::string got_result = got ? std::to_string(got->bps()) : "-";
    EXPECT_EQ(got_result, result) << name << ": " << line;
    EXPECT_EQ(got_outcome, outcome) << name << ": " << line;
  }
  EXPECT_GT(cases, 0) << "no cases read";
}

TEST(ProbeBitrateEstimatorTest, EstimateIsFetchedOnceAndFailuresAreLogged) {
  ProbeBitrateEstimator estimator(nullptr);
  ScopedLogCapture logs;
  for (int i = 0; i < 4; ++i) {
    // Three packets are below the threshold of four, so the loop produces a single attempt and the
    // success message is counted once.
    estimator.HandleProbeAndEstimateBitrate(
        ProbePacket(3, 5, 0, i, 1'000'000 + i * 13'600, 1'030'000 + i * 16'000, 1700));
  }
  EXPECT_EQ(estimator.last_estimate_cluster(), 3);
  EXPECT_EQ(estimator.FetchAndResetLastEstimatedBitrate(), DataRate::BitsPerSec(807'500));
  EXPECT_EQ(estimator.FetchAndResetLastEstimatedBitrate(), std::nullopt);
  EXPECT_EQ(logs.Count("Probing successful [cluster id: 3]"), 1);

  ProbeBitrateEstimator same_instant(nullptr);
  for (int i = 0; i < 4; ++i) {
    // Sends are 5 ms apart but all arrivals share one time, so the receive interval is zero and
    // the fourth packet is refused. The cluster id keeps its initial -1.
    same_instant.HandleProbeAndEstimateBitrate(ProbePacket(4, 5, 0, i, 1'000'000 + i * 5'000, 1'030'000, 1200));
  }
  EXPECT_EQ(logs.Count("Probing unsuccessful, invalid send/receive interval [cluster id: 4]"), 1);
  EXPECT_EQ(same_instant.last_estimate_cluster(), -1);
}

// Probes of zero bytes give no ratio; they must not yield a zero estimate.
TEST(ProbeBitrateEstimatorTest, EmptyProbesGiveNoEstimate) {
  ProbeBitrateEstimator estimator(nullptr);
  std::optional<DataRate> got;
  // Both intervals are valid from the fourth packet on, so the zero sizes get past the interval
  // check and reach the ratio, which is zero divided by zero.
  for (int i = 0; i < 5; ++i) {
    got = estimator.HandleProbeAndEstimateBitrate(
        ProbePacket(5, 5, 0, i, 1'000'000 + i * 5'000, 1'030'000 + i * 5'000, 0));
  }
  EXPECT_EQ(got, std::nullopt);
}

// What a probe attempt leaves in the event log.
class ProbeEventLog final : public RtcEventLog {
 public:
  bool StartLogging(std::unique_ptr<RtcEventLogOutput>, int64_t) override { return true; }
  void StopLogging() override {}
  // Takes ownership, so the event is gone when this returns; the reason or rate is therefore
  // copied out. The type tag decides which cast applies, and other event types are ignored.
  void Log(std::unique_ptr<RtcEvent> event) override {
    if (event->GetType() == RtcEvent::Type::ProbeResultFailure) {
      failures.push_back(static_cast<RtcEventProbeResultFailure&>(*event).failure_reason());
    } else if (event->GetType() == RtcEvent::Type::ProbeResultSuccess) {
      successes.push_back(static_cast<RtcEventProbeResultSuccess&>(*event).bitrate_bps());
    }
  }
  std::vector<ProbeFailureReason> failures;
  std::vector<int32_t> successes;
};

// A receive rate twice the send rate is still an estimate; a hair above it the
// attempt is refused, logged, recorded and reported as a ratio failure. Four
// probes of 1,000 bytes sent over 30 ms (800 kbps), the last received 15 ms or
// 14,999 us after the first.
TEST(ProbeBitrateEstimatorTest, AReceiveRateAboveTwiceTheSendRateIsRefused) {
  struct Case {
    const char* what;
    // An offset from the first arrival, added to 1,030,000 us below, and so also the receive
    // interval.
    int64_t last_receive_us;
    std::optional<DataRate> estimate;
    std::string log;
  };
  // Both rows send 3,000 bytes in 30 ms, 800 kbps. Over 15 ms the receive rate is 1,600 kbps,
  // exactly twice that, and the lower send rate is the estimate. Over 14,999 us it is 1,600,106.67
  // bps, cut to 1,600,106 by integer division, and the ratio passes 2.
  const Case cases[] = {
      {"ratio exactly 2", 15'000, DataRate::BitsPerSec(800'000),
       "Probing successful [cluster id: 7] [send: 3000 bytes / 30 ms = 800 kbps ] [receive: 3000 bytes / 15 ms = "
       "1600 kbps]"},
      {"ratio just above 2", 14'999, std::nullopt,
       "Probing unsuccessful, receive/send ratio too high [cluster id: 7] [send: 3000 bytes / 30 ms = 800 kbps] "
       "[receive: 3000 bytes / 14999 us = 1600106 bps ] [ratio: 1600106 bps / 800 kbps = 2.00013 > kMaxValidRatio "
       "(2)]"},
  };
  for (const Case& c : cases) {
    ProbeEventLog events;
    ProbeBitrateEstimator estimator(&events);
    probe_estimates::Sink sink;
    probe_estimates::ScopedSink installed(&sink);
    ScopedLogCapture logs;
    // The middle arrivals, 5 and 10 ms after the first, lie before the last in both cases, so they
    // do not affect the interval.
    const int64_t receive_us[] = {1'030'000, 1'035'000, 1'040'000, 1'030'000 + c.last_receive_us};
    std::optional<DataRate> got;
    for (int i = 0; i < 4; ++i) {
      got =
          estimator.HandleProbeAndEstimateBitrate(ProbePacket(7, 5, 0, i, 1'000'000 + i * 10'000, receive_us[i], 1000));
    }
    EXPECT_EQ(got, c.estimate) << c.what;
    // Compares the whole capture, which also proves that the first three packets log nothing.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log}) << c.what;
    if (c.estimate) {
      EXPECT_TRUE(sink.rows.empty()) << c.what;
      EXPECT_TRUE(events.failures.empty()) << c.what;
      EXPECT_EQ(events.successes, std::vector<int32_t>{800'000}) << c.what;
      EXPECT_EQ(estimator.last_estimate_cluster(), 7) << c.what;
    } else {
      ASSERT_EQ(sink.rows.size(), 1u) << c.what;
      EXPECT_EQ(sink.rows[0].outcome, "invalid-ratio") << c.what;
      EXPECT_EQ(sink.rows[0].send_rate_bps, 800'000) << c.what;
      EXPECT_EQ(sink.rows[0].receive_rate_bps, 1'600'106) << c.what;
      EXPECT_EQ(events.failures, std::vector<ProbeFailureReason>{ProbeFailureReason::kInvalidSendReceiveRatio})
          << c.what;
      EXPECT_TRUE(events.successes.empty()) << c.what;
      EXPECT_EQ(estimator.last_estimate_cluster(), -1) << c.what;
      // A refused attempt must not leave anything to fetch.
      EXPECT_EQ(estimator.FetchAndResetLastEstimatedBitrate(), std::nullopt) << c.what;
    }
  }
}

TEST(ProbeBitrateEstimatorTest, SinkKeepsEightRowsAndCountsTheRest) {
  probe_estimates::Sink sink;
  for (int i = 0; i < 10; ++i) sink.Record({.outcome = "invalid-interval", .cluster_id = i});
  EXPECT_EQ(sink.rows.size(), 8u);
  // The total counts rows that were kept, not calls: ten calls give 8 kept and 2 dropped.
  EXPECT_EQ(sink.total, 8u);
  EXPECT_EQ(sink.dropped, 2u);
  // The drop counter has to stay at its maximum; wrapping to zero would hide the losses.
  sink.dropped = UINT32_MAX;
  sink.Record({});
  EXPECT_EQ(sink.dropped, UINT32_MAX);
}

}  // namespace
}  // namespace webrtc
