// A 1080p scripted scene (scrolling text, then a still screen) through the
// whole AV1 path: the slot, the worker loop on a virtual clock and the
// SVT-AV1 backend, its units dumped as an IVF file that ffprobe, ffmpeg
// (libdav1d) and the dav1d tool decode unit for unit; the settle refresh of
// the still screen comes 450 ms after the last moving frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/av1_svt_backend.h"
#include "host/capture/capture_mac/testing/forwarding_av1_backend.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/av1_worker/worker.h"
#include "host/media/wire/wire.h"
#include "media-core/frame/wallclock.h"
#include "tests/support/command.h"

namespace tavric_host::capture_mac::av1 {
namespace {

using capture_mac::testing::test_chains;

namespace broadcast = platform::runtime::broadcast;
namespace frame = media_core::frame;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint64_t kFrameUs = 1'000'000 / kFps;
constexpr std::uint32_t kMovingFrames = 45;
// The scene's clock starts here (virtual µs).
constexpr std::uint64_t kStartUs = 10'000'000;
// Scrolled per frame.
constexpr std::uint32_t kScrollPx = 6;

// Dark "text" on a light page: lines of 8 × 14 px glyph cells whose strokes
// come from a hash of (line, column), scrolled up by `offset` pixels.
frame::Frame text_page(std::uint32_t offset, std::uint64_t capture_us) {
  constexpr std::uint32_t kCellW = 8, kCellH = 14, kLine = 20;
  std::vector<std::uint8_t> px(std::size_t{kWidth} * 4 * kHeight, 0xF0);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const std::uint32_t page_y = y + offset;
    const std::uint32_t line = page_y / kLine;
    const std::uint32_t in_line = page_y % kLine;
    if (in_line >= kCellH) continue;
    const std::uint32_t row = in_line * 7 / kCellH;
    for (std::uint32_t x = 40; x + 40 < kWidth; ++x) {
      const std::uint32_t col = x / kCellW;
      const std::uint32_t in_cell = x % kCellW;
      if (in_cell >= 6) continue;
      std::uint32_t h = (line * 2654435761U) ^ (col * 40503U);
      h ^= h >> 13;
      h *= 0x5bd1e995U;
      if ((h >> 7) % 9 == 0) continue;  // a blank between words
      const bool ink = ((h >> (row * 4 + in_cell % 4)) & 1U) != 0;
      if (!ink) continue;
      std::uint8_t* p = px.data() + (std::size_t{y} * kWidth + x) * 4;
      p[0] = 40;
      p[1] = 30;
      p[2] = 20;
    }
  }
  frame::Frame f;
  f.width = kWidth;
  f.height = kHeight;
  f.stride = kWidth * 4;
  f.pixels = frame::SharedBytes(std::move(px));
  f.capture_wallclock_us = capture_us;
  return f;
}

// The capture side as the scene drives it: one slot, the retained frame for
// re-encodes, a virtual clock.
class SceneAdapter final : public av1_worker::Av1LoopAdapter {
 public:
  SceneAdapter(std::shared_ptr<chain::CaptureChain> chain, std::shared_ptr<std::atomic<std::uint32_t>> fid)
      : chain_(std::move(chain)), fid_(std::move(fid)) {}

  av1_worker::Av1Slot& slot() override { return slot_; }
  std::optional<av1_worker::Av1Work> accept_staged(av1_worker::Av1Work work) override { return work; }
  std::uint64_t current_generation() override { return chain_->generation(); }
  bool producer_live() override { return true; }
  bool codec_current() override { return chain_->hints().av1_owns_wire(); }
  void clear_retained() override { retained_.reset(); }
  std::uint64_t last_stage_us() override { return last_stage_; }
  void set_last_stage_us(std::uint64_t us) override { last_stage_ = us; }
  std::uint64_t take_interval_us(const frame::Frame&) override { return kFrameUs; }
  std::uint64_t now_us() override { return now; }
  std::optional<av1_worker::RetainedAv1Still> retained() override {
    if (!retained_) return std::nullopt;
    return av1_worker::RetainedAv1Still{retained_fid_, chain_->generation(), retained_->capture_wallclock_us,
                                        std::nullopt};
  }
  std::optional<frame::Frame> readback(const av1_worker::RetainedAv1Still& still) override {
    if (!retained_ || still.source_fid != retained_fid_) return std::nullopt;
    return *retained_;
  }
  std::uint32_t next_fid() override { return fid_->fetch_add(1); }
  std::uint32_t fps() override { return kFps; }
  av1_worker::GopPolicy gop_policy() override { return chain_av1_gop(*chain_, kFps, false); }

