// The virtual devices' intake, side by side with the library a user would
// otherwise pick:
// - An Opus microphone datagram to samples in the queue, beside a bare
//   opus_decode of the same packets. Goal: within 1.1x.
// - A 1280 x 720 H.264 camera frame to BGRA handed to the producer, beside the
//   ffmpeg program decoding the same stream to bgra (one thread, CPU time per
//   frame, its start-up amortised over the stream). Goal: within 1.1x.
//
// Run from a release build: build/release/bench/virtual_devices_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "host/desktop/virtual_camera/cam_core.h"
#include "host/desktop/virtual_camera/cam_sink.h"
#include "host/desktop/virtual_camera/testing/ffmpeg_streams.h"
#include "host/desktop/virtual_mic/mic_core.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace mc = tavric_host::mic_core;
namespace cs = tavric_host::cam_sink;

constexpr int kOpusPackets = 50;  // one second of 20 ms frames

const std::vector<std::vector<std::uint8_t>>& opus_packets() {
  static const auto packets = [] {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24'000));
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::int16_t> pcm(960);
    for (int p = 0; p < kOpusPackets; ++p) {
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>((p * 960) + static_cast<int>(i)) / 48'000.0;
        pcm[i] = static_cast<std::int16_t>(8'000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
      }
      std::vector<std::uint8_t> packet(1'500);
      const int n = opus_encode(enc, pcm.data(), 960, packet.data(), 1'500);
      packet.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return out;
  }();
  return packets;
}

class Quiet final : public mc::MicOutput {
 public:
  void acquire() override {}
  void release() override {}
  bool live() override { return true; }
};

void BM_MicOpusDatagramToQueue(benchmark::State& state) {
  Quiet out;
  mc::MicCore core("bench");
  const mc::Capture c = core.begin_capture(out);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (const auto& p : opus_packets()) {
    std::vector<std::uint8_t> d(mc::HEADER_BYTES, 0);
    d[0] = mc::MIC_MARKER;
    d[1] = mc::KIND_OPUS;
    d.insert(d.end(), p.begin(), p.end());
    datagrams.push_back(std::move(d));
  }
  std::uint32_t seq = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (auto& d : datagrams) {
      ++seq;
      for (int i = 0; i < 4; ++i) d[6 + i] = static_cast<std::uint8_t>(seq >> (8U * static_cast<unsigned>(i)));
      core.push_packet(d, c.generation, c.capture, out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpusPackets);
}
BENCHMARK(BM_MicOpusDatagramToQueue);

void BM_BareOpusDecode(benchmark::State& state) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48'000, 1, &err);
  std::vector<std::int16_t> pcm(5'760);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const auto& p : opus_packets()) {
      benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5'760, 0));
    }
  }
  opus_decoder_destroy(dec);
  state.SetItemsProcessed(state.iterations() * kOpusPackets);
}
BENCHMARK(BM_BareOpusDecode);

class NullSink final : public cs::ImageSink {
 public:
  void on_decoded(platform::mac::corevideo::PixelBufferRef image) override { benchmark::DoNotOptimize(image); }
  void decoder_built() override {}
  void teardown() override {}
  std::uint64_t snapshots() override { return 0; }
};

constexpr int kCameraFrames = 120;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
}

void BM_CameraH264FrameToBgra(benchmark::State& state) {
  test_support::ScratchDir dir("tavric-cam-bench");
  const auto st = cs::testing::make_stream(dir.path(), "h264", 1'280, 720, kCameraFrames);
  if (!st) {
    state.SkipWithError("ffmpeg with libx264 is needed");
    return;
  }
  std::vector<std::vector<std::uint8_t>> messages;
  for (const auto& f : st->frames) messages.push_back(cs::testing::frame_message(f, false));
  double cpu = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    NullSink sink;
    cs::Platform platform(sink);
    tavric_host::cam_core::CameraIntake intake(platform);
    intake.enable();
    const double start = cpu_seconds(RUSAGE_SELF);
    intake.on_camera_config(cs::testing::config_message(*st));
    for (const auto& m : messages) intake.on_camera_frame(m);
    cpu += cpu_seconds(RUSAGE_SELF) - start;
  }
  state.counters["cpu_ms_per_frame"] = 1e3 * cpu / static_cast<double>(state.iterations() * kCameraFrames);
}
BENCHMARK(BM_CameraH264FrameToBgra)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegH264ToBgra(benchmark::State& state) {
  test_support::ScratchDir dir("tavric-cam-bench");
  const auto st = cs::testing::make_stream(dir.path(), "h264", 1'280, 720, kCameraFrames);
  if (!st) {
    state.SkipWithError("ffmpeg with libx264 is needed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const double start = cpu_seconds(RUSAGE_CHILDREN);
    cs::testing::run("ffmpeg -nostdin -threads 1 -f h264 -i '" + st->file.string() +
                     "' -threads 1 -f rawvideo -pix_fmt bgra -y /dev/null");
    cpu += cpu_seconds(RUSAGE_CHILDREN) - start;
  }
  state.counters["cpu_ms_per_frame"] = 1e3 * cpu / static_cast<double>(state.iterations() * kCameraFrames);
}
BENCHMARK(BM_FfmpegH264ToBgra)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
