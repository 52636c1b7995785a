#include "host/capture/capture_mac/zero_copy_base_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/av1.h"
#include "host/capture/capture_mac/diag.h"
#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/knobs_file.h"
#include "host/capture/capture_mac/testing/capture_run_fixture.h"
#include "host/capture/capture_mac/testing/step_timing.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/capture/signpost/signpost.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/dispatch/queue.h"
#include "platform/mac/screencapturekit/stream.h"
#include "platform/mac/videotoolbox/session.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::capture_mac::zc_base_run {
namespace {

using capture_mac::testing::test_chains;

namespace sck = platform::mac::screencapturekit;
namespace vt = platform::mac::videotoolbox;
namespace cg = platform::mac::coregraphics;
namespace broadcast = platform::runtime::broadcast;
using namespace std::chrono_literals;
using testing::CaptureRunTest;
using testing::fresh_sid;
using testing::kBuilt;
using testing::line_with;
using testing::watch_eventually;

// A primary start with a native start-up claim prepares its first build at
// the claim's seed (capped at the base rate); a rebuild builds without it.
TEST_F(CaptureRunTest, StartupClaimSeedsOnlyTheFirstBuild) {
  encode_vt_mac::testing::ScopedSwitches configure_first(true, std::nullopt);
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  policy->reservations[5] = {1'500'000, false};
  auto claim = std::make_shared<tavric_host_control::command::OwnedNativeCaptureStartup>();
  claim->startup.reservation = 5;
  start(std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.native_policy = native_policy::Policy(policy)}),
        1, claim);
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count("native capture startup seed selected for VT Prepare sid=0 seed_bps=1500000 "
                        "ceiling_bps=2000000 reservation=5"),
            1u);
  {
    const auto first = chain_->zc_sink();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->base_encoder.startup_claim, claim);
    EXPECT_FALSE(first->base_encoder.startup_retired->load());
    EXPECT_EQ(first->base_encoder.applied_bitrate.load(), 1'500'000u);
  }
  chain_->set_source(chain::SourceSel::display(2));
  timing_->release_until(TICK);
  const auto rebuilt = chain_->zc_sink();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->built_gen, chain_->generation());
  EXPECT_EQ(rebuilt->base_encoder.startup_claim, nullptr);
  EXPECT_TRUE(rebuilt->base_encoder.startup_retired->load());
  EXPECT_EQ(log_->count("native capture startup seed selected for VT Prepare"), 1u);
}

TEST_F(CaptureRunTest, KeyFirstFidsRiseAndSourceSwitchRekeys) {
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(sck::testing::running_streams(), 1u);
  const auto first = frames(6);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_TRUE(first.front().is_key());
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_EQ(first[i].fid, first[i - 1].fid + 1);
    EXPECT_FALSE(first[i].is_key());
    EXPECT_EQ(first[i].src_gen, 0u);
  }
  EXPECT_EQ(first.front().width, 320u);
  // Two receivers of the chain see the same units, payload shared.
  ASSERT_EQ(second_.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second_[i].fid, first[i].fid);
    EXPECT_EQ(second_[i].data.data(), first[i].data.data());
  }

  const auto gen = chain_->generation();
  chain_->set_source(chain::SourceSel::display(2));
  EXPECT_EQ(chain_->generation(), gen + 1);
  timing_->release_until(TICK);  // the watchdog rebuilds onto display 2
  EXPECT_EQ(log_->count("SCK(zc) source change — rebuilding stream"), 1u);
  const auto after = frames(3);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after.front().is_key());
  EXPECT_EQ(after.front().src_gen, gen + 1);
  EXPECT_EQ(after.front().fid, first.back().fid + 1);  // the fid sequence continues across the rebuild
  EXPECT_EQ(after.front().width, 256u);
  EXPECT_EQ(sck::testing::running_streams(), 1u);

  chain_->request_stop();
  timing_->release();
  run_.join();
  EXPECT_EQ(log_->count("capture chain stopping on request"), 1u);
}

