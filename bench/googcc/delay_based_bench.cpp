// Cost of the delay-based estimation path per transport-feedback packet:
// inter-arrival grouping and the trendline detector for every packet, plus
// the acknowledged-throughput estimator and AIMD rate control once per report.
//
// The feedback is recorded once from the deterministic link: a 50 Mbit/s
// stream of 1,200-byte packets through a bottleneck that alternates between
// 60 and 45 Mbit/s, so the detector sees normal, overusing and underusing
// stretches. Goal: under 1 us of CPU per packet, i.e. under 1 % of one core
// for the ~5,200 packets a second of a 50 Mbit/s stream.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"
#include "googcc/native/testing/delay_based_pipeline.h"
#include "googcc/native/testing/link_simulator.h"

namespace {

using tavric_googcc::testing::ConstantRateSender;
using tavric_googcc::testing::DelayBasedPipeline;
using tavric_googcc::testing::FeedbackBatcher;
using tavric_googcc::testing::LinkSimulator;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

constexpr DataRate kStreamRate = DataRate::KilobitsPerSec(50'000);
constexpr DataSize kPacketSize = DataSize::Bytes(1200);
const double kPacketsPerSecond = kStreamRate.bps<double>() / (8.0 * kPacketSize.bytes<double>());

struct Recording {
  std::vector<webrtc::TransportPacketsFeedback> reports;
  int64_t packets = 0;
};

const Recording& Feedback() {
  static const Recording recording = [] {
    Recording r;
    LinkSimulator link({.capacity = DataRate::KilobitsPerSec(60'000), .propagation_delay = TimeDelta::Millis(20)});
    ConstantRateSender sender(kStreamRate, kPacketSize, Timestamp::Seconds(1));
    FeedbackBatcher batcher(TimeDelta::Millis(50), TimeDelta::Millis(20), Timestamp::Millis(1050));
    const Timestamp end = Timestamp::Seconds(11);
    while (sender.next_send_time() < end) {
      const Timestamp t = sender.Next();
      // Two seconds above the stream rate, one below, and again.
      const int64_t phase = (t - Timestamp::Seconds(1)).ms() / 1000 % 3;
      link.SetCapacity(DataRate::KilobitsPerSec(phase == 2 ? 45'000 : 60'000));
      batcher.Add(link.Send(t, kPacketSize));
    }
    r.reports = batcher.Collect(Timestamp::Seconds(30));
    for (const auto& report : r.reports) r.packets += static_cast<int64_t>(report.packet_feedbacks.size());
    return r;
  }();
  return recording;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void ReportPerPacket(benchmark::State& state, double cpu_seconds, int64_t packets) {
  const double per_packet = cpu_seconds / static_cast<double>(packets);
  state.SetItemsProcessed(packets);
  state.counters["cpu_ns_per_packet"] = per_packet * 1e9;
  state.counters["core_pct_at_50Mbps"] = per_packet * kPacketsPerSecond * 100.0;
}

// The whole delay-based path as the controller runs it per report.
void BM_DelayBasedPathPerFeedbackPacket(benchmark::State& state) {
  const Recording& recording = Feedback();
  auto trials = std::move(*webrtc::FieldTrials::Create(""));
  int64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    DelayBasedPipeline pipeline(*trials, DataRate::KilobitsPerSec(30'000));
    pipeline.set_record(false);
    for (const auto& report : recording.reports) benchmark::DoNotOptimize(pipeline.OnFeedback(report));
    cpu += ThreadCpuSeconds() - start;
    packets += recording.packets;
  }
  ReportPerPacket(state, cpu, packets);
}
BENCHMARK(BM_DelayBasedPathPerFeedbackPacket)->Unit(benchmark::kMillisecond);

// The per-packet part alone: grouping and the trend detector.
void BM_DetectorPerPacket(benchmark::State& state) {
  const Recording& recording = Feedback();
  auto trials = std::move(*webrtc::FieldTrials::Create(""));
  int64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    webrtc::InterArrivalDelta inter_arrival(DelayBasedPipeline::kSendTimeGroupLength);
    webrtc::TrendlineEstimator trendline(*trials, nullptr);
    for (const auto& report : recording.reports) {
      for (const auto& result : report.packet_feedbacks) {
        TimeDelta send_delta;
        TimeDelta recv_delta;
        int size_delta = 0;
        const bool calculated =
            inter_arrival.ComputeDeltas(result.sent_packet.send_time, result.receive_time, report.feedback_time, 1200,
                                        &send_delta, &recv_delta, &size_delta);
        trendline.Update(recv_delta.ms<double>(), send_delta.ms<double>(), result.sent_packet.send_time.ms(),
                         result.receive_time.ms(), 1200, calculated);
      }
      benchmark::DoNotOptimize(trendline.State());
    }
    cpu += ThreadCpuSeconds() - start;
    packets += recording.packets;
  }
  ReportPerPacket(state, cpu, packets);
}
BENCHMARK(BM_DetectorPerPacket)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
