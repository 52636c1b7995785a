// The custody invariant sweep over a busy actor: 64 live sessions and 16
// running chains, every rule holding, so every check walks all it reads.
// The runtime runs it on the first and then every 64th disposed commit.
//
// Goal: under 20 µs (median).
//   build/release/bench/host_control_invariants_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host-control/invariants/checks/checks.h"
#include "host-control/invariants/checks/testing/populated.h"

namespace {

namespace hc = tavric_host_control;

void BM_InvariantSweep64Sessions16Chains(benchmark::State& bench) {
  const auto busy = hc::invariants::testing::populated(64, 16);
  if (!hc::invariants::run_checks(busy.state, &busy.snapshot).empty()) {
    bench.SkipWithError("the populated state must keep every invariant");
    return;
  }
  for (auto _ : bench) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto found = hc::invariants::run_checks(busy.state, &busy.snapshot);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_InvariantSweep64Sessions16Chains)->Unit(benchmark::kMicrosecond);

// Each check alone, to see which one the sweep's time goes to.
void BM_OneCheck(benchmark::State& bench) {
  using Check = hc::invariants::Finding (*)(const hc::invariants::HostState&, hc::invariants::Snapshot);
  static constexpr Check kChecks[] = {
      hc::invariants::check_01_identity_monotonicity, hc::invariants::check_02_source_exclusivity,
      hc::invariants::check_03_capacity_custody,      hc::invariants::check_04_effect_lease_readiness_custody,
      hc::invariants::check_05_terminating_isolation, hc::invariants::check_06_operation_gate,
      hc::invariants::check_07_workspace_projection,  hc::invariants::check_08_subscription_function,
      hc::invariants::check_09_egress_admission,      hc::invariants::check_10_fence_ordering,
      hc::invariants::check_11_controller_liveness,   hc::invariants::check_12_transfer_agreement,
      hc::invariants::check_13_feedback_binding,      hc::invariants::check_14_deadline_ownership,
      hc::invariants::check_15_stop_completeness,     hc::invariants::check_16_no_unrequested_capture,
      hc::invariants::check_17_session_custody,       hc::invariants::check_18_baseline_conservation,
      hc::invariants::check_19_outcome_custody};
  const auto busy = hc::invariants::testing::populated(64, 16);
  const Check check = kChecks[bench.range(0) - 1];
  for (auto _ : bench) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto found = check(busy.state, &busy.snapshot);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OneCheck)->DenseRange(1, 19)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