// A chain every serving session left captures and encodes nothing: its
// stream and encoder are released at the next watchdog tick, and a session
// served again gets a fresh stream that starts on a key.
TEST_F(CaptureRunTest, AnIdledChainReleasesItsStreamAndEncoderAndRebuildsWhenServedAgain) {
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), TICK);
  const auto before = frames(3);
  ASSERT_EQ(before.size(), 3u);

  chain_->run_gate().set_idle(true);
  timing_->release();
  EXPECT_EQ(timing_->parked(), IDLE_POLL);
  EXPECT_EQ(log_->count("capture idled — stream and encoder released"), 1u);
  EXPECT_EQ(sck::testing::running_streams(), 0u);
  EXPECT_EQ(chain_->zc_sink(), nullptr);
  EXPECT_TRUE(frames(4).empty());
  constexpr std::string_view kReturned = "capture idle — freed heap pages returned to the system";
  EXPECT_EQ(log_->count(kReturned), 0u) << "before the idle chain's first look";
  // Idle ticks look and do nothing else; the first one gives the heap's
  // freed pages back, once for the whole idle.
  for (int i = 0; i < 3; ++i) {
    timing_->release();
    EXPECT_EQ(timing_->parked(), IDLE_POLL);
    EXPECT_EQ(log_->count(kReturned), 1u) << "look " << i;
  }
  EXPECT_EQ(sck::testing::running_streams(), 0u);
  EXPECT_EQ(log_->count("SCK(zc) stream built"), 1u);

  chain_->run_gate().set_idle(false);
  timing_->release();
  EXPECT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count("capture resumed — rebuilding the stream"), 1u);
  EXPECT_EQ(sck::testing::running_streams(), 1u);
  const auto after = frames(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.front().is_key());
  EXPECT_GT(after.front().fid, before.back().fid);

  // A stop while idle ends the run, before that idle's first look gives
  // anything back.
  chain_->run_gate().set_idle(true);
  timing_->release();
  EXPECT_EQ(timing_->parked(), IDLE_POLL);
  chain_->request_stop();
  timing_->release();
  run_.join();
  EXPECT_EQ(log_->count("capture chain stopping on request"), 1u);
  EXPECT_EQ(log_->count(kReturned), 1u);
}

TEST_F(CaptureRunTest, PermissionDeniedRetriesEveryTwoSecondsUntilGranted) {
  cg::testing::set_screen_capture_access(false);
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  timing_->release();
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  EXPECT_EQ(log_->count("SCK shareable content failed — retry in 2s"), 2u);
  EXPECT_EQ(sck::testing::running_streams(), 0u);
  cg::testing::set_screen_capture_access(true);
  timing_->release_until(TICK);
  const auto units = frames(2);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units.front().is_key());
}

TEST_F(CaptureRunTest, StreamErrorMidRunRebuildsWithAKey) {
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), TICK);
  const auto before = frames(3);
  ASSERT_EQ(before.size(), 3u);
  sck::testing::fail_running_streams({sck::kErrorConnectionInterrupted, "interrupted"});
  EXPECT_EQ(log_->count("SCK(zc) delegate: did_stop_with_error — will rebuild"), 1u);
  EXPECT_TRUE(frames(2).empty());  // the errored stream delivers nothing
  timing_->release_until(TICK);
  EXPECT_EQ(log_->count("SCK(zc) error stop — rebuilding stream"), 1u);
  EXPECT_EQ(log_->count("SCK(zc) stream retired"), 1u);
  const auto after = frames(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.front().is_key());
  EXPECT_GT(after.front().fid, before.back().fid);
}

TEST_F(CaptureRunTest, RemovedDisplayOfASecondaryChainRetries) {
  start(test_chains()->chain(fresh_sid()), 2);
  chain_->set_source(chain::SourceSel::display(2));
  EXPECT_EQ(timing_->parked(), TICK);
  sck::testing::remove_display(2);
  timing_->release();
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  EXPECT_EQ(log_->count("SCK: chosen display vanished — retry in 2s"), 1u);
  EXPECT_FALSE(finished_.load());
}

TEST_F(CaptureRunTest, RemovedAutomaticPrimaryDisplayEndsTheRun) {
  auto primary = test_chains()->primary_chain();
  primary->selection().set_automatic_display(2);
  const auto sinks = std::make_shared<chain_facts::SinkTable>();
  primary->hand_fact_sinks(sinks);
  sinks->install(0, std::make_shared<chain_facts::Reference>(0, nullptr));
  start(primary, 2);
  EXPECT_EQ(timing_->parked(), TICK);
  // The primary reported what it captures, with the catalog's label.
  ASSERT_TRUE(stream_mgr::get(stream_mgr::StreamId::PRIMARY));
  EXPECT_EQ(stream_mgr::get(stream_mgr::StreamId::PRIMARY)->label, "Display 2 — 256 × 144");
  sck::testing::remove_display(2);
  timing_->release();
  run_.join();
  EXPECT_EQ(log_->count("SCK: automatic primary display removed"), 1u);
  EXPECT_TRUE(primary->automatic_display_removed());
  primary->hand_fact_sinks(nullptr);
}

TEST_F(CaptureRunTest, HungStartIsAbandonedAndTheNextStreamStarts) {
  sck::testing::hang_next_starts(1);
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  EXPECT_EQ(log_->count("SCK(zc) start_capture timed out (~8s) — SCK connection likely interrupted; rebuilding"), 1u);
  timing_->release_until(TICK);
  EXPECT_EQ(sck::testing::running_streams(), 1u);
  ASSERT_FALSE(frames(1).empty());
}

