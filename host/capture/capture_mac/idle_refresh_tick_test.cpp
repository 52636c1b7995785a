// The idle-refresh tick: which builds may answer a pending request from the
// newest retained image, when a still screen gets an unchanged delta instead,
// the required recovery of a scaled session, and the fences that retire a
// staged copy once something it was staged for has moved. The test thread
// plays the capture queue (a manual queue in virtual time).
#include "host/capture/capture_mac/idle_refresh_tick.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/capture/capture_mac/testing/recovery_owner.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using capture_mac::testing::test_chains;

using encode_vt_mac::VtH264Encoder;
namespace cv = platform::mac::corevideo;

constexpr std::string_view kStaged = "native idle required key staged from retained source image";
constexpr std::string_view kRetired = "native idle required key retired before submit";
constexpr std::string_view kDeltaStaged = "native idle refresh staged";
constexpr std::string_view kDeltaRetired = "native idle refresh retired before submit";

class IdleRequiredKeyTest : public capture_mac::testing::SinkFixture {
 protected:
  IdleRequiredKeyTest() {
    policy_->codec = native_policy::NativeCodec::H264;
    hooks_->queue_ticks = true;
  }
  ~IdleRequiredKeyTest() override {
    sink_.reset();
    platform::log::testing::reset_global();
    test_chains()->primary_chain()->hints().active_codec.store(0);
    game_->set(false);
  }

  // A still primary display build with a full-resolution session, its newest
  // image retained, and a key request pending.
  // The fact sinks each served chain finds its recovery owner in.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks_ = std::make_shared<chain_facts::SinkTable>();

  void serve(std::uint32_t sid = 0, chain::SourceSel source = chain::SourceSel::display(1)) {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    chain_ = std::make_shared<chain::CaptureChain>(
        sid, chain::ChainOptions{.native_policy = native_policy::Policy(policy_),
                                 .hints = test_chains()->primary_chain()->shared_hints(),
                                 .game_mode = game_});
    chain_->init_source(source);
    chain_->hand_fact_sinks(fact_sinks_);
    auto slot = std::make_shared<Locked<std::unique_ptr<VtH264Encoder>>>();
    auto made = encoder(false);
    ASSERT_TRUE(made);
    *slot->lock_or_panic("enc") = std::move(*made);
    sink_ = build(1, [&](Build& b) {
      b.enc = slot;
      b.cap_dims = {64, 48};
      b.built_source = source;
    });
    chain_->set_zc_sink(sink_);
    (void)chain_->take_force_kf();
    retain_latest(frame_.get());
    chain_->arm_force_kf();
  }
  void retain_latest(cv::PixelBufferRef pb) {
    *sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest") =
        std::pair{pixels::RetainedPixelBuffer::retain(pb, 0, sink_->built_gen), media_core::frame::wallclock_us()};
  }
  // One idle-refresh tick and whatever it scheduled.
  void tick() {
    sink_->schedule_idle_refresh_tick();
    queue_->run_until(queue_->now_us() + 5'000);
  }
  // No request pending, the session's key out for this build, and the last
  // submission now.
  void settle_still() {
    (void)chain_->take_force_kf();
    sink_->output_proof->note(7, true);
    video_au::BaseAu key;
    key.src_gen = sink_->built_gen;
    key.codec = "avc1.640028";
    chain_->keyframes().set_last_keyframe(key);
    queue_->run_until(queue_->now_us() + 1'000'000);  // 0 would mean "never submitted"
    sink_->cadence.last_scaled_submit_us.store(queue_->now_us());
  }
  // One tick stages a copy (logged `staged`) that waits in the stash, the
  // flush timer not being due yet; `overtake` moves what it was staged for,
  // and the flush `flush_in_us` later retires it unshipped (logged `retired`).
  void expect_retired_at_the_flush(std::string_view staged, const std::function<void()>& overtake,
                                   std::uint64_t flush_in_us, std::string_view retired) {
    sink_->schedule_idle_refresh_tick();
    queue_->run_ready();
    ASSERT_EQ(log_->count(staged), 1u);
    ASSERT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
    overtake();
    queue_->run_until(queue_->now_us() + flush_in_us);
    EXPECT_TRUE(hooks_->encoded.empty());
    EXPECT_EQ(log_->count(retired), 1u);
  }
  // A still build (as settle_still leaves it) left quiet for `quiet_us`.
  void serve_quiet(std::uint64_t quiet_us) {
    serve();
    settle_still();
    queue_->run_until(queue_->now_us() + quiet_us);
  }
  // A case of a table ends: Game mode off, the policy's codec H.264 again,
  // and its sink gone.
  void end_case() {
    game_->set(false);
    policy_->codec = native_policy::NativeCodec::H264;
    sink_.reset();
  }
  // An H.264 encoder of the build's size, on the low-latency session or not.
  static encode_vt_mac::EncoderResult encoder(bool low_latency) {
    return VtH264Encoder::new_with_sps_patch_and_max_qp(
        64, 48, 4'000'000, 60, encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, low_latency,
        [](encode_vt_mac::VtAu) {}, nullptr);
  }
  // A refinement window (token 5, turn 1, two successors left) for the
  // output of the build's live VT session, owned by that session or by
  // another, due at `due_us`.
  void open_refinement_window(std::uint64_t due_us, bool same_session = true) {
    const auto active = sink_->active_vt_session();
    ASSERT_TRUE(active);
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    sink_->output_proof->refinement.window =
        encoder_lifecycle::RefinementWindow{.token = 5,
                                            .turn = 1,
                                            .identity = {sink_->built_gen, active->second},
                                            .session = same_session ? active->first : active->first + 1,
                                            .remaining = 2,
                                            .pending = std::nullopt,
                                            .due_us = due_us};
  }
  bool refinement_window_open() {
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    return sink_->output_proof->refinement.window.has_value();
  }
  std::string skip_reason() {
    const auto events = log_->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->payload.find("native idle refresh skipped") == std::string::npos) continue;
      const auto at = it->payload.find("reason=\"");
      if (at == std::string::npos) return "?";
      return it->payload.substr(at + 8, it->payload.find('"', at + 8) - at - 8);
    }
    return "";
  }

  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy_ =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  std::shared_ptr<ZcSink> sink_;
};

