// The IO cycle's cost against its floor: a 512-frame write-mix plus read-input
// through the plug-in, and the same bytes moved with memcpy plus one max-abs
// pass per side. Goal: the cycle within 1.5× the floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/mac/coreaudio/harness/audio_server.h"

namespace {

namespace harness = platform::mac::coreaudio::harness;

constexpr std::size_t FRAMES = 512;

void BM_PlugInWriteReadCycle(benchmark::State& st) {
  auto server = harness::AudioServer::load(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
  if (!server || !(*server)->open()) {
    st.SkipWithError("cannot load the plug-in");
    return;
  }
  std::vector<float> out(FRAMES * 2, 0.25F);
  std::vector<float> in(FRAMES * 2);
  const auto& t = (*server)->table();
  auto* d = (*server)->driver();
  t.StartIO(d, 3, 0);
  AudioServerPlugInIOCycleInfo info{};
  double at = 0;
  for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    info.mOutputTime.mSampleTime = at;
    info.mInputTime.mSampleTime = at;
    t.DoIOOperation(d, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, static_cast<UInt32>(FRAMES), &info, out.data(),
                    nullptr);
    t.DoIOOperation(d, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, static_cast<UInt32>(FRAMES), &info, in.data(),
                    nullptr);
    benchmark::DoNotOptimize(in.data());
    at += static_cast<double>(FRAMES);
  }
  t.StopIO(d, 3, 0);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * FRAMES * 2 * 2 * 4));
}
BENCHMARK(BM_PlugInWriteReadCycle);

float max_abs(const float* p, std::size_t n) {
  float m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::fabs(p[i]) > m ? std::fabs(p[i]) : m;
  return m;
}

void BM_MemcpyAndMaxAbsFloor(benchmark::State& st) {
  std::vector<float> out(FRAMES * 2, 0.25F);
  std::vector<float> ring(49'152UL * 2);
  std::vector<float> in(FRAMES * 2);
  std::size_t at = 0;
  for (auto _ : st) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::memcpy(ring.data() + at, out.data(), out.size() * 4);
    benchmark::DoNotOptimize(max_abs(out.data(), out.size()));
    std::memcpy(in.data(), ring.data() + at, in.size() * 4);
    benchmark::DoNotOptimize(max_abs(in.data(), in.size()));
    benchmark::DoNotOptimize(in.data());
    at = (at + (FRAMES * 2)) % ring.size();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * FRAMES * 2 * 2 * 4));
}
BENCHMARK(BM_MemcpyAndMaxAbsFloor);

}  // namespace

BENCHMARK_MAIN();