TEST_F(CaptureRunTest, RefusedStartAndOutputRetry) {
  sck::testing::set_start_error(sck::Error{sck::kErrorFailedToStart, "refused"});
  start(test_chains()->chain(fresh_sid()), 1);
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  EXPECT_EQ(log_->count("SCK(zc) start_capture failed — retry in 2s"), 1u);
  sck::testing::set_start_error(std::nullopt);
  sck::testing::refuse_outputs(sck::OutputType::screen, true);
  timing_->release();
  EXPECT_EQ(timing_->parked(), RETRY_SLEEP);
  EXPECT_EQ(log_->count("SCK(zc) addStreamOutput rejected — retry in 2s"), 1u);
  sck::testing::refuse_outputs(sck::OutputType::screen, false);
  timing_->release_until(TICK);
  EXPECT_EQ(sck::testing::running_streams(), 1u);
}

TEST_F(CaptureRunTest, WindowCaptureFollowsMovesAndResizes) {
  const auto w = cg::testing::add_window({.owner_pid = 9, .owner_name = "Editor", .bounds = {10, 10, 200, 100}});
  auto chain = test_chains()->chain(fresh_sid());
  chain->init_source(chain::SourceSel::window(w));
  start(chain, 1);
  EXPECT_EQ(timing_->parked(), TICK);
  auto units = frames(2);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units.front().width, 200u);  // 200 × 100 points at scale 1, coded at that size
  EXPECT_EQ(units.front().height, 100u);

  cg::testing::move_window(w, {300, 50, 200, 100});  // a move keeps the stream
  timing_->release();
  EXPECT_EQ(timing_->parked(), TICK);
  units = frames(2);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_FALSE(units.front().is_key());

  cg::testing::move_window(w, {300, 50, 400, 300});  // a resize settles over two ticks
  timing_->release();
  EXPECT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count("SCK window size settled"), 0u);
  timing_->release_until(TICK);
  EXPECT_EQ(log_->count("SCK window size settled — rebuilding capture geometry"), 1u);
  units = frames(2);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units.front().is_key());
  EXPECT_EQ(units.front().width, 400u);
  EXPECT_EQ(units.front().height, 300u);

  // The window closes: the stream errors, eight empty snapshots end the chain.
  sck::testing::close_window(w);
  for (int i = 0; i < 64 && timing_->parked() != 0ms; ++i) timing_->release();
  run_.join();
  EXPECT_EQ(log_->count("SCK: window missing from snapshot — retrying"), WINDOW_MISS_LIMIT - 1);
  EXPECT_EQ(log_->count("SCK: captured window gone — ending this chain"), 1u);
}

TEST(SettledWindowResize, TwoEqualObservationsSettle) {
  std::optional<chain::Dims> candidate;
  const chain::Dims built{320, 176};
  EXPECT_FALSE(settled_window_resize(candidate, built, chain::Dims{400, 288}));
  EXPECT_TRUE(settled_window_resize(candidate, built, chain::Dims{400, 288}));
  EXPECT_FALSE(settled_window_resize(candidate, built, chain::Dims{416, 288}));  // still being dragged
  EXPECT_FALSE(settled_window_resize(candidate, built, chain::Dims{432, 288}));
  EXPECT_FALSE(settled_window_resize(candidate, built, std::nullopt));  // unknown clears, never zero-sized
  EXPECT_FALSE(candidate);
  EXPECT_FALSE(settled_window_resize(candidate, built, built));
}

// The next unit of `rx`, waiting at most 30 s (only a broken run gets there).
template <typename T>
std::optional<T> next_within(broadcast::Receiver<T>& rx) {
  namespace rt = platform::runtime;
  auto runtime = rt::Runtime::current_thread();
  return runtime.block_on([&rx]() -> rt::Task<std::optional<T>> {
    for (;;) {
      auto got = co_await rt::timeout(30s, rx.recv());
      if (!got) co_return std::nullopt;
      if (*got) co_return std::move(**got);
      if (got->error().is_closed()) co_return std::nullopt;  // lagged: go on
    }
  }());
}

// With a chroma broadcast the run starts the chroma worker: once chroma has
// been wanted for the build settle, the newest base frame gets its 4:4:4
// partner, a key, under the same fid.
TEST_F(CaptureRunTest, ChromaWorkerCompletesTheBaseFrames) {
  auto [ctx, crx] = broadcast::channel<ChromaAu>(64);
  chroma_tx_.emplace(ctx);
  start(std::make_shared<chain::CaptureChain>(fresh_sid()));
  ASSERT_EQ(timing_->parked(), TICK);
  const auto base = frames(3);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(base.front().is_key());
  const auto chroma = next_within(crx);
  ASSERT_TRUE(chroma);
  EXPECT_EQ(chroma->fid, base.back().fid);
  EXPECT_EQ(chroma->kind, wire::KIND_KEY);
  EXPECT_EQ(chroma->src_w, base.back().width);
  EXPECT_EQ(chroma->src_h, base.back().height * 2);
}

