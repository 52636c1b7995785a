// The SVT-AV1 backend behind the AV1 worker: what it publishes on the base
// broadcast decodes, a forced key is a key, a held picture comes out when the
// screen goes quiet, failures are counted and turn the rung unhealthy only
// when the encoder cannot be made.
#include "host/capture/capture_mac/av1_svt_backend.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/capture/capture_mac/ladder_ports.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/wire/wire.h"
#include "host/platform/quality_floor/quality_floor.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chain_facts/testing/owner_fact_sink.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "tests/support/scratch_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tavric_host::capture_mac::av1 {
namespace {

using capture_mac::testing::test_chains;

namespace broadcast = platform::runtime::broadcast;
namespace frame = media_core::frame;

struct StateRestore {
  StateRestore() {
    test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
    test_chains()->primary_chain()->hints().av1_fps.store(30);
    test_chains()->primary_chain()->hints().target_bitrate.store(600'000);
    test_chains()->primary_chain()->hints().av1_healthy.store(false);
  }
  ~StateRestore() {
    test_chains()->primary_chain()->hints().active_codec.store(0);
    test_chains()->primary_chain()->hints().av1_healthy.store(false);
    test_chains()->primary_chain()->hints().av1_fps.store(0);
    test_chains()->primary_chain()->hints().target_bitrate.store(0);
  }
};

frame::Frame scripted_frame(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t{w} * 4 * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const bool bar = (x + n * 8) % w < 24;
      p[0] = bar ? 230 : static_cast<std::uint8_t>(x);
      p[1] = bar ? 40 : static_cast<std::uint8_t>(y);
      p[2] = 128;
      p[3] = 255;
    }
  }
  frame::Frame f;
  f.width = w;
  f.height = h;
  f.stride = w * 4;
  f.pixels = frame::SharedBytes(std::move(px));
  f.capture_wallclock_us = frame::wallclock_us();
  return f;
}

av1_worker::WorkerInput input(frame::Frame f, std::uint32_t fid, bool key) {
  av1_worker::WorkerInput in;
  in.frame = std::move(f);
  in.fid = fid;
  in.src_gen = 0;
  in.want_kf = key;
  return in;
}

// Pictures dav1d shows for the units, in order; -1 when it refused one.
int decoded_pictures(const std::vector<video_au::BaseAu>& units) {
  const AVCodec* codec = avcodec_find_decoder_by_name("libdav1d");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  int pictures = avcodec_open2(ctx, codec, nullptr) < 0 ? -1 : 0;
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx, pic) >= 0) {
      ++pictures;
      av_frame_unref(pic);
    }
  };
  for (const auto& u : units) {
    if (pictures < 0 || av_new_packet(pkt, static_cast<int>(u.data.size())) < 0) break;
    std::memcpy(pkt->data, u.data.data(), u.data.size());
    if (avcodec_send_packet(ctx, pkt) < 0) pictures = -1;
    av_packet_unref(pkt);
    if (pictures >= 0) receive();
  }
  if (pictures >= 0) {
    (void)avcodec_send_packet(ctx, nullptr);
    receive();
  }
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

// Its chain shares the primary's hints, as the registry's chains do.
struct Rig {
  std::shared_ptr<chain::CaptureChain> chain = std::make_shared<chain::CaptureChain>(
      9, chain::ChainOptions{.hints = test_chains()->primary_chain()->shared_hints()});
  std::pair<broadcast::Sender<video_au::BaseAu>, broadcast::Receiver<video_au::BaseAu>> channel =
      broadcast::channel<video_au::BaseAu>(64);
  std::shared_ptr<std::atomic<std::uint64_t>> errors = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> fid = std::make_shared<std::atomic<std::uint32_t>>(1000);
  std::shared_ptr<tier_select::Av1Ring> ring = std::make_shared<tier_select::Av1Ring>();
  // The viewer's last input (wall µs, 0: none yet).
  std::shared_ptr<std::atomic<std::uint64_t>> last_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<measure_pin::MeasurePin> measure;
  std::unique_ptr<av1_worker::EncoderBackend> backend = svt_backend_factory(ring)(
      BackendParts{chain, channel.first, errors, fid, {}, [input = last_input] { return input->load(); }, measure});