// The tick stages the retained image as the requested key, tagged for the
// live session and epoch; the flush ships it and consumes the reques
TEST_F(IdleRequiredKeyTest, APendingKeyShipsTheRetainedImage) {
  serve();
  tick();
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_TRUE(hooks_->encoded[0].key);
  EXPECT_FALSE(hooks_->encoded[0].idle_refresh);
  EXPECT_FALSE(chain_->request_pending());
  EXPECT_EQ(log_->count(kStaged), 1u);
  EXPECT_EQ(log_->count(kRetired), 0u);
  // Nothing pending: the next tick stages nothing.
  tick();
  EXPECT_EQ(hooks_->encoded.size(), 1u);
}

// Each build or audience the retained path may not serve is skipped with its
// reason (one line), and the request stays armed for a real capture.
TEST_F(IdleRequiredKeyTest, RefusalsNameTheirReasonAndKeepTheRequest) {
  struct Case {
    const char* reason;
    std::function<void()> setup;
    std::uint32_t sid = 0;
  };
  const std::vector<Case> cases = {
      {"secondary", [] {}, 3},
      {"game", [this] { game_->set(true); }},
      {"av1", [] { test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1); }},
      {"no_native_consumer", [this] { policy_->codec.reset(); }},
      {"codec_mismatch", [this] { policy_->codec = native_policy::NativeCodec::Hevc; }},
      {"retired_source", [this] { chain_->set_source(chain::SourceSel::display(2)); }},
      {"vt_key_pending",
       [this] {
         *sink_->cadence.pending_ll_vt_key.lock_or_panic("key") = std::pair{std::uint64_t{0}, 1u};
       }},
      {"held_stale_vt_session",
       [this] {
         *sink_->cadence.held.lock_or_panic("held") = cadence::Held{
             .rb = pixels::RetainedPixelBuffer::retain(frame_.get(), 1, sink_->built_gen), .session = 12345};
       }},
      {"stash",
       [this] {
         (void)sink_->cadence.decim.lock_or_panic("decim")->put(
             pixels::RetainedPixelBuffer::retain(frame_.get(), 0, sink_->built_gen), sink_->built_gen);
       }},
      {"idle_pli_trial", [this] { hooks_->pli_waiting = true; }},
      {"adaptive_scaled", [this] { chain_->set_target_dims(chain_->generation(), 32, 24); }},
      {"key_awaits_current_image",
       [this] { sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    hooks_->encoded.clear();
    hooks_->pli_waiting = false;
    serve(c.sid);
    c.setup();
    // The staging step itself: the tick's maintenance would ship a stash
    // or settle a held frame first.
    {
      auto guard = sink_->capture_submit_guard();
      sink_->idle.maybe_stage_idle_refresh();
    }
    queue_->run_until(queue_->now_us() + 5'000);
    EXPECT_EQ(skip_reason(), c.reason);
    EXPECT_EQ(log_->count(kStaged), 0u);
    EXPECT_TRUE(hooks_->encoded.empty());
    EXPECT_TRUE(chain_->request_pending());
    test_chains()->primary_chain()->hints().active_codec.store(0);
    end_case();
  }
}

// A staged copy ships only while what it was staged for holds: a newer
// source image, a new encoder epoch or a consumed request retire it at the
// flush, and the request (if any) stays armed.
TEST_F(IdleRequiredKeyTest, TheFlushRetiresACopyOvertakenBeforeItShips) {
  struct Case {
    const char* name;
    std::function<void()> overtake;
    bool request_left;
  };
  cv::PixelBufferHandle newer = encode_vt_mac::testing::synthetic_frame(64, 48, 2);
  const std::vector<Case> cases = {
      {"newer image", [&] { retain_latest(newer.get()); }, true},
      {"new epoch", [this] { sink_->base_encoder.vt_epoch.fetch_add(1); }, true},
      {"request consumed", [this] { (void)chain_->take_force_kf(); }, false},
      {"native consumer gone", [this] { policy_->codec.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    serve();
    ASSERT_NO_FATAL_FAILURE(expect_retired_at_the_flush(kStaged, c.overtake, 2'000'000, kRetired));
    EXPECT_EQ(chain_->request_pending(), c.request_left);
    policy_->codec = native_policy::NativeCodec::H264;
    sink_.reset();
  }
}

// A still screen gets its unchanged delta once it has been quiet for 2 s,
// or for the admission interval when that is longer; before then the tick
// stages and logs nothing.
TEST_F(IdleRequiredKeyTest, AStillScreenGetsAnUnchangedDeltaOnceQuietLongEnough) {
  struct Case {
    std::uint64_t quiet_us;
    std::optional<std::uint64_t> admission_us;
    bool staged;
  };
  const std::vector<Case> cases = {
      {1'900'000, std::nullopt, false},
      {2'000'000, std::nullopt, true},
      {2'000'000, 3'000'000, false},
      {3'000'000, 3'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quiet_us) + " quiet");
    hooks_->encoded.clear();
    hooks_->rung_interval_us = c.admission_us;
    serve_quiet(c.quiet_us);
    tick();
    EXPECT_EQ(skip_reason(), "");
    EXPECT_EQ(log_->count(kStaged), 0u);
    if (!c.staged) {
      EXPECT_EQ(log_->count(kDeltaStaged), 0u);
      EXPECT_TRUE(hooks_->encoded.empty());
    } else {
      EXPECT_EQ(log_->count(kDeltaStaged), 1u);
      EXPECT_EQ(log_->count(kDeltaRetired), 0u);
      ASSERT_EQ(hooks_->encoded.size(), 1u);
      EXPECT_TRUE(hooks_->encoded[0].idle_refresh);
      EXPECT_FALSE(hooks_->encoded[0].key);
      EXPECT_EQ(hooks_->encoded[0].source_fid, 0u);  // the retained image, not a capture
    }
    sink_.reset();
  }
  hooks_->rung_interval_us.reset();
}

// Without a current key of this build, a submission to follow, or a retained
// image of this build, the due delta is refused with its reason; a delta
// that is not due yet is refused silently.
TEST_F(IdleRequiredKeyTest, AnUnservableDeltaNamesItsReason) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no key output",
       [this] {
         restart_producer();
         serve();
         settle_still();
         sink_->output_proof = std::make_shared<encoder_lifecycle::BaseOutputProof>();
       },
       "no_current_key_output"},
      {"key of another build",
       [this] {
         auto key = *chain_->keyframes().last_keyframe();
         key.src_gen = sink_->built_gen + 1;
         chain_->keyframes().set_last_keyframe(key);
       },
       "no_current_key_output"},
      {"AV1 key",
       [this] {
         auto key = *chain_->keyframes().last_keyframe();
         key.codec = "av01.0.08M.08";
         chain_->keyframes().set_last_keyframe(key);
       },
       "no_current_key_output"},
      {"nothing submitted", [this] { sink_->cadence.last_scaled_submit_us.store(0); }, "no_submit_or_pending_damage"},
      {"pending damage", [this] { sink_->cadence.pending_damage.lock_or_panic("damage")->full = true; },
       "no_submit_or_pending_damage"},
      {"no retained image", [this] { sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset(); },
       "no_current_retained_image"},
      {"not due and no retained image",
       [this] {
         sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset();
         sink_->cadence.last_scaled_submit_us.store(queue_->now_us() - 1'000'000);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    serve_quiet(2'000'000);
    c.setup();
    tick();
    EXPECT_EQ(skip_reason(), c.reason);
    EXPECT_EQ(log_->count(kDeltaStaged), 0u);
    EXPECT_TRUE(hooks_->encoded.empty());
    sink_.reset();
  }
}

// An open refinement window owns the unchanged refreshes while it still
// belongs to the eligible session; one that does not is cleared first and
// the delta goes out.
TEST_F(IdleRequiredKeyTest, AnOpenRefinementWindowHoldsTheDeltaOnlyWhileItIsCurrent) {
  struct Case {
    const char* name;
    bool eligible;
    bool same_session;
    bool held;
  };
  const std::vector<Case> cases = {
      {"current window", true, true, true},
      {"window of another session", true, false, false},
      {"refinement no longer eligible", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    hooks_->refinement_eligible = c.eligible;
    serve();
    settle_still();
    open_refinement_window(0, c.same_session);
    ASSERT_FALSE(HasFatalFailure());
    queue_->run_until(queue_->now_us() + 2'500'000);
    tick();
    EXPECT_EQ(skip_reason(), "");
    EXPECT_EQ(refinement_window_open(), c.held);
    EXPECT_EQ(hooks_->encoded.size(), c.held ? 0u : 1u);
    EXPECT_EQ(log_->count(kDeltaStaged), c.held ? 0u : 1u);
    sink_.reset();
  }
  hooks_->refinement_eligible = false;
}

// A staged delta ships only while it still shows what the screen shows to
// the session it was staged for, and nothing outranks it.
TEST_F(IdleRequiredKeyTest, TheFlushRetiresAnOvertakenDelta) {
  struct Case {
    const char* name;
    std::function<void()> overtake;
  };
  cv::PixelBufferHandle newer = encode_vt_mac::testing::synthetic_frame(64, 48, 2);
  const std::vector<Case> cases = {
      {"newer image", [&] { retain_latest(newer.get()); }},
      {"new epoch", [this] { sink_->base_encoder.vt_epoch.fetch_add(1); }},
      {"key requested", [this] { chain_->arm_force_kf(); }},
      {"game mode", [this] { game_->set(true); }},
      {"codec mismatch", [this] { policy_->codec = native_policy::NativeCodec::Hevc; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    serve_quiet(2'000'000);
    // The flush timer is a millisecond out.
    ASSERT_NO_FATAL_FAILURE(expect_retired_at_the_flush(kDeltaStaged, c.overtake, 5'000, kDeltaRetired));
    end_case();
  }
}

// On a scaled session a recovery the owner needs a capture for is answered
// from the retained image at the next tick, without a new capture; a key
// request alone, or a full-resolution session, leaves it to the paths that
// serve those.
TEST_F(IdleRequiredKeyTest, AScaledSessionAnswersTheOwnersRecoveryFromTheRetainedImage) {
  struct Case {
    const char* name;
    bool capture_needed;
    bool key_armed;
    bool scaled;
    bool staged;
  };
  const std::vector<Case> cases = {
      {"owner needs a capture", true, false, true, true},
      {"key request alone", false, true, true, false},
      {"full resolution", true, false, false, false},
  };
  // (The full-resolution session's own required key answers the last case.)
  auto owner = std::make_shared<capture_mac::testing::ScriptedRecoveryOwner>();
  auto facts = std::make_shared<capture_mac::testing::OwnerFactSink>(owner);
  fact_sinks_->install(0, facts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    owner->capture_needed = false;
    serve();
    settle_still();
    if (c.scaled) chain_->set_target_dims(chain_->generation(), 32, 24);
    if (c.key_armed) chain_->arm_force_kf();
    owner->capture_needed = c.capture_needed;
    tick();
    const bool fullres_key = !c.scaled;
    EXPECT_EQ(log_->count(kStaged), fullres_key ? 1u : 0u);
    EXPECT_EQ(hooks_->encoded.size(), c.staged || fullres_key ? 1u : 0u);
    if (!hooks_->encoded.empty()) EXPECT_EQ(hooks_->encoded[0].source_fid, 0u);
    if (!c.scaled) EXPECT_EQ(skip_reason(), "");
    if (c.scaled && !c.staged) EXPECT_EQ(skip_reason(), "adaptive_scaled");
    sink_.reset();
  }
  owner->capture_needed = false;
  fact_sinks_->uninstall(0, facts);
}

constexpr std::string_view kSuccessorStaged = "native deferred refinement staged";

// A still build that may refine, for the tests of the refinement and of the
// wake that follows an idle refresh.
class RefinableBuildTest : public IdleRequiredKeyTest {
 protected:
  void serve_refinable() {
    hooks_->refinement_eligible = true;
    serve();
    settle_still();
  }
  ~RefinableBuildTest() override { hooks_->refinement_eligible = false; }
};

class RefinementTickTest : public RefinableBuildTest {
 protected:
  // A still build whose wake went out: its window waits for the first
  // successor, due half a second from now.
  void open_window() {
    serve_refinable();
    due_ = queue_->now_us() + 500'000;
    open_refinement_window(due_);
  }
  std::uint64_t due_ = 0;
};

// The output sink's request reaches the capture queue, and at the due time
// the tick stages one unchanged successor of the retained image under the
// window's token; the flush ships it as an idle refresh.
TEST_F(RefinementTickTest, TheOutputsRequestStagesOneSuccessorWhenDue) {
  open_window();
  const auto items = sink_->sink_items(encoder_lifecycle::EncoderOutputLease::pending(sink_->losses), 0);
  ASSERT_TRUE(items.schedule_refinement);
  items.schedule_refinement(encoder_lifecycle::RefinementTick{5, 1, due_});
  queue_->run_until(due_ - 1);
  EXPECT_TRUE(hooks_->encoded.empty());
  queue_->run_until(due_ + 5'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].refinement_token, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(hooks_->encoded[0].idle_refresh);
  EXPECT_FALSE(hooks_->encoded[0].key);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 0u);
  EXPECT_EQ(log_->count(kSuccessorStaged), 1u);
}

// A tick of another turn does nothing; one that finds the next slot owned
// waits 500 ms and tries again with the same token and turn; one that finds
// the window no longer eligible, or no retained image, clears the window.
TEST_F(RefinementTickTest, ATickStagesOnlyForItsOwnCurrentWindow) {
  struct Case {
    const char* name;
    std::uint64_t turn;
    std::function<void()> setup;
    std::function<void()> after_first_look;
    std::size_t encoded;
    bool open_after;
  };
  const std::vector<Case> cases = {
      {"stale turn", 0, [] {}, [] {}, 0, true},
      {"held frame inside the encoder", 1,
       [this] {
         *sink_->cadence.held.lock_or_panic("held") =
             cadence::Held{.rb = pixels::RetainedPixelBuffer::retain(frame_.get(), 100, sink_->built_gen),
                           .session = hooks_->session,
                           .next_us = due_ + 10'000'000};
       },
       [this] { sink_->cadence.held.lock_or_panic("held")->reset(); }, 1, true},
      {"pending damage", 1, [this] { sink_->cadence.pending_damage.lock_or_panic("damage")->full = true; },
       [this] { sink_->cadence.pending_damage.lock_or_panic("damage")->full = false; }, 1, true},
      {"no longer eligible", 1, [this] { hooks_->refinement_eligible = false; }, [] {}, 0, false},
      {"no retained image", 1, [this] { sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest")->reset(); },
       [] {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->encoded.clear();
    open_window();
    c.setup();
    sink_->idle.schedule_refinement_tick(5, c.turn, due_);
    queue_->run_until(due_ + 5'000);
    EXPECT_TRUE(hooks_->encoded.empty());
    c.after_first_look();
    // A retry is due 500 ms after the first look.
    queue_->run_until(due_ + 600'000);
    EXPECT_EQ(hooks_->encoded.size(), c.encoded);
    if (c.encoded == 1) EXPECT_EQ(hooks_->encoded[0].refinement_token, std::optional<std::uint64_t>(5));
    EXPECT_EQ(refinement_window_open(), c.open_after);
    sink_.reset();
  }
}

constexpr std::string_view kWakeSettled = "native first wake settled before VT submit";

class WakeSettleTest : public RefinableBuildTest {
 protected:
  // A still build on a low-latency session whose newest output was its
  // confirmed low-rate idle refresh.
  void after_idle_refresh() {
    serve_refinable();
    auto made = encoder(true);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->is_low_latency());
    *sink_->base_encoder.enc->lock_or_panic("enc") = std::move(*made);
    sink_->base_encoder.applied_bitrate.store(4'000'000);
    const auto active = sink_->active_vt_session();
    ASSERT_TRUE(active);
    std::lock_guard lock(sink_->output_proof->refinement_mu);
    sink_->output_proof->refinement.last_idle = encoder_lifecycle::RefinementIdentity{sink_->built_gen, active->second};
  }
  bool offer(const cv::PixelBufferHandle& image) {
    return sink_->idle.maybe_settle_real_wake(pixels::RetainedPixelBuffer::retain(image.get(), 0, sink_->built_gen),
                                              queue_->now_us());
  }
  cv::PixelBufferHandle click_ = encode_vt_mac::testing::synthetic_frame(64, 48, 2);
  cv::PixelBufferHandle final_ = encode_vt_mac::testing::synthetic_frame(64, 48, 3);
};

// The first real image after the idle refresh waits one capture tick and is
// then submitted as the wake; a second image within that tick is submitted
// at once in its place, the only submission.
TEST_F(WakeSettleTest, TheWakeWaitsOneTickForTheClicksFinalImage) {
  after_idle_refresh();
  const std::uint64_t t0 = queue_->now_us();
  ASSERT_TRUE(offer(click_));
  EXPECT_EQ(log_->count(kWakeSettled), 1u);
  queue_->run_until(t0 + 30'000);
  EXPECT_TRUE(hooks_->encoded.empty()) << "still within the settle";
  queue_->run_until(t0 + 40'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].surface, click_.get());
  EXPECT_FALSE(hooks_->encoded[0].key);
  EXPECT_FALSE(hooks_->encoded[0].idle_refresh);
  sink_.reset();

  hooks_->encoded.clear();
  after_idle_refresh();
  const std::uint64_t t1 = queue_->now_us();
  ASSERT_TRUE(offer(click_));
  queue_->run_until(t1 + 16'000);
  ASSERT_TRUE(offer(final_));
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("second_tick=true"), std::string::npos) << lines.back();
  queue_->run_until(t1 + 17'000);
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_EQ(hooks_->encoded[0].surface, final_.get());
  queue_->run_until(t1 + 100'000);
  EXPECT_EQ(hooks_->encoded.size(), 1u) << "the first image went with the second";
}

// Without a confirmed low-rate idle refresh of this build and session just
// before, or with anything that outranks or owns the next slot, the image
// goes straight on and nothing is parked.
TEST_F(WakeSettleTest, OnlyTheWakeOfTheBuildsOwnIdleRefreshSettles) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"no idle refresh before",
       [this] {
         std::lock_guard lock(sink_->output_proof->refinement_mu);
         sink_->output_proof->refinement.last_idle.reset();
       }},
      {"another build's idle refresh",
       [this] {
         std::lock_guard lock(sink_->output_proof->refinement_mu);
         sink_->output_proof->refinement.last_idle->gen += 1;
       }},
      {"a refinement window open",
       [this] {
         std::lock_guard lock(sink_->output_proof->refinement_mu);
         sink_->output_proof->refinement.window = encoder_lifecycle::RefinementWindow{.token = 1, .remaining = 2};
       }},
      {"a key requested", [this] { chain_->arm_force_kf(); }},
      {"an idle trial waiting", [this] { hooks_->pli_waiting = true; }},
      {"refinement not eligible", [this] { hooks_->refinement_eligible = false; }},
      {"committed at the idle average", [this] { sink_->base_encoder.applied_bitrate.store(64'000); }},
      {"not the low-latency session",
       [this] {
         auto made = encoder(false);
         ASSERT_TRUE(made);
         *sink_->base_encoder.enc->lock_or_panic("enc") = std::move(*made);
       }},
      {"the stash holds another image",
       [this] {
         (void)sink_->cadence.decim.lock_or_panic("decim")->put(
             pixels::RetainedPixelBuffer::retain(frame_.get(), 0, sink_->built_gen), sink_->built_gen);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    after_idle_refresh();
    c.setup();
    const auto before = log_->count(kWakeSettled);
    EXPECT_FALSE(offer(click_));
    EXPECT_EQ(log_->count(kWakeSettled), before);
    hooks_->pli_waiting = false;
    sink_.reset();
  }
}

TEST(DeferredRefinementSwitch, OnWhenUnsetElseOnlyForOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true}, {"0", false}, {"true", false}, {"", false}, {std::string("\xff"), true}};
  for (const auto& [text, on] : cases) {
    EXPECT_EQ(testing::deferred_refinement_rule(platform::env::Value::of(text)), on) << text.value_or("(unset)");
  }
}

// A still primary display build at full resolution, served natively and
// with nothing pending, may refine; each thing that outranks a successor or
// leaves the build refuses it.
TEST_F(IdleRequiredKeyTest, RefinementNeedsTheCurrentFullResolutionDisplayBuild) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::uint32_t sid = 0;
    chain::SourceSel source = chain::SourceSel::display(1);
  };
  const std::vector<Case> cases = {
      {"secondary", [] {}, 3},
      {"window", [] {}, 0, chain::SourceSel::window(9)},
      {"retired source", [this] { chain_->set_source(chain::SourceSel::display(2)); }},
      {"game", [this] { game_->set(true); }},
      {"av1", [] { test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1); }},
      {"codec mismatch", [this] { policy_->codec = native_policy::NativeCodec::Hevc; }},
      {"key owed by a replaced session",
       [this] {
         *sink_->cadence.pending_ll_vt_key.lock_or_panic("key") = std::pair{std::uint64_t{0}, 1u};
       }},
      {"request pending", [this] { chain_->arm_force_kf(); }},
      {"idle trial", [this] { hooks_->pli_waiting = true; }},
      {"scaled target", [this] { chain_->set_target_dims(chain_->generation(), 32, 24); }},
  };
  serve();
  settle_still();
  EXPECT_TRUE(sink_->idle.refinement_source_eligible());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->pli_waiting = false;
    serve(c.sid, c.source);
    settle_still();
    c.setup();
    EXPECT_FALSE(sink_->idle.refinement_source_eligible());
    test_chains()->primary_chain()->hints().active_codec.store(0);
    end_case();
  }
  hooks_->pli_waiting = false;
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