// A chain of the registry, whose stream's offer record its ladder began: the
// run's chroma worker acts in the offer registry its tables carry, so the HEVC
// probe's key becomes the stream's offer at the packed picture's size while
// the layer stays H.264 (nobody voted for it).
TEST_F(CaptureRunTest, TheRunQualifiesTheHevcChromaOfferOfARegistryChain) {
  auto [ctx, crx] = broadcast::channel<ChromaAu>(64);
  chroma_tx_.emplace(ctx);
  const std::uint32_t sid = fresh_sid();
  (void)offers_->begin_owner(sid);  // as the armed ladder does
  start(test_chains()->chain(sid));
  ASSERT_EQ(timing_->parked(), TICK);
  const auto base = frames(3);
  ASSERT_FALSE(base.empty());
  const auto chroma = next_within(crx);
  ASSERT_TRUE(chroma);
  EXPECT_EQ(chroma->kind, wire::KIND_KEY);
  EXPECT_EQ(chroma->codec.value_or("").rfind("avc1.", 0), 0U);
  // The worker re-feeds its retained frame to the probe, so no more base
  // frames are needed for the offer.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::optional<adaptive::ChromaHevcOfferSnapshot> offer;
  while (!(offer = offers_->snapshot(sid)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(offer) << "no HEVC chroma offer was made";
  EXPECT_EQ(offer->codec.rfind("hvc1.", 0), 0U);
  EXPECT_EQ(offer->width, base.front().width);
  EXPECT_EQ(offer->height, base.front().height * 2);
  EXPECT_EQ(chain_->chroma_key().chroma_offer_owner().owner, offers_->owner(sid));
  offers_->retire(sid);
}

// An AV1 backend that answers every submission with a unit on the base
// broadcast, as the encoder's output path does.
class EchoAv1Backend final : public av1_worker::EncoderBackend {
 public:
  explicit EchoAv1Backend(broadcast::Sender<video_au::BaseAu> tx) : tx_(std::move(tx)) {}
  bool prepare(const av1_worker::WorkerInput&) override { return true; }
  av1_worker::SubmitOutcome submit(av1_worker::WorkerInput input) override {
    video_au::BaseAu au;
    au.kind = input.want_kf ? wire::KIND_KEY : wire::KIND_DELTA;
    au.fid = input.fid;
    au.src_gen = input.src_gen;
    au.codec = "av01.0.08M.08";
    au.width = input.frame.width;
    au.height = input.frame.height;
    (void)tx_.send(std::move(au));
    return av1_worker::SubmitOutcome::submitted();
  }
  void submit_failed(const av1_worker::WorkerInput&, const std::string&) override {}

 private:
  broadcast::Sender<video_au::BaseAu> tx_;
};

// On the AV1 rung the callback stages frames and the run's AV1 worker
// encodes them onto the same base broadcast; without an AV1 encoder the rung
// turns unhealthy and the base goes back to VideoToolbox.
TEST_F(CaptureRunTest, Av1WorkerEncodesStagedFrames) {
  struct Restore {
    ~Restore() {
      test_chains()->primary_chain()->hints().active_codec.store(0);
      test_chains()->primary_chain()->hints().av1_healthy.store(false);
    }
  } restore;
  test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
  test_chains()->primary_chain()->hints().av1_healthy.store(true);
  const auto av1_chain = std::make_shared<chain::CaptureChain>(
      fresh_sid(), chain::ChainOptions{.hints = test_chains()->primary_chain()->shared_hints()});
  av1_chain->hints().av1_fps.store(60);
  start(av1_chain, 1, nullptr,
        [](const av1::BackendParts& parts) { return std::make_unique<EchoAv1Backend>(parts.base_tx); });
  ASSERT_EQ(timing_->parked(), TICK);
  sck::testing::tick();
  const auto au = next_within(*rx_);
  ASSERT_TRUE(au);
  EXPECT_EQ(au->codec, "av01.0.08M.08");
  EXPECT_TRUE(au->is_key());  // the stream's first frame
  EXPECT_EQ(au->width, 320u);
}

// A viewer target smaller than the capture: a scaled session is built off
// the capture queue and installed at a frame boundary; from then on the base
// comes at the target size, starting with a key, and going back to the full
// size costs one key again.
TEST_F(CaptureRunTest, ScaledTargetMovesTheBaseToAScaledSessionAndBack) {
  start(std::make_shared<chain::CaptureChain>(fresh_sid()));
  ASSERT_EQ(timing_->parked(), TICK);
  auto sink = chain_->zc_sink();
  ASSERT_TRUE(sink);
  const auto full = sink->cap_dims;
  const chain::Dims target{full.first / 2, full.second / 2};
  chain_->set_target_dims(chain_->generation(), target.first, target.second);

  const auto before = frames(1);  // asks for the scaled session
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().width, full.first);
  // The build holds the lifecycle slot until the capture queue has
  // installed it and handed the (empty) displaced session back.
  sink->output_proof->lifecycle.wait_until_free();
  {
    const auto scaled = sink->base_encoder.scaled_base.lock_or_panic("scaled_base");
    ASSERT_TRUE(*scaled);
    EXPECT_EQ((*scaled)->dims, target);
  }

  sck::testing::tick();
  {
    const auto scaled = sink->base_encoder.scaled_base.lock_or_panic("scaled_base");
    (*scaled)->enc->flush();
  }
  std::vector<video_au::BaseAu> got;
  while (auto au = rx_->try_recv()) got.push_back(std::move(*au));
  const auto first_scaled =
      std::find_if(got.begin(), got.end(), [&](const video_au::BaseAu& au) { return au.width == target.first; });
  ASSERT_NE(first_scaled, got.end());
  EXPECT_TRUE(first_scaled->is_key());
  EXPECT_EQ(first_scaled->height, target.second);
  EXPECT_TRUE(
      std::all_of(first_scaled, got.end(), [&](const video_au::BaseAu& au) { return au.width == target.first; }));
  EXPECT_TRUE(sink->base_encoder.last_scaling.load());
  // Scaled by the sharp downscaler (on unless TAVRIC_HOST_LANCZOS=0): the
  // viewer's quality display says so.
  {
    const auto scaled = sink->base_encoder.scaled_base.lock_or_panic("scaled_base");
    ASSERT_TRUE((*scaled)->lanczos);
  }
  EXPECT_TRUE(chain_->hints().host_sharp.load());

  chain_->set_target_dims(chain_->generation(), full.first, full.second);
  const auto back = frames(1);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back().width, full.first);
  const auto first_full =
      std::find_if(back.begin(), back.end(), [&](const video_au::BaseAu& au) { return au.width == full.first; });
  EXPECT_TRUE(first_full->is_key());
  EXPECT_FALSE(sink->base_encoder.last_scaling.load());
}