  Rig() = default;
  explicit Rig(std::shared_ptr<measure_pin::MeasurePin> pin) : measure(std::move(pin)) {}

  // Prepares and submits as the worker's encode step does.
  av1_worker::SubmitOutcome encode(av1_worker::WorkerInput in) {
    if (!backend->prepare(in)) return av1_worker::SubmitOutcome::failed("not prepared");
    auto kept = input({}, in.fid, in.want_kf);
    kept.kind = in.kind;
    auto outcome = backend->submit(std::move(in));
    if (outcome.kind == av1_worker::SubmitOutcome::Kind::Failed) backend->submit_failed(kept, outcome.error);
    return outcome;
  }
  std::vector<video_au::BaseAu> units() {
    std::vector<video_au::BaseAu> out;
    while (auto u = channel.second.try_recv()) out.push_back(std::move(*u));
    return out;
  }
};

TEST(SvtBackend, PublishedUnitsDecodeAndAForcedKeyIsAKey) {
  StateRestore restore;
  Rig rig;
  constexpr std::uint32_t kFrames = 8;
  constexpr std::uint32_t kForced = 5;
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    const auto outcome = rig.encode(input(scripted_frame(320, 240, n), 10 + n, n == kForced));
    ASSERT_EQ(outcome.kind, av1_worker::SubmitOutcome::Kind::Submitted) << outcome.error;
  }
  EXPECT_TRUE(test_chains()->primary_chain()->hints().av1_healthy.load());
  // Still within the frame interval (a clock not past the last submission):
  // asked again a frame interval later, nothing pushed.
  const auto again = rig.backend->quiet(0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->count(), 33'333);
  auto units = rig.units();
  EXPECT_LT(units.size(), kFrames);
  // A quiet interval later the held newest picture comes out.
  EXPECT_FALSE(rig.backend->quiet(frame::wallclock_us() + 1'000'000).has_value());
  for (auto& u : rig.units()) units.push_back(std::move(u));
  ASSERT_EQ(units.size(), kFrames);
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(units[n].fid, 10 + n);
    EXPECT_EQ(units[n].codec, "av01.0.13M.08");
    EXPECT_EQ(units[n].width, 320u);
    EXPECT_EQ(units[n].height, 240u);
    EXPECT_FALSE(units[n].idle_refresh);
    EXPECT_EQ(units[n].kind, n == 0 || n == kForced ? wire::KIND_KEY : wire::KIND_DELTA);
  }
  EXPECT_EQ(decoded_pictures(units), static_cast<int>(kFrames));
  // The forced key starts a decodable stream of its own.
  const std::vector<video_au::BaseAu> from_key(units.begin() + kForced, units.end());
  EXPECT_EQ(decoded_pictures(from_key), static_cast<int>(from_key.size()));
  // Every unit is in the host's ring, the keys among them.
  EXPECT_EQ(rig.ring->size(), kFrames);
  const auto keys = rig.ring->key_bytes_since(0, 4);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], units[0].data.size());
  EXPECT_EQ(keys[1], units[kForced].data.size());
  EXPECT_EQ(rig.errors->load(), 0u);
}

// With a measurement running, the AV1 path dumps every published unit as
// "av01", samples the image it hands the encoder and writes the source of
// each key it retained.
TEST(SvtBackend, AMeasurementDumpsTheUnitsTheirSourcesAndTheKeysSources) {
  StateRestore restore;
  test_support::ScratchDir scratch{"av1-measure"};
  const std::filesystem::path& dir = scratch.path();
  std::ofstream(dir / "pin") << "record m1\n";
  auto measure = std::make_shared<measure_pin::MeasurePin>(measure_pin::Config{dir / "pin", dir, true});
  Rig rig(measure);
  for (std::uint32_t n = 0; n < 4; ++n) {
    ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, n), 10 + n, n == 0)).kind,
              av1_worker::SubmitOutcome::Kind::Submitted);
  }
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  const auto units = rig.units();
  ASSERT_EQ(units.size(), 4u);
  measure->drain_cold_writer();
  const auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string index = read("m1.au.jsonl");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 4) << index;
  EXPECT_NE(index.find(R"("fid":10,"key":true,)"), std::string::npos) << index;
  EXPECT_EQ(index.find(R"("codec":"av01")"), index.find(R"("codec")")) << index;
  std::size_t bytes = 0;
  for (const auto& u : units) bytes += u.data.size();
  EXPECT_EQ(read("m1.au.bin").size(), bytes);
  EXPECT_NE(read("m1.src.jsonl").find(R"("fid":10,"fmt":"bgra","W":320,"H":240)"), std::string::npos);
  EXPECT_EQ(read("m1.key-10.bgra").size(), std::size_t{320} * 240 * 4) << "the key's source, packed";
}

