// Host work per submitted frame on the capture path beside the encoder's own
// time per frame at 1080p: the cadence decisions (interval, hint, stash,
// held-frame action), the output lease and the leased base-unit sink that
// admits, tags and broadcasts the unit. Goal: the host's work under 2 % of
// the encoder's time per frame.
//
// Run from a release build: build/release/bench/capture_encode_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "host/capture_mac/base_au_sink.h"
#include "host/capture_mac/cadence.h"
#include "host/capture_mac/decim_stash.h"
#include "host/capture_mac/encoder_lifecycle.h"
#include "host/capture_mac/held.h"
#include "host/encode_vt_mac/encoder.h"
#include "host/encode_vt_mac/testing/fixtures.h"

namespace {

namespace cm = tavric_host::capture_mac;
namespace broadcast = platform::runtime::broadcast;
using tavric_host::encode_vt_mac::VtAu;
using tavric_host::encode_vt_mac::VtH264Encoder;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

void BM_EncoderPerFrame(benchmark::State& state) {
  std::vector<platform::mac::corevideo::PixelBufferHandle> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(tavric_host::encode_vt_mac::testing::synthetic_frame(kW, kH, i * 9));
  auto enc = VtH264Encoder::new_full(false, kW, kH, 6'000'000, 60, std::nullopt, 6000, std::nullopt, true, [](VtAu) {});
  if (!enc) {
    state.SkipWithError("encoder");
    return;
  }
  std::uint32_t fid = 0;
  for (auto _ : state) {
    auto& pb = pictures[fid % pictures.size()];
    if (!(*enc)->submit(pb.get(), static_cast<std::int64_t>(fid) * 16'667, fid, fid == 0))
      state.SkipWithError("submit");
    (*enc)->flush();
    ++fid;
  }
}

void BM_HostWorkPerFrame(benchmark::State& state) {
  auto chain = std::make_shared<cm::chain::CaptureChain>(0);
  auto proof = std::make_shared<cm::encoder_lifecycle::BaseOutputProof>();
  auto [tx, rx] = broadcast::channel<tavric_host::video_au::BaseAu>(4);
  auto lease = std::make_shared<cm::encoder_lifecycle::EncoderOutputLease>();
  auto sink = cm::base_au_sink::make_base_au_sink_leased(cm::base_au_sink::shared_items(chain, proof, 0, tx, lease, 0));
  cm::cadence::DecimStash<int> stash;
  const std::vector<std::uint8_t> payload(40'000, 0x5a);  // a 1080p delta at a few Mbit/s
  std::uint32_t fid = 0;
  std::uint64_t now = 1'000'000;
  for (auto _ : state) {
    // Capture callback: interval, hint and the stash's latest-wins bookkeeping.
    const cm::cadence::IntervalInputs in{false, false, 6'000'000, std::uint64_t{kW} * kH, 16'667};
    const auto interval = cm::cadence::base_interval_core(false, in);
    benchmark::DoNotOptimize(cm::cadence::hint_interval_us(interval, 16'667, 6'000'000, 16'667));
    stash.put(static_cast<int>(fid), 0);
    auto action = stash.poll(now, now - 16'667, interval, 0, false);
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(lease->force_once(fid, 1));
    // Output thread: the leased sink publishes the unit; a viewer takes it.
    VtAu au;
    au.fid = fid;
    au.keyframe = fid == 0;
    au.pts_us = static_cast<std::int64_t>(now);
    au.data = payload;
    au.codec = "avc1.640028";
    au.width = kW;
    au.height = kH;
    sink(std::move(au));
    benchmark::DoNotOptimize(rx.try_recv());
    ++fid;
    now += 16'667;
  }
}

BENCHMARK(BM_EncoderPerFrame)->Unit(benchmark::kMicrosecond)->Iterations(120);
BENCHMARK(BM_HostWorkPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