// ---- the watchdog tick ----------------------------------------------------------------

// Waits (without sleeping) for another thread to make `done` true.
// The last line logged that contains `text`, or "".
// A codec format change rebuilds the encoder (and stream); a revision that
// keeps the format keeps both.
TEST_F(CaptureRunTest, CodecRenegotiationRebuildsOnlyForAFormatChange) {
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  hevc_->advance_codec_generation();
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count("base codec revision changed without format change — keeping encoder"), 1u);
  EXPECT_EQ(log_->count(kBuilt), 1u);
  // Joining viewers' cached keys are matched against the codec built.
  EXPECT_FALSE(hevc_->built_hevc());

  const std::uint64_t viewer = hevc_->register_viewer(true);
  struct Deregister {
    adaptive::HevcRegistry& hevc;
    std::uint64_t id;
    ~Deregister() { hevc.deregister_viewer(id); }
  } deregister{*hevc_, viewer};
  if (!hevc_->chain_wants_hevc(chain_->sid())) GTEST_SKIP() << "HEVC is switched off in this environment";
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count("base codec renegotiated — rebuilding encoder"), 1u);
  EXPECT_EQ(log_->count(kBuilt), 2u);
  const auto units = frames(1);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units.front().codec);
  EXPECT_EQ(units.front().codec->rfind("hvc1", 0), 0u) << *units.front().codec;
  EXPECT_TRUE(hevc_->built_hevc());
}

// Every base submission opens the "vt_encode" interval its output closes, and
// every output's diagnostics row finds the submission it came from.
TEST_F(CaptureRunTest, EachBaseSubmissionIsTracedToItsOutput) {
  signpost::testing::ScopedEnabled signposts(true);
  base_au_diag::testing::ScopedEnabled diag(true);
  start(std::make_shared<chain::CaptureChain>(fresh_sid()));
  ASSERT_EQ(timing_->parked(), TICK);
  const std::uint64_t begun = signpost::testing::intervals_begun();
  const std::uint64_t ended = signpost::testing::intervals_ended();
  const auto units = frames(3);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(signpost::testing::intervals_begun() - begun, 3u);
  EXPECT_EQ(signpost::testing::intervals_ended() - ended, 3u);
  std::vector<std::string> rows;
  for (const auto& line : log_->lines())
    if (line.starts_with("BASE AU admission diag")) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_NE(row.find("submit_present=true"), std::string::npos) << row;
}

// Ladders whose target the test sets.
struct TargetLadders final : chain_ladder::Ladders {
  void ensure(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void bind_source(std::uint32_t, std::uint64_t) override {}
  std::uint32_t fps_cap(std::uint32_t) override { return 0; }
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t) override { return std::nullopt; }
  chain_ladder::PlatformTargets targets(std::uint32_t) override { return {bps.load(), false}; }
  std::atomic<std::uint32_t> bps{2'000'000};
};

bool live_session_ll(chain::CaptureChain& chain) {
  const auto sink = chain.zc_sink();
  auto enc = sink->base_encoder.enc->lock_or_panic("vt encoder mutex");
  return (*enc)->is_low_latency();
}