// Keys count as the chain's key budget only while their source is in force;
// a retired source's key still goes out, since lanes judge it themselves.
TEST(SvtBackend, KeyOfARetiredSourceIsPublishedButRecordsNoKeyBudget) {
  StateRestore restore;
  Rig rig;
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, true)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  auto units = rig.units();
  ASSERT_EQ(units.size(), 1u);
  const auto current = rig.chain->keyframes().last_key_budget();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->fid, 1u);

  rig.chain->keyframes().clear_key_budget();
  rig.chain->bump_generation();  // the key below was staged for the source before
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 1), 2, true)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  (void)rig.backend->quiet(frame::wallclock_us() + 2'000'000);
  units = rig.units();
  const auto retired = std::find_if(units.begin(), units.end(), [](const auto& u) { return u.fid == 2; });
  ASSERT_NE(retired, units.end());
  EXPECT_EQ(retired->kind, wire::KIND_KEY);
  EXPECT_FALSE(rig.chain->keyframes().last_key_budget().has_value());
}

// A settle refresh the loop reserved comes out flagged as an idle refresh and
// counts in the settle statistics; other units do not.
TEST(SvtBackend, ReservedSettleRefreshIsAnIdleRefreshUnit) {
  StateRestore restore;
  Rig rig;
  auto origins = std::make_shared<av1_worker::SettleOrigins>();
  rig.backend->bind_settle_origins(origins);
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, false)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  origins->reserve(2);
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 2, false)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  const auto units = rig.units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_FALSE(units[0].idle_refresh);
  EXPECT_EQ(units[1].fid, 2u);
  EXPECT_TRUE(units[1].idle_refresh);
  const auto stats = origins->take_settle_aus();
  EXPECT_EQ(stats.aus, 1u);
  EXPECT_EQ(stats.bytes, units[1].data.size());
  EXPECT_EQ(origins->size(), 0u);
  EXPECT_EQ(rig.backend->encoder_gop(), av1_worker::GopPolicy::default_policy());
}

