// The audio lane's hot path.
// - Encoding one 20 ms stereo frame through AudioEncoder beside
//   opus_encode_float alone on the same PCM with the same settings.
//   Goal: within 1.05x.
// - Bus publish of a chunk that completes a frame -> that frame's packet
//   written on the lane (real time, the lane on its own runtime thread).
//   Goal: p99 within 2 ms (the frame's own 20 ms of capture excluded).
//
// Run from a release build: build/release/bench/audio_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/media/audio/audio_encoder.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace {

namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

// One second of music-like stereo: three partials and a little noise.
const std::vector<float>& music() {
  static const std::vector<float> pcm = [] {
    std::vector<float> v;
    std::uint32_t seed = 7;
    for (int i = 0; i < 48'000; ++i) {
      const double t = i / 48'000.0;
      seed = seed * 1664525U + 1013904223U;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      const double l = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 660 * t) +
                       0.1 * std::sin(2 * std::numbers::pi * 3'300 * t) + noise;
      const double r = 0.25 * std::sin(2 * std::numbers::pi * 330 * t + 0.5) +
                       0.1 * std::sin(2 * std::numbers::pi * 1'100 * t) + noise;
      v.push_back(static_cast<float>(l));
      v.push_back(static_cast<float>(r));
    }
    return v;
  }();
  return pcm;
}

void BM_AudioEncoder(benchmark::State& state) {
  auto enc = tavric_host::audio::AudioEncoder::create(96, 2, false);
  const auto& pcm = music();
  std::size_t at = 0, bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    enc->push(std::span(pcm).subspan(at, 1'920), [&](const std::vector<std::uint8_t>& p) { bytes += p.size(); });
    at = (at + 1'920) % pcm.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioEncoder);

void BM_OpusEncodeFloat(benchmark::State& state) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96'000));
  const auto& pcm = music();
  std::vector<unsigned char> out(4'000);
  std::size_t at = 0, bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    bytes += static_cast<std::size_t>(opus_encode_float(enc, pcm.data() + at, 960, out.data(), 4'000));
    at = (at + 1'920) % pcm.size();
  }
  benchmark::DoNotOptimize(bytes);
  opus_encoder_destroy(enc);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpusEncodeFloat);

// A lane that notes when each packet message was handed to it.
struct TimedLane {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Clock::time_point>> written = std::make_shared<std::vector<Clock::time_point>>();
  rt::Task<std::expected<std::size_t, tavric_host::carrier::LaneIoError>> write(std::span<const std::uint8_t> b) {
    if (!b.empty() && b[0] == tavric_host::lane_pump::audio::kAudioPacketKind) {
      std::lock_guard lock(*mu);
      written->push_back(Clock::now());
    }
    co_return b.size();
  }
  rt::Task<std::expected<void, tavric_host::carrier::LaneIoError>> flush() {
    co_return std::expected<void, tavric_host::carrier::LaneIoError>{};
  }
};

void BM_PublishToPacketWritten(benchmark::State& state) {
  namespace audio = tavric_host::lane_pump::audio;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    tavric_host::audio_source::AudioBus bus;
    auto ctrl = audio::AudioCtrl::create([] { return Clock::now(); });
    TimedLane lane;
    std::atomic<bool> stop{false};
    std::thread runner([&] {
      rt::Runtime runtime = rt::Runtime::current_thread();
      runtime.block_on([&]() -> rt::Task<void> {
        auto task = rt::spawn(audio::run_audio(lane, bus, ctrl, tavric_host::lane_pump::lane_gate::LaneFailure()));
        while (!stop) co_await rt::sleep(std::chrono::milliseconds(5));
        task.abort();
      }());
    });
    // The lane subscribes once its INIT is flushed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto& pcm = music();
    std::vector<Clock::time_point> published;
    const int frames = static_cast<int>(state.range(0));
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      const std::size_t at = (static_cast<std::size_t>(i) * 1'920) % pcm.size();
      auto chunk = std::make_shared<const std::vector<float>>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                              pcm.begin() + static_cast<std::ptrdiff_t>(at + 1'920));
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      published.push_back(Clock::now());
      bus.publish({std::move(chunk), 2});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    runner.join();
    std::vector<double> us;
    {
      std::lock_guard lock(*lane.mu);
      for (std::size_t i = 0; i < std::min(published.size(), lane.written->size()); ++i) {
        us.push_back(std::chrono::duration<double, std::micro>((*lane.written)[i] - published[i]).count());
      }
    }
    std::ranges::sort(us);
    if (us.empty()) continue;
    state.counters["written"] = static_cast<double>(us.size());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_PublishToPacketWritten)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