// The ladder moving the base across 6 Mbit/s swaps the full-resolution
// session in place: no stream rebuild, fids run on, the new session starts
// on a key; crossing back swaps again.
TEST_F(CaptureRunTest, LowLatencyCrossingSwapsTheEncoderWithoutARebuild) {
  auto ladders = std::make_shared<TargetLadders>();
  start(std::make_shared<chain::CaptureChain>(fresh_sid(),
                                              chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders)}));
  ASSERT_EQ(timing_->parked(), TICK);
  const auto before = frames(2);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(live_session_ll(*chain_));

  constexpr std::string_view kSwapped = "full-res base LL crossing — encoder swapped on SCK queue";
  for (const auto& [bps, ll, swaps] : {std::tuple{8'000'000u, false, 1u}, std::tuple{4'000'000u, true, 2u}}) {
    ladders->bps = bps;
    chain_->hints().target_bitrate.store(bps);
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
    ASSERT_TRUE(watch_eventually([&] { return log_->count(kSwapped) == swaps; })) << bps;
    EXPECT_EQ(live_session_ll(*chain_), ll);
    EXPECT_EQ(log_->count(kBuilt), 1u);
    chain_->zc_sink()->output_proof->lifecycle.wait_until_free();
    const auto after = frames(2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.front().is_key());
    EXPECT_EQ(after.front().fid, before.back().fid + 1 + 2 * (swaps - 1));
  }
  // The tick adopts the installed mode: nothing more is built.
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(log_->count(kSwapped), 2u);
}

// A replacement that cannot be built keeps the session's real mode, so the
// crossing is tried again a second later rather than forgotten until the
// rate crosses back.
TEST_F(CaptureRunTest, FailedReplacementBuildIsRetriedASecondLater) {
  auto ladders = std::make_shared<TargetLadders>();
  start(std::make_shared<chain::CaptureChain>(fresh_sid(),
                                              chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders)}));
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  constexpr std::string_view kFailed = "full-res LL swap encoder create failed — keeping current";
  struct Restore {
    ~Restore() { platform::mac::videotoolbox::testing::clear_faults(); }
  } restore;
  platform::mac::videotoolbox::testing::Faults refuse;
  refuse.create_status = platform::mac::videotoolbox::kErrCouldNotFindVideoEncoder;
  platform::mac::videotoolbox::testing::set_faults(refuse);
  ladders->bps = 8'000'000;
  chain_->hints().target_bitrate.store(8'000'000);
  const std::size_t expected[] = {1, 1, 2, 2, 3};
  for (const std::size_t n : expected) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
    EXPECT_EQ(log_->count(kFailed), n);
    EXPECT_TRUE(live_session_ll(*chain_));
  }
  platform::mac::videotoolbox::testing::clear_faults();
  timing_->release();  // skipped: a second after the last failure is the next tick
  ASSERT_EQ(timing_->parked(), TICK);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_TRUE(
      watch_eventually([&] { return log_->count("full-res base LL crossing — encoder swapped on SCK queue") == 1u; }));
  EXPECT_FALSE(live_session_ll(*chain_));
}

// A session a warm start-up installed says which mode the encoder runs in:
// the watchdog takes it as the built mode (once), so a rate that already
// matches it starts no crossing, and one that does not still crosses.
TEST_F(CaptureRunTest, AWarmInstalledModeIsTakenAsTheBuiltMode) {
  base_au_diag::testing::ScopedEnabled diag(true);
  auto ladders = std::make_shared<TargetLadders>();
  start(std::make_shared<chain::CaptureChain>(fresh_sid(),
                                              chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders)}));
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  ASSERT_TRUE(live_session_ll(*chain_));
  const auto startup = chain_->zc_sink()->base_encoder.startup_au;
  ASSERT_TRUE(startup);
  startup->lock_or_panic("startup_au")->warm_installed_ll = false;
  constexpr std::string_view kAdmitted = "stage=\"permit-admitted\"";
  const auto admitted = [&] {
    const auto lines = log_->lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(kAdmitted) != l.npos; });
  };
  ladders->bps = 8'000'000;
  chain_->hints().target_bitrate.store(8'000'000);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(admitted(), 0);
  EXPECT_FALSE(startup->lock_or_panic("startup_au")->warm_installed_ll);

  ladders->bps = 4'000'000;
  chain_->hints().target_bitrate.store(4'000'000);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(admitted(), 1);
  EXPECT_EQ(log_->count(kBuilt), 1u);
}

// The swap line carries what the crossing was decided from: the native
// primary's presence, state and pumps, the effective and base rates and the
// start-up seed's state.
TEST_F(CaptureRunTest, TheSwapLineCarriesTheCrossingInputs) {
  auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
  policy->diag = {.present = true, .closed = true, .pump_count = 7};
  auto ladders = std::make_shared<TargetLadders>();
  start(std::make_shared<chain::CaptureChain>(fresh_sid(),
                                              chain::ChainOptions{.native_policy = native_policy::Policy(policy),
                                                                  .ladders = chain_ladder::ChainLadders(ladders)}));
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  ladders->bps = 8'000'000;
  chain_->hints().target_bitrate.store(8'000'000);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  constexpr std::string_view kSwapped = "full-res base LL crossing — encoder swapped on SCK queue";
  ASSERT_TRUE(watch_eventually([&] { return log_->count(kSwapped) == 1u; }));
  const std::string line = line_with(*log_, kSwapped);
  for (const std::string_view field : {"kbps=8000", "ll=false", "primary=true", "closed=true", "pumps=7",
                                       "effective=8000000", "base=2000000", "retired=true", "pending=\"none\""})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
}