// This library cannot change the preset of a running encoder: sustained
// motion's quicker preset is noted once and taken by the next encoder made,
// instead of remaking the encoder (and sending a key) for it. A viewer's
// input in the last half second holds motion off.
TEST(SvtBackend, MotionPresetWaitsForTheNextCreation) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> input_before_us;  // before every frame; none: no input
    std::size_t deferrals;
    const char* next_preset;
  };
  for (const Case& c : {Case{"no input", std::nullopt, 1, "preset=13"},
                        Case{"input 100 ms before every frame", 100'000, 0, "preset=11"}}) {
    StateRestore restore;
    platform::env::ScopedVar quick("TAVRIC_SW_MOTION_PRESET", "13");
    platform::env::ScopedVar no_preset("TAVRIC_AV1_PRESET", std::nullopt);
    test_chains()->primary_chain()->hints().target_bitrate.store(4'000'000);  // creation preset 11
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    Rig rig;
    const std::uint64_t t0 = frame::wallclock_us();
    for (std::uint32_t n = 0; n <= 21; ++n) {
      auto f = scripted_frame(320, 240, n);
      f.capture_wallclock_us = t0 + std::uint64_t{n} * 100'000;  // a full change every 100 ms
      if (c.input_before_us) rig.last_input->store(f.capture_wallclock_us - *c.input_before_us);
      ASSERT_EQ(rig.encode(input(std::move(f), n + 1, n == 0)).kind, av1_worker::SubmitOutcome::Kind::Submitted)
          << c.what;
    }
    EXPECT_EQ(log->count("SVT-AV1 (re)created for AV1 rung"), 1u) << c.what;
    EXPECT_EQ(log->count("SVT-AV1 preset cannot change on a running encoder"), c.deferrals) << c.what;
    // A new size makes a new encoder, which takes the motion preset.
    auto bigger = scripted_frame(352, 288, 22);
    bigger.capture_wallclock_us = t0 + 2'200'000;
    ASSERT_EQ(rig.encode(input(std::move(bigger), 30, true)).kind, av1_worker::SubmitOutcome::Kind::Submitted)
        << c.what;
    const auto lines = log->lines();
    std::vector<std::string> created;
    for (const auto& l : lines) {
      if (l.starts_with("SVT-AV1 (re)created for AV1 rung")) created.push_back(l);
    }
    ASSERT_EQ(created.size(), 2u) << c.what;
    EXPECT_NE(created[0].find("preset=11"), std::string::npos) << created[0];
    EXPECT_NE(created[1].find(c.next_preset), std::string::npos) << c.what << ": " << created[1];
    platform::log::testing::reset_global();
  }
}

// This library takes no rate change on a running encoder: a new target, even
// a small cut at the same preset, makes a new encoder, whose first unit is a
// key; the same target keeps the encoder.
TEST(SvtBackend, ARateChangeRemakesTheEncoderAndStartsOnAKey) {
  StateRestore restore;
  platform::env::ScopedVar no_preset("TAVRIC_AV1_PRESET", std::nullopt);
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Rig rig;
  struct Step {
    std::uint32_t rate;
    std::size_t creations;
  };
  std::uint32_t n = 0;
  for (const Step step : {Step{2'000'000, 1}, Step{2'000'000, 1}, Step{2'500'000, 2}, Step{3'100'000, 3}}) {
    SCOPED_TRACE(step.rate);
    test_chains()->primary_chain()->hints().target_bitrate.store(step.rate);
    for (int i = 0; i < 2; ++i, ++n) {
      ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, n), n + 1, n == 0)).kind,
                av1_worker::SubmitOutcome::Kind::Submitted);
    }
    EXPECT_EQ(log->count("SVT-AV1 (re)created for AV1 rung"), step.creations);
  }
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  platform::log::testing::reset_global();
  const auto units = rig.units();
  ASSERT_EQ(units.size(), n);
  // Keys where an encoder began: frames 1, 5 and 7.
  for (const auto& u : units) EXPECT_EQ(u.kind == wire::KIND_KEY, u.fid == 1 || u.fid == 5 || u.fid == 7) << u.fid;
  EXPECT_EQ(decoded_pictures(units), static_cast<int>(n));
}

TEST(SvtBackend, AFailedSubmitIsCountedAndTheEncoderGoesOn) {
  StateRestore restore;
  Rig rig;
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, false)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  auto torn = scripted_frame(320, 240, 1);
  torn.pixels = frame::SharedBytes(std::vector<std::uint8_t>(100));
  const auto failed = rig.encode(input(torn, 2, false));
  EXPECT_EQ(failed.kind, av1_worker::SubmitOutcome::Kind::Failed);
  EXPECT_EQ(rig.errors->load(), 1u);
  // A failed submission leaves the rung healthy and the encoder in use.
  EXPECT_TRUE(test_chains()->primary_chain()->hints().av1_healthy.load());
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 2), 3, false)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  const auto units = rig.units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].fid, 1u);
  EXPECT_EQ(units[1].fid, 3u);
  EXPECT_EQ(decoded_pictures(units), 2);
}

// Ladders whose only answer is whether the top rung is in force.
struct TopRungLadders final : chain_ladder::Ladders {
  bool top = false;
  void ensure(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void bind_source(std::uint32_t, std::uint64_t) override {}
  std::uint32_t fps_cap(std::uint32_t) override { return 0; }
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t) override { return std::nullopt; }
  chain_ladder::PlatformTargets targets(std::uint32_t) override { return {1'500'000, top}; }
};

