// Cost of the network controller and the pacer per packet in a closed loop:
// each packet is enqueued, released by the pacer, reported sent to the
// controller and acknowledged in a transport feedback report the controller
// digests, with process ticks every 25 ms and the controller's updates going
// back to the pacer. The loop runs in virtual time over the deterministic
// link (27 Mbit/s, 20 ms), so the target settles near 24 Mbit/s, about
// 2,500 packets a second. The figure includes the link and feedback
// simulation, so it is an upper bound.
// Goal: at most 2 us of CPU per packet, 0.5 % of a core at 2,500 packets/s.
#include <benchmark/benchmark.h>

#include <ctime>

#include "googcc/native/testing/controller_pacer_loop.h"

namespace {

using tavric_googcc::testing::ControllerPacerLoop;
using webrtc::DataRate;
using webrtc::TimeDelta;

constexpr double kPacketsPerSecond = 2500;

double LoopThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_ControllerAndPacerPerPacket(benchmark::State& state) {
  int64_t packets = 0;
  int64_t reports = 0;
  double cpu = 0;
  double simulated_seconds = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const double start = LoopThreadCpuSeconds();
    ControllerPacerLoop loop(
        {.link = {.capacity = DataRate::KilobitsPerSec(27'000), .propagation_delay = TimeDelta::Millis(20)},
         .start_rate = DataRate::KilobitsPerSec(20'000),
         .max_rate = DataRate::KilobitsPerSec(30'000),
         .record = false});
    loop.RunUntil(loop.now() + TimeDelta::Seconds(10));
    cpu += LoopThreadCpuSeconds() - start;
    packets += loop.packets_sent();
    reports += loop.feedback_reports();
    simulated_seconds += 10;
    benchmark::DoNotOptimize(loop.target_rate());
  }
  const double per_packet = cpu / static_cast<double>(packets);
  state.SetItemsProcessed(packets);
  state.counters["cpu_ns_per_packet"] = per_packet * 1e9;
  state.counters["core_pct_at_2500pps"] = per_packet * kPacketsPerSecond * 100.0;
  state.counters["packets_per_sim_s"] = static_cast<double>(packets) / simulated_seconds;
  state.counters["reports_per_sim_s"] = static_cast<double>(reports) / simulated_seconds;
}
BENCHMARK(BM_ControllerAndPacerPerPacket)->Unit(benchmark::kMillisecond);

}  // namespace