// A chain other than the primary shares the primary's hints, whose target is
// the primary's (24 Mbit/s here): its own ladder's target (6 Mbit/s) decides
// the crossing and the install's re-check alike, so the low-latency session
// it builds is installed, and the next tick builds nothing more.
TEST_F(CaptureRunTest, ASecondaryChainInstallsTheReplacementItsOwnLadderWants) {
  base_au_diag::testing::ScopedEnabled diag(true);
  auto primary_hints = std::make_shared<chain_api::ChainHints>();
  primary_hints->target_bitrate.store(24'000'000);
  auto ladders = std::make_shared<TargetLadders>();
  ladders->bps = 8'000'000;
  start(std::make_shared<chain::CaptureChain>(
      fresh_sid(), chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders), .hints = primary_hints}));
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  ASSERT_FALSE(live_session_ll(*chain_));
  const auto sink = chain_->zc_sink();
  const std::uintptr_t built_session = (*sink->base_encoder.enc->lock_or_panic("vt encoder mutex"))->session_tag();
  constexpr std::string_view kAdmitted = "stage=\"permit-admitted\"";
  const auto admitted = [&] {
    const auto lines = log_->lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(kAdmitted) != l.npos; });
  };

  ladders->bps = 6'000'000;
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  // The replacement's job ends once the queue installed it (or handed it back).
  sink->output_proof->lifecycle.wait_until_free();
  EXPECT_TRUE(live_session_ll(*chain_));
  EXPECT_NE((*sink->base_encoder.enc->lock_or_panic("vt encoder mutex"))->session_tag(), built_session);
  EXPECT_NE(line_with(*log_, "encoder swapped on SCK queue").find("kbps=6000"), std::string::npos);

  const auto before = admitted();
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  EXPECT_EQ(admitted(), before);
  EXPECT_EQ(log_->count(kBuilt), 1u);
}

// A chain other than the primary (its hints the primary's, at 24 Mbit/s)
// whose ladder moves it across the low-latency threshold while its capture
// queue is held: the replacement's install ticket waits on the queue, and
// its lifecycle job waits for the replacement to come back.
class SecondaryReplacementTest : public CaptureRunTest {
 protected:
  void start_with_a_replacement_in_flight() {
    auto primary_hints = std::make_shared<chain_api::ChainHints>();
    primary_hints->target_bitrate.store(24'000'000);
    ladders_->bps = 8'000'000;
    start(std::make_shared<chain::CaptureChain>(
        fresh_sid(), chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders_), .hints = primary_hints}));
    ASSERT_EQ(timing_->parked(), TICK);
    ASSERT_EQ(frames(1).size(), 1u);
    ASSERT_FALSE(live_session_ll(*chain_));
    {
      const auto live = chain_->zc_sink();
      ASSERT_TRUE(live && live->knobs);
      sink_ = live;
      proof_ = live->output_proof;
      queue_ = live->queue;
      knobs_ = live->knobs;
      held_.emplace(platform::mac::dispatch::testing::block(*live->queue));
      held_->wait_entered();
    }
    ladders_->bps = 6'000'000;
    timing_->release();  // the tick builds the replacement and hands it to the lifecycle worker
    ASSERT_EQ(timing_->parked(), TICK);
    const auto live = sink_.lock();
    ASSERT_TRUE(live);
    ASSERT_TRUE(watch_eventually([&] { return live->installs.pending_ll->ready(); }));
    // Looked at while the queue is held, and put back as it was.
    auto ticket = live->installs.pending_ll->take();
    ASSERT_TRUE(ticket && ticket->replacement && ticket->want_ll);
    replacement_ = ticket->replacement->session();
    live->installs.pending_ll->put(std::move(ticket));
    EXPECT_TRUE(live->output_proof->lifecycle.busy());
  }

  // The lifecycle job got the replacement back and destroyed it itself.
  void expect_replacement_destroyed_by_its_job() {
    EXPECT_TRUE(watch_eventually([&] { return vt::testing::released_on(replacement_).has_value(); }));
    EXPECT_EQ(vt::testing::released_on(replacement_), std::optional<std::string>("vt-lifecycle"));
  }

  // The run has returned, and nothing it made outlives it.
  void expect_the_run_ended_and_freed() {
    EXPECT_EQ(timing_->parked(), 0ms);
    ASSERT_TRUE(finished_.load());
    EXPECT_NE(line_with(*log_, "capture chain stopping on request"), "");
    EXPECT_TRUE(watch_eventually([&] {
      return sink_.expired() && proof_.expired() && queue_.expired() && knobs_.expired();
    })) << "sink "
        << sink_.expired() << " proof " << proof_.expired() << " queue " << queue_.expired() << " knobs "
        << knobs_.expired();
  }

  std::shared_ptr<TargetLadders> ladders_ = std::make_shared<TargetLadders>();
  std::weak_ptr<zc_sink::ZcSink> sink_;
  std::weak_ptr<encoder_lifecycle::BaseOutputProof> proof_;
  std::weak_ptr<platform::mac::dispatch::Queue> queue_;
  std::weak_ptr<display::KnobsFile> knobs_;
  std::optional<platform::mac::dispatch::testing::BlockGuard> held_;
  vt::SessionRef replacement_ = nullptr;
};