// The top rung is part of the encoder's identity (so a change remakes it
// with or without the quantiser floor) only while the floor is configured.
TEST(SvtBackend, TheTopRungCountsOnlyWithItsQuantiserFloor) {
  auto ladders = std::make_shared<TopRungLadders>();
  const auto chain =
      std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders),
                                                                   .hints = std::make_shared<chain_api::ChainHints>()});
  auto [tx, rx] = broadcast::channel<video_au::BaseAu>(4);
  SvtBackend backend(BackendParts{chain, tx, std::make_shared<std::atomic<std::uint64_t>>(0), nullptr, {}, {}, {}},
                     nullptr, std::make_shared<std::mutex>());
  struct Case {
    bool floor;
    bool top;
    bool top_rung;
  };
  for (const Case& c : {Case{false, true, false}, Case{true, true, true}, Case{true, false, false}}) {
    const platform::env::Switch<bool>::ScopedOverride floor(quality_floor::top_rung_override_switch(), c.floor);
    ladders->top = c.top;
    EXPECT_EQ(backend.wanted(320, 240, 0).top_rung, c.top_rung) << "floor " << c.floor << ", top " << c.top;
  }
}

// Each re-encode of the retained still says what it was; a settle refresh
// that fails is reported as such and is not counted as an encoder error.
TEST(SvtBackend, ReEncodesOfTheRetainedStillSayWhatTheyWere) {
  StateRestore restore;
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Rig rig;
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, true)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  using Kind = av1_worker::WorkerInputKind;
  struct Case {
    Kind kind;
    bool key;
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {Kind::Cadence, false, "AV1 retained real frame admitted at cadence deadline", "reason=\"cadence-retained\""},
      {Kind::Settle, true, "AV1 settle refresh submitted", "reason=\"settle-key\""},
      {Kind::Settle, false, "AV1 settle refresh submitted", "reason=\"settle-delta\""},
      {Kind::Idle, true, "AV1 settle refresh submitted", "reason=\"idle-key\""},
  };
  std::uint32_t fid = 10;
  for (const auto& c : cases) {
    auto in = input(scripted_frame(320, 240, 0), ++fid, c.key);
    in.kind = c.kind;
    in.source_fid = 1;
    const auto before = log->lines().size();
    ASSERT_EQ(rig.encode(std::move(in)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
    const auto lines = log->lines();
    std::vector<std::string> said;
    for (auto i = before; i < lines.size(); ++i)
      if (lines[i].starts_with(c.line)) said.push_back(lines[i]);
    ASSERT_EQ(said.size(), 1u) << c.line;
    EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("retained_source_fid=1"), std::string::npos) << said[0];
  }
  EXPECT_EQ(log->count("AV1 settle refresh submitted"), 3u);
  EXPECT_EQ(log->count("AV1 retained real frame admitted at cadence deadline"), 1u);
  // A staged frame says nothing of the kind.
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 1), ++fid, false)).kind,
            av1_worker::SubmitOutcome::Kind::Submitted);
  EXPECT_EQ(log->count("AV1 settle refresh submitted"), 3u);

  auto torn = scripted_frame(320, 240, 2);
  torn.pixels = frame::SharedBytes(std::vector<std::uint8_t>(100));
  auto settle = input(torn, ++fid, false);
  settle.kind = Kind::Settle;
  EXPECT_EQ(rig.encode(std::move(settle)).kind, av1_worker::SubmitOutcome::Kind::Failed);
  EXPECT_EQ(log->count("SVT-AV1 settle refresh: "), 1u);
  EXPECT_EQ(log->count("SVT-AV1 submit_bgra: "), 0u);
  EXPECT_EQ(rig.errors->load(), 0u);
  EXPECT_EQ(rig.encode(input(torn, ++fid, false)).kind, av1_worker::SubmitOutcome::Kind::Failed);
  EXPECT_EQ(log->count("SVT-AV1 submit_bgra: "), 1u);
  EXPECT_EQ(rig.errors->load(), 1u);
  platform::log::testing::reset_global();
}

TEST(SvtBackend, AnEncoderThatCannotBeMadeTurnsTheRungUnhealthy) {
  StateRestore restore;
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  Rig rig;
  EXPECT_FALSE(rig.backend->prepare(input(scripted_frame(32, 32, 0), 1, false)));
  EXPECT_FALSE(test_chains()->primary_chain()->hints().av1_healthy.load());
  EXPECT_TRUE(rig.units().empty());
}

