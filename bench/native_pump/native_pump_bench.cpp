// Per access unit: the native pump's path (delta gate and cadence, the
// packet-exact IP bound, packetizing with the oversize guard, per-packet
// costs, a write to a counting sink) beside the stack's bare packetizer on
// the same H.264 units; the pump's path runs the payloader twice (bound and
// packets), so its goal is at most 2.5× the bare one. HEVC: the host's
// payloader on the units of an x265 clip, and the CPU `ffmpeg -c copy -f rtp`
// spends sending the same clip (goal: at most 1.0×), printed as a ratio.
// The HEVC diagnostics' three calls a unit (`PumpHevcDiag`) beside the same
// packetizing without them, with the transition trace off (goal: within 2 %
// of the path without it) and on (a fresh pump's trace every 16 groups, so
// each group's key and 3 deltas are traced; goal: within 10 %).
//
//   build/release/bench/native_pump_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/hevc_transition_diag.h"
#include "host/lanes/lane_pump/hevc_transition_diag/pump_diag.h"
#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/media/video_au/base_au.h"
#include "platform/env/env.h"
#include "platform/webrtc/rtp/h264_payloader.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace {

namespace np = tavric_host::lane_pump::native_payload;
namespace diag = tavric_host::lane_pump::hevc_transition_diag;
namespace video_au = tavric_host::video_au;
namespace pump = tavric_host::lane_pump::native_pump;
namespace rtp = platform::webrtc::rtp;

// A 60 kB key (with SPS and PPS) and 29 deltas of 8 kB, as a 30 fps
// screen at about 2.5 Mbit/s gives them.
std::vector<rtp::Bytes> h264_units() {
  std::vector<rtp::Bytes> units;
  for (int i = 0; i < 30; ++i) {
    rtp::Bytes u;
    if (i == 0) {
      u.insert(u.end(), {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xe9, 0x02, 0x80, 0xf6});
      u.insert(u.end(), {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
    }
    u.insert(u.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41)});
    u.resize(u.size() + (i == 0 ? 60'000 : 8'000), 0x5A);
    units.push_back(std::move(u));
  }
  return units;
}

const std::vector<rtp::Bytes>& units() {
  static const std::vector<rtp::Bytes> u = h264_units();
  return u;
}

void BM_BarePacketizer(benchmark::State& state) {
  auto pk = rtp::Packetizer::create({.mtu = 1200, .payload_type = 102, .ssrc = 1, .first_timestamp = 0},
                                    std::make_unique<rtp::H264Payloader>(), rtp::Sequencer::starting_at(1))
                .value();
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const auto& u : units()) {
      const auto packets = pk->packetize(u, 3000).value();
      for (const auto& p : packets) bytes += p.payload_view().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units().size()));
}
BENCHMARK(BM_BarePacketizer);

void BM_PumpAuPath(benchmark::State& state) {
  const np::NativePacketization how{.mtu = 1200, .codec = np::NativeCodec::H264};
  const np::PacketOverhead overhead{.media_header = 20, .third = 16, .fourth = 28};
  auto pk = np::make_packetizer(how, rtp::Sequencer::starting_at(1), 0).value();
  pump::KeyCadence cadence(std::chrono::steady_clock::time_point{});
  auto now = std::chrono::steady_clock::time_point{};
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (std::size_t i = 0; i < units().size(); ++i) {
      now += std::chrono::milliseconds(33);
      const auto& u = units()[i];
      if (!cadence.classify({.key = i == 0, .bytes = u.size()}, now, {}).send) continue;
      const auto bound = np::finite_ip_bound(how, u, overhead);
      pk.packetizer->skip_samples(3000);
      auto packets = pk.packetizer->packetize(u, 0).value();
      if (std::exchange(*pk.refused, 0) != 0 || !bound) continue;
      const auto costs = np::packet_costs(packets, overhead).value();
      for (const auto& p : packets) bytes += p.payload_view().size();
      bytes += costs.total;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units().size()));
}
BENCHMARK(BM_PumpAuPath);