// The chain stops while serving: the run returns with the queue still held
// and only then does the queue turn again.
TEST_F(SecondaryReplacementTest, AStopWhileServingFreesTheRunAndItsLifecycleJob) {
  start_with_a_replacement_in_flight();
  chain_->request_stop();
  timing_->release();
  held_->release();
  expect_replacement_destroyed_by_its_job();
  expect_the_run_ended_and_freed();
}

// The chain idles first (its last viewer left), which drops the build with
// the ticket still waiting on the held queue; the chain stops once the
// queue has turned again.
TEST_F(SecondaryReplacementTest, AnIdleThenAStopFreesTheRunAndItsLifecycleJob) {
  start_with_a_replacement_in_flight();
  chain_->run_gate().set_idle(true);
  timing_->release();
  ASSERT_EQ(timing_->parked(), IDLE_POLL);
  EXPECT_TRUE(sink_.expired());
  expect_replacement_destroyed_by_its_job();
  held_->release();
  platform::mac::dispatch::testing::drain(*queue_.lock());
  chain_->request_stop();
  timing_->release();
  expect_the_run_ended_and_freed();
}

// Every fourth serving tick the health line gives each latency window as
// avg/max in ms (0.0 with no sample), the damage verification window and the
// callback diagnostics, and every window starts over.
TEST_F(CaptureRunTest, HealthLineEveryFourTicksWithItsWindows) {
  start(test_chains()->chain(fresh_sid()), 1);
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(frames(1).size(), 1u);
  const auto sink = chain_->zc_sink();
  const auto set = [](const zc_sink::LatencyTriple& t, std::uint64_t sum, std::uint64_t count, std::uint64_t max) {
    (*t)[0].store(sum);
    (*t)[1].store(count);
    (*t)[2].store(max);
  };
  set(sink->callback.sck_lat, 0, 0, 0);
  set(sink->base_enc_lat, 9'000, 3, 4'200);
  set(sink->base_submit_lat, 3'000, 2, 2'000);
  sink->callback.verify_checked->fetch_add(5);
  sink->callback.verify_spurious->fetch_add(2);
  constexpr std::string_view kHealth = "SCK zero-copy health";
  for (int i = 0; i < 3; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  EXPECT_EQ(log_->count(kHealth), 0u);
  timing_->release();
  ASSERT_EQ(timing_->parked(), TICK);
  ASSERT_EQ(log_->count(kHealth), 1u);
  const std::string line = line_with(*log_, kHealth);
  for (const std::string_view field :
       {"callbacks_2s=1", "encoded_2s=1", "subscribers=2", "sck_lat_ms=\"0.0/0.0\"", "enc_lat_ms=\"3.0/4.2\"",
        "submit_lat_ms=\"1.5/2.0\"", "damage_skip=\"2/5\"", "cb_in=", "cb_out=", "op=", "hb_age_ms=", "submits="})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  EXPECT_EQ((*sink->base_submit_lat)[1].load(), 0u);

  // The next window had no sample at all.
  for (int i = 0; i < 4; ++i) {
    timing_->release();
    ASSERT_EQ(timing_->parked(), TICK);
  }
  ASSERT_EQ(log_->count(kHealth), 2u);
  const std::string quiet = line_with(*log_, kHealth);
  for (const std::string_view field : {"callbacks_2s=0", "enc_lat_ms=\"0.0/0.0\"", "damage_skip=\"0/0\""})
    EXPECT_NE(quiet.find(field), std::string::npos) << field << " in " << quiet;
}

// A run of its own tables (the reference capture) chooses its codec without
// waiting for a viewer's capabilities, which no session registers there, and
// that codec is the base one; the tables are the run's own each time.
TEST(OwnRunTables, TheCodecIsChosenWithoutWaitingForCapabilities) {
  const auto tables = own_run_tables();
  ASSERT_NE(tables->hevc, nullptr);
  ASSERT_NE(tables->measure, nullptr);
  // Detached: a wait that does not return must fail the test, not hold it up an hour.
  auto returned = std::make_shared<std::promise<void>>();
  auto waited = returned->get_future();
  std::thread([hevc = tables->hevc, returned] {
    hevc->wait_for_first_caps(std::chrono::hours(1));
    returned->set_value();
  }).detach();
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready) << "the build waited for capabilities nobody sends";
  EXPECT_FALSE(tables->hevc->chain_wants_hevc(0));
  EXPECT_NE(own_run_tables()->hevc, tables->hevc);
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_base_run