  // The capture callback: stages a captured frame and retains it.
  std::uint32_t capture(frame::Frame f, bool key) {
    const std::uint32_t fid = fid_->fetch_add(1);
    retained_ = f;
    retained_fid_ = fid;
    (void)slot_.stage(key, now, kFrameUs, last_stage_, [&]() -> std::optional<av1_worker::Av1Work> {
      return av1_worker::Av1Work::normal(fid, std::move(f), key, chain_->generation());
    });
    return fid;
  }

  std::uint64_t now = kStartUs;

 private:
  std::shared_ptr<chain::CaptureChain> chain_;
  std::shared_ptr<std::atomic<std::uint32_t>> fid_;
  av1_worker::Av1Slot slot_;
  std::optional<frame::Frame> retained_;
  std::uint32_t retained_fid_ = 0;
  std::uint64_t last_stage_ = 0;
};

// The SVT backend, with what the loop handed it noted by frame id.
class NotingBackend final : public capture_mac::testing::ForwardingAv1Backend {
 public:
  using ForwardingAv1Backend::ForwardingAv1Backend;
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput input) override {
    const auto kind = input.kind;
    const auto fid = input.fid;
    auto outcome = inner().submit(std::move(input));
    if (outcome.kind == av1_worker::SubmitOutcome::Kind::Submitted) submitted.emplace_back(fid, kind);
    return outcome;
  }
  // The encoder works on threads of its own: what it still holds when the
  // scene's clock ends comes out here, however slow the machine.
  void finish() { dynamic_cast<SvtBackend&>(inner()).finish_encoder(); }

  std::vector<std::pair<std::uint32_t, av1_worker::WorkerInputKind>> submitted;
};