TEST(SvtBackend, UnitsOfAnotherCodecGoNowhere) {
  StateRestore restore;
  Rig rig;
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, false)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
  test_chains()->primary_chain()->hints().active_codec.store(0);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  EXPECT_TRUE(rig.units().empty());
  EXPECT_EQ(rig.ring->size(), 0u);
}

// The primary chain's ladder over the host's ports, driven by one session's
// allocations: the tier the session commits is the codec the ladder
// publishes (through the AV1 output fence).
struct PrimaryLadder {
  ladder_alloc::AllocRegistry registry;
  // The host's key-saver board, which the sessions join and the ports read.
  std::shared_ptr<tier_select::KeySaverRates> rates = std::make_shared<tier_select::KeySaverRates>();
  std::shared_ptr<chain_ladder::ChainLadderTable> table = chain_ladder::ChainLadderTable::make(
      registry,
      std::make_shared<chain::LadderPorts>(test_chains(), nullptr, native_policy::Policy{},
                                           test_chains()->primary_chain()->shared_hints(), nullptr, nullptr, rates));
  ladder_alloc::SessionAllocator session{registry, frame::wallclock_us()};
  PrimaryLadder() {
    (void)test_chains()->primary_chain();
    table->ensure(0, 1'500'000, 0);
  }
  ~PrimaryLadder() {
    table->retire(0);
    // The ladder's chroma target stays on the primary's hints, which the
    // registry's chains share: leave none, as a fresh process has.
    test_chains()->primary_chain()->hints().chroma_bitrate.store(0);
    // Leave the fence open, as a fresh process has it.
    const auto guard = test_chains()->primary_chain()->hints().av1_fence.begin(0, chain_api::kActiveCodecAv1, false,
                                                                               frame::wallclock_us());
  }
  // What the session's tick book publishes once tier selection has decided.
  void commit(media_core::ladder::Tier tier) {
    const bool av1 = tier == media_core::ladder::Tier::Av1;
    session.set_tier(tier);
    session.publish_inner_with_intent(600'000, {{0, 1}}, std::nullopt, 1'500'000, av1, false, true,
                                      frame::wallclock_us(), 0, std::nullopt);
    table->tick_all(frame::wallclock_us());
  }
};

// Encodes `n` frames from `first` as the capture callback hands them on the
// AV1 path: a key when the chain's forced-key flag was armed.
void encode_frames(Rig& rig, std::uint32_t first, std::uint32_t n) {
  for (std::uint32_t i = first; i < first + n; ++i) {
    const bool key = test_chains()->primary_chain()->take_force_kf();
    ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, i), 100 + i, key)).kind,
              av1_worker::SubmitOutcome::Kind::Submitted);
  }
}

TEST(SvtBackend, ACommittedAv1TierTakesTheWireFromAKeyAndLeavingItTakesTheWireBack) {
  StateRestore restore;
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  PrimaryLadder ladder;
  Rig rig;
  ladder.commit(media_core::ladder::Tier::Main);
  EXPECT_EQ(test_chains()->primary_chain()->hints().active_codec.load(), 0) << "the main tier publishes H.264";
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fence.state(), chain_api::kFenceClosed);

  ladder.commit(media_core::ladder::Tier::Av1);
  EXPECT_EQ(test_chains()->primary_chain()->hints().active_codec.load(), chain_api::kActiveCodecAv1);
  encode_frames(rig, 0, 4);
  auto first = rig.units();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().kind, wire::KIND_KEY);
  EXPECT_EQ(decoded_pictures(first), static_cast<int>(first.size()));

  // Back to main: the encoder, kept, still holds its newest picture, and
  // nothing of it reaches the wire.
  ladder.commit(media_core::ladder::Tier::Main);
  EXPECT_EQ(test_chains()->primary_chain()->hints().active_codec.load(), 0);
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fence.state(), chain_api::kFenceClosed);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  EXPECT_TRUE(rig.units().empty());

  // AV1 again, on the same encoder: the viewer decoded H.264 in between, so
  // the delta the encoder still owed from before must not open the switch;
  // the first unit out is the key the ladder's codec change asked for.
  // The key the move to main asked for went to H.264; the AV1 encoder is
  // handed one more delta, which it holds across the switch.
  (void)test_chains()->primary_chain()->take_force_kf();
  ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 4), 104, false)).kind,
            av1_worker::SubmitOutcome::Kind::Submitted);
  EXPECT_TRUE(rig.units().empty());
  ladder.commit(media_core::ladder::Tier::Av1);
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fence.state(), chain_api::kFenceOpening);
  encode_frames(rig, 5, 4);
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);
  const auto second = rig.units();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().kind, wire::KIND_KEY);
  EXPECT_EQ(second.front().fid, 105u) << "the stale picture of frame 104 stayed off the wire";
  EXPECT_EQ(decoded_pictures(second), static_cast<int>(second.size())) << "decodable from its first unit";
}