// 30 HEVC units as a 30 fps screen gives them: a 60 kB IDR with its VPS,
// SPS and PPS, then 29 TRAIL_R deltas of 8 kB. (g++ 12 takes the appended
// slice for a write into the first insert's 33 bytes.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
std::vector<video_au::BaseAu> hevc_units() {
  std::vector<video_au::BaseAu> out;
  for (std::uint32_t i = 0; i < 30; ++i) {
    std::vector<std::uint8_t> u;
    if (i == 0) {
      u.insert(u.end(), {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff});
      u.insert(u.end(), {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00});
      u.insert(u.end(), {0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72, 0xb4});
    }
    u.insert(u.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(i == 0 ? 0x26 : 0x02), 0x01, 0x80});
    const std::vector<std::uint8_t> slice(i == 0 ? 60'000 : 8'000, 0x5A);
    u.insert(u.end(), slice.begin(), slice.end());
    video_au::BaseAu au;
    au.kind = i == 0 ? tavric_host::wire::KIND_KEY : tavric_host::wire::KIND_DELTA;
    au.fid = i;
    au.src_gen = 1;
    au.data = media_core::frame::SharedBytes(std::move(u));
    out.push_back(std::move(au));
  }
  return out;
}
#pragma GCC diagnostic pop

// Per unit: packetize, and with the diagnostics, their three calls around it.
// Arg 0: without them; 1: the trace off; 2: the trace on.
void BM_HevcUnitSendDiag(benchmark::State& state) {
  const auto mode = state.range(0);
  const platform::env::Switch<bool>::ScopedOverride trace(diag::kHevcTransitionTraceSwitch, mode == 2);
  static const std::vector<video_au::BaseAu> aus = hevc_units();
  auto pk =
      np::make_packetizer({.mtu = 1200, .codec = np::NativeCodec::Hevc}, rtp::Sequencer::starting_at(1), 0).value();
  std::optional<diag::PumpHevcDiag> hooks;
  std::uint64_t pump = 0, groups = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    // A pump traces 16 keys: past them, the next pump's trace.
    if (mode != 0 && groups++ % 16 == 0) hooks.emplace(np::NativeCodec::Hevc, ++pump, 1);
    for (const auto& au : aus) {
      if (hooks) hooks->unit_started(au);
      pk.packetizer->skip_samples(3000);
      auto packets = pk.packetizer->packetize(au.data.span(), 0).value();
      if (hooks) hooks->packetized(au, packets, 2'500'000);
      for (const auto& p : packets) bytes += p.payload_view().size();
      if (hooks) hooks->finished(au, 3000 * au.fid, packets.size(), packets.size(), false);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(aus.size()));
}
BENCHMARK(BM_HevcUnitSendDiag)->Arg(0)->Arg(1)->Arg(2);

// The clip is made and timed through ffmpeg, from the benchmark's only thread.
int shell(const std::string& cmd) {
  return std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): one thread, children run one at a time
}

// The x265 clip, cut at its access unit delimiters.
struct HevcClip {
  std::filesystem::path file;
  std::vector<rtp::Bytes> units;
};

const HevcClip& hevc_clip() {
  static const HevcClip clip = [] {
    HevcClip c;
    c.file = std::filesystem::temp_directory_path() / "tavric_native_pump_bench.hevc";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 300 "
        "-c:v libx265 -x265-params aud=1:log-level=none -f hevc " +
        c.file.string();
    if (shell(cmd) != 0) return c;
    std::ifstream in(c.file, std::ios::binary);
    const rtp::Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i + 4 < all.size(); ++i) {
      if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1 && ((all[i + 3] >> 1) & 0x3F) == np::kHevcAud) {
        cuts.push_back(i > 0 && all[i - 1] == 0 ? i - 1 : i);
      }
    }
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : all.size();
      c.units.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                           all.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return c;
  }();
  return clip;
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_HevcPacketizeClip(benchmark::State& state) {
  const auto& clip = hevc_clip();
  if (clip.units.empty()) {
    state.SkipWithError("no ffmpeg or libx265 to make the clip");
    return;
  }
  auto pk =
      np::make_packetizer({.mtu = 1200, .codec = np::NativeCodec::Hevc}, rtp::Sequencer::starting_at(1), 0).value();
  std::size_t packets = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const auto& u : clip.units) packets += pk.packetizer->packetize(u, 3000).value().size();
  }
  benchmark::DoNotOptimize(packets);
  // ffmpeg's own packetizing of the same clip to a discarding port, its CPU
  // time as a child (demuxing and start-up included: a ceiling for it).
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -i " + clip.file.string() + " -c copy -f rtp rtp://127.0.0.1:9 > /dev/null";
  if (shell(cmd) == 0) {
    getrusage(RUSAGE_CHILDREN, &after);
    state.counters["ffmpeg_clip_cpu_ms"] = (cpu_seconds(after) - cpu_seconds(before)) * 1e3;
  }
  state.counters["clip_units"] = static_cast<double>(clip.units.size());
}
BENCHMARK(BM_HevcPacketizeClip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