void put_le(std::ofstream& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The units as an IVF file, each stamped with its capture time in µs from
// the scene's start (a repeat of a held picture, which shares its capture
// time, one µs later).
std::vector<std::uint64_t> write_ivf(const std::string& path, const std::vector<video_au::BaseAu>& units) {
  std::ofstream out(path, std::ios::binary);
  out.write("DKIF", 4);
  put_le(out, 0, 2);
  put_le(out, 32, 2);
  out.write("AV01", 4);
  put_le(out, units.front().width, 2);
  put_le(out, units.front().height, 2);
  put_le(out, 1'000'000, 4);  // time base 1/1,000,000 s
  put_le(out, 1, 4);
  put_le(out, units.size(), 4);
  put_le(out, 0, 4);
  std::vector<std::uint64_t> pts;
  for (const auto& u : units) {
    std::uint64_t t = u.ts_us - std::min(u.ts_us, kStartUs);
    if (!pts.empty()) t = std::max(t, pts.back() + 1);
    pts.push_back(t);
    put_le(out, u.data.size(), 4);
    put_le(out, t, 8);
    out.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
  return pts;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// One run of the scene; `adaptive`: the viewer's adaptive mode, under which
// the settle refresh is a delta flagged as an idle refresh (else a key).
void run_scene(bool adaptive) {
  auto& hints = test_chains()->primary_chain()->hints();
  hints.active_codec.store(chain_api::kActiveCodecAv1);
  hints.av1_fps.store(kFps);
  hints.target_bitrate.store(2'000'000);
  hints.adaptive.store(adaptive);
  { const auto open = hints.av1_fence.begin(0, chain_api::kActiveCodecAv1, false, frame::wallclock_us()); }

  auto chain = std::make_shared<chain::CaptureChain>(
      9, chain::ChainOptions{.hints = test_chains()->primary_chain()->shared_hints()});
  auto channel = broadcast::channel<video_au::BaseAu>(256);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto fid = std::make_shared<std::atomic<std::uint32_t>>(1);
  SceneAdapter adapter(chain, fid);
  NotingBackend backend(svt_backend_factory(std::make_shared<tier_select::Av1Ring>())(BackendParts{
      chain, tx, std::make_shared<std::atomic<std::uint64_t>>(0), fid, [&] { return adapter.now; }, {}, {}}));

  std::vector<video_au::BaseAu> units;
  const auto drain = [&] {
    while (auto u = rx.try_recv()) units.push_back(std::move(*u));
  };
  std::uint32_t last_moving_fid = 0;
  {
    av1_worker::Av1Worker worker(adapter, backend);
    std::uint32_t n = 0;
    const std::uint64_t end = kStartUs + 2'000'000;
    while (adapter.now < end) {
      const auto wait = worker.turn();
      drain();
      if (!wait) continue;
      const std::uint64_t next_capture = n < kMovingFrames ? kStartUs + n * kFrameUs : UINT64_MAX;
      if (next_capture <= adapter.now + static_cast<std::uint64_t>(wait->count())) {
        adapter.now = std::max(adapter.now, next_capture);
        last_moving_fid = adapter.capture(text_page(n * kScrollPx, adapter.now), n == 0);
        ++n;
      } else {
        adapter.now += static_cast<std::uint64_t>(wait->count());
      }
    }
  }
  backend.finish();
  drain();
  hints.active_codec.store(0);
  hints.av1_fps.store(0);
  hints.target_bitrate.store(0);
  hints.adaptive.store(false);

  const auto settle = std::find_if(backend.submitted.begin(), backend.submitted.end(),
                                   [](const auto& s) { return s.second == av1_worker::WorkerInputKind::Settle; });
  ASSERT_NE(settle, backend.submitted.end()) << "no settle refresh";
  const auto index_of = [&](std::uint32_t id) {
    const auto it = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.fid == id; });
    return it == units.end() ? -1 : static_cast<int>(it - units.begin());
  };
  const int moving_at = index_of(last_moving_fid);
  const int settle_at = index_of(settle->first);
  ASSERT_GE(moving_at, 0);
  ASSERT_GT(settle_at, moving_at);
  ASSERT_EQ(units.front().kind, wire::KIND_KEY);
  EXPECT_EQ(units.front().width, kWidth);
  EXPECT_EQ(units.front().height, kHeight);
  const auto& settled = units[static_cast<std::size_t>(settle_at)];
  EXPECT_EQ(settled.idle_refresh, adaptive);
  EXPECT_EQ(settled.kind, adaptive ? wire::KIND_DELTA : wire::KIND_KEY);

  const std::string ivf = ::testing::TempDir() + (adaptive ? "av1_scene_adaptive.ivf" : "av1_scene.ivf");
  const auto pts = write_ivf(ivf, units);

  // ffprobe shows every unit, keys where the encoder made them, at the
  // stamped times.
  const auto probe = test_support::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "frame=key_frame,pts", "-of", "csv=p=0", ivf});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const auto frames = lines_of(probe.out);
  ASSERT_EQ(frames.size(), units.size()) << probe.out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    const bool key = frames[i].starts_with("1,");
    EXPECT_EQ(key, units[i].kind == wire::KIND_KEY) << frames[i];
    EXPECT_EQ(frames[i].substr(frames[i].find(',') + 1), std::to_string(pts[i]));
  }
  EXPECT_EQ(pts[static_cast<std::size_t>(settle_at)] - pts[static_cast<std::size_t>(moving_at)],
            av1_worker::kSettleDelayUs);

  // ffmpeg's libdav1d decodes one picture a unit, and the dav1d tool decodes
  // the same pictures.
  const auto framemd5 =
      test_support::run_command({"ffmpeg", "-v", "error", "-c:v", "libdav1d", "-i", ivf, "-f", "framemd5", "-"});
  ASSERT_EQ(framemd5.exit_code, 0) << framemd5.err;
  EXPECT_EQ(lines_of(framemd5.out).size(), units.size());
  const auto ff_md5 = test_support::run_command({"ffmpeg", "-v", "error", "-c:v", "libdav1d", "-i", ivf, "-f",
                                                 "rawvideo", "-pix_fmt", "yuv420p", "-f", "md5", "-"});
  ASSERT_EQ(ff_md5.exit_code, 0) << ff_md5.err;
  const std::string md5_path = ::testing::TempDir() + "av1_scene.md5";
  const auto dav1d = test_support::run_command({"dav1d", "-q", "-i", ivf, "--muxer", "md5", "-o", md5_path});
  ASSERT_EQ(dav1d.exit_code, 0) << dav1d.err;
  std::ifstream md5_in(md5_path);
  std::string dav1d_md5;
  md5_in >> dav1d_md5;
  EXPECT_NE(ff_md5.out.find(dav1d_md5), std::string::npos) << ff_md5.out << " vs " << dav1d_md5;
  const auto frame_count = test_support::run_command({"dav1d", "-i", ivf, "--muxer", "null", "-o", "/dev/null"},
                                                     test_support::Stderr::into_out);
  EXPECT_NE(frame_count.out.find("Decoded " + std::to_string(units.size()) + "/" + std::to_string(units.size())),
            std::string::npos)
      << frame_count.out;
  // A failed run leaves the file for a look.
  if (!::testing::Test::HasFailure()) std::remove(ivf.c_str());
  std::remove(md5_path.c_str());
}

TEST(Av1Scene, ScrollingTextThenStillDecodesEveryUnitAndSettles450MsAfterTheLastMovingFrame) {
  for (const char* tool : {"ffprobe", "ffmpeg", "dav1d"}) {
    if (!test_support::tool_available(tool)) GTEST_SKIP() << tool << " not installed";
  }
  for (const bool adaptive : {true, false}) {
    SCOPED_TRACE(adaptive ? "adaptive: a keyless settle refresh" : "a settle key");
    run_scene(adaptive);
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::av1