// A session's key-saver tier sets the frame rate the ladder publishes for
// the AV1 encoder (the lowest of the sessions' rates); without one the rate
// follows the bitrate.
TEST(SvtBackend, TheKeySaverRateOfASessionIsTheAv1FrameRateTheLadderPublishes) {
  StateRestore restore;
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  PrimaryLadder ladder;
  Rig rig;
  auto slow = ladder.rates->join();
  auto fast = ladder.rates->join();
  slow.set(6);
  fast.set(12);
  ladder.commit(media_core::ladder::Tier::Av1);
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fps.load(), 6u);
  EXPECT_EQ(dynamic_cast<SvtBackend&>(*rig.backend).wanted(320, 240, 0).fps, 6u);
  slow.clear();
  ladder.commit(media_core::ladder::Tier::Av1);
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fps.load(), 12u)
      << "the slower session's end leaves the other's rate";
  fast.clear();
  ladder.commit(media_core::ladder::Tier::Av1);
  EXPECT_EQ(test_chains()->primary_chain()->hints().av1_fps.load(), 5u) << "600 kbit/s without a key-saver tier";
}

TEST(CreationPreset, ByRateAndSwitch) {
  platform::env::ScopedVar none("TAVRIC_AV1_PRESET", std::nullopt);
  EXPECT_EQ(creation_preset(3'000'000), 8u);
  EXPECT_EQ(creation_preset(3'000'001), 11u);
  platform::env::ScopedVar low("TAVRIC_AV1_PRESET", "5");
  EXPECT_EQ(creation_preset(3'000'000), 7u) << "never below 7";
}

namespace rp = recovery_publication;

// A chain's recovery owner with a native key claim on `source`, waiting for
// a capture.
struct OwnedClaim {
  rp::testing::ScriptedOwner scripted;
  std::shared_ptr<chain_facts::RecoveryOwner> owner = std::make_shared<chain_facts::ChainRecovery>(scripted.owner);
  std::optional<rp::NativeReceipt> receipt;

  void open(std::uint64_t source) {
    receipt = scripted.owner.claim_native_with_source(source, scripted.clock->wall_us, 2'000'000, nullptr);
    ASSERT_TRUE(receipt.has_value());
    ASSERT_TRUE(scripted.owner.needs_capture());
  }
};

