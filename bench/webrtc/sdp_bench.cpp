// SDP parse and write of Chromium's committed offer (the media engine's
// test data), for compare.sh to set beside sdp-transform doing the same in
// Node (sdp_transform_bench.mjs).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/webrtc/sdp/session_description.h"

namespace {

using platform::webrtc::sdp::SessionDescription;

const std::string& offer() {
  static const std::string text = [] {
    std::ifstream f(TAVRIC_SDP_OFFER, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return text;
}

void BM_SdpParse(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto d = SessionDescription::parse(offer());
    if (!d) state.SkipWithError("the offer did not parse");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * offer().size()));
}

void BM_SdpWrite(benchmark::State& state) {
  auto d = *SessionDescription::parse(offer());
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto text = d.to_string();
    benchmark::DoNotOptimize(text);
  }
}

void BM_SdpParseWrite(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto d = SessionDescription::parse(offer());
    if (!d) state.SkipWithError("the offer did not parse");
    auto text = d->to_string();
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_SdpParse);
BENCHMARK(BM_SdpWrite);
BENCHMARK(BM_SdpParseWrite);

}  // namespace

BENCHMARK_MAIN();