// The unit the owner's capture made is published, and its publication
// settles the claim only when it is a key sent for the chain's source by the
// encoder whose budget session is the chain's; a unit that goes nowhere
// gives the submission up unsettled.
TEST(SvtBackendRecovery, APublishedKeySettlesTheRecoveryItServes) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> before_output;
    bool published;
    bool settled;
    rp::NativeFailureKind reason;
  };
  const std::vector<Case> cases = {
      {"sent for the chain's source", [](Rig&) {}, true, true, rp::NativeFailureKind::UnclassifiedDrop},
      {"the source moved on", [](Rig& r) { r.chain->bump_generation(); }, true, false,
       rp::NativeFailureKind::OutputNotEligible},
      {"a newer encoder's budget session", [](Rig& r) { (void)r.chain->keyframes().begin_av1_budget_session(); }, true,
       false, rp::NativeFailureKind::OutputNotEligible},
      {"AV1 no longer the codec", [](Rig& r) { r.chain->hints().active_codec.store(0); }, false, false,
       rp::NativeFailureKind::UnclassifiedDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateRestore restore;
    Rig rig;
    OwnedClaim claim;
    const std::uint64_t gen = rig.chain->generation();
    rig.backend->set_recovery_owner(claim.owner, gen);
    ASSERT_EQ(rig.encode(input(scripted_frame(320, 240, 0), 1, false)).kind,
              av1_worker::SubmitOutcome::Kind::Submitted);
    claim.open(gen);
    auto second = input(scripted_frame(320, 240, 1), 2, false);
    second.src_gen = gen;
    ASSERT_EQ(rig.encode(std::move(second)).kind, av1_worker::SubmitOutcome::Kind::Submitted);
    EXPECT_FALSE(claim.scripted.owner.needs_capture());
    c.before_output(rig);
    (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);

    const auto units = rig.units();
    const auto unit = std::find_if(units.begin(), units.end(), [](const auto& u) { return u.fid == 2; });
    ASSERT_EQ(unit != units.end(), c.published);
    if (c.published) EXPECT_EQ(unit->kind, wire::KIND_KEY);  // the owner's capture is a key
    const auto state = claim.receipt->snapshot();
    EXPECT_EQ(state.output == rp::NativeOutput::Published, c.settled);
    EXPECT_EQ(claim.scripted.owner.view().current.has_value(), !c.settled);
    if (c.settled) {
      ASSERT_TRUE(state.published.has_value());
      EXPECT_EQ(state.published->second, 2u);
      EXPECT_EQ(state.failed_attempts, 0u);
    } else {
      EXPECT_EQ(state.failed_attempts, 1u);
      ASSERT_TRUE(state.source_diagnostic.last_failure.has_value());
      EXPECT_EQ(state.source_diagnostic.last_failure->reason.kind, c.reason);
    }
  }
}

// The whole road on a still screen: the chain's fact sink names its owner,
// the owner's need arms the worker's idle key, the retained frame is
// re-encoded as the key the owner asked for, and its publication settles
// the claim.
TEST(SvtBackendRecovery, AnEpisodeOnAStillScreenIsAnsweredByAnIdleKeyThatSettlesIt) {
  StateRestore restore;
  Rig rig;
  OwnedClaim claim;
  auto sinks = std::make_shared<chain_facts::SinkTable>();
  sinks->install(rig.chain->sid(), std::make_shared<chain_facts::testing::OwnerFactSink>(claim.owner));
  rig.chain->hand_fact_sinks(sinks);
  const std::uint64_t gen = rig.chain->generation();

  namespace cv = platform::mac::corevideo;
  auto pb = cv::make(128, 128, cv::kPixelFormat32BGRA, {});
  ASSERT_TRUE(pb.has_value());
  auto stash = std::make_shared<pixels::SettleStash>();
  auto retained = pixels::RetainedPixelBuffer::retain(pb->get(), 5, gen);
  retained.av1_capture_us = frame::wallclock_us();
  stash->put(std::move(retained));
  auto slot = std::make_shared<av1_worker::Av1Slot>();
  MacAv1Adapter adapter(rig.chain, slot, rig.fid, stash, std::make_shared<std::atomic<std::uint64_t>>(0));
  ASSERT_EQ(adapter.recovery_owner(), claim.owner);
  av1_worker::Av1Worker worker(adapter, *rig.backend);

  // The screen's last frame, encoded before the viewer's loss.
  auto last = input(scripted_frame(128, 128, 0), 5, false);
  last.src_gen = gen;
  worker.encode(std::move(last));
  claim.open(gen);
  const std::uint32_t idle_fid = rig.fid->load();
  EXPECT_EQ(worker.turn(), std::nullopt);  // the idle key
  EXPECT_FALSE(claim.scripted.owner.needs_capture());
  (void)rig.backend->quiet(frame::wallclock_us() + 1'000'000);

  const auto units = rig.units();
  const auto key = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.fid == idle_fid; });
  ASSERT_NE(key, units.end());
  EXPECT_EQ(key->kind, wire::KIND_KEY);
  EXPECT_EQ(key->src_gen, gen);
  const auto state = claim.receipt->snapshot();
  EXPECT_EQ(state.output, rp::NativeOutput::Published);
  ASSERT_TRUE(state.published.has_value());
  EXPECT_EQ(state.published->second, idle_fid);
  EXPECT_FALSE(claim.scripted.owner.view().current.has_value());
  EXPECT_EQ(decoded_pictures(units), static_cast<int>(units.size()));
}

}  // namespace
}  // namespace tavric_host::capture_mac::av1
