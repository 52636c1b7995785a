// The sink's installs: the in-place low-latency swap of the full-resolution
// session and the idle refresh of a scaled session whose LL flag went stale.
// The test thread plays the capture queue (a manual queue); the lifecycle
// worker is the producer's real "vt-lifecycle" thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using capture_mac::testing::test_chains;

namespace vt = platform::mac::videotoolbox;
using encode_vt_mac::VtH264Encoder;
using encoder_lifecycle::EncoderOutputLease;

// Waits (without sleeping) for another thread to make `done` true; false
// only when it never does.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The shared key request of a crossing, as the forced-key path logs it.
constexpr std::string_view kChainKey = "why=\"ll-threshold-crossing\"";

std::unique_ptr<VtH264Encoder> session(bool ll) {
  auto made = VtH264Encoder::new_with_sps_patch_and_max_qp(
      64, 48, 4'000'000, 60, encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, ll,
      [](encode_vt_mac::VtAu) {}, nullptr);
  EXPECT_TRUE(made) << made.error().message;
  return std::move(*made);
}

class InstallTest : public capture_mac::testing::SinkFixture {
 protected:
  InstallTest() { platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value()); }
  ~InstallTest() override {
    sink_.reset();
    if (producer_) producer_->output_proof->lifecycle.wait_until_free();
    platform::log::testing::reset_global();
    test_chains()->primary_chain()->hints().active_codec.store(0);
  }

  // A sink serving the chain with a full-resolution session built in `ll`.
  void serve(bool live_ll, std::uint32_t base_bitrate = 8'000'000) {
    auto slot = std::make_shared<Locked<std::unique_ptr<VtH264Encoder>>>();
    *slot->lock_or_panic("enc") = session(live_ll);
    sink_ = build(1, [&](Build& b) {
      b.enc = slot;
      b.base_bitrate = base_bitrate;
    });
    chain_->set_zc_sink(sink_);
    live_tag_ = (*sink_->base_encoder.enc->lock_or_panic("enc"))->session_tag();
    (void)chain_->take_force_kf();  // a chain starts with one armed
    live_ref_ = (*sink_->base_encoder.enc->lock_or_panic("enc"))->session();
    old_lease_ = *sink_->base_encoder.fullres_output.lock_or_panic("fullres_output");
  }

  std::shared_ptr<std::atomic<std::uint8_t>> schedule(bool want_ll, bool settle = true) {
    // The previous swap's job may still be destroying what it got back.
    if (settle) sink_->output_proof->lifecycle.wait_until_free();
    new_lease_ = EncoderOutputLease::pending(sink_->losses);
    queued_before_ = queue_->pending();
    auto replacement = session(want_ll);
    replacement_ref_ = replacement->session();
    return sink_->schedule_ll_swap_install_leased(std::move(replacement), 4'000'000, want_ll, new_lease_, std::nullopt,
                                                  std::nullopt);
  }
  // The worker has queued the ticket's wake on the capture queue.
  void await_wake() {
    ASSERT_TRUE(eventually([&] { return queue_->pending() > 0; }));
  }
  std::uintptr_t live_tag() { return (*sink_->base_encoder.enc->lock_or_panic("enc"))->session_tag(); }
  // Once the swap's job is done, `session` has been destroyed, and on the
  // lifecycle thread.
  void expect_destroyed_on_lifecycle(vt::SessionRef session) {
    sink_->output_proof->lifecycle.wait_until_free();
    EXPECT_EQ(vt::testing::released_on(session), std::optional<std::string>("vt-lifecycle"));
  }
  std::size_t logged(std::string_view text) {
    const auto events = log_->events();
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& e) { return e.payload.find(text) != std::string::npos; }));
  }

  // A ticket that must not install: the replacement is destroyed on the
  // lifecycle thread, never on the queue, and the live session is untouched.
  void refuse(bool live_ll, std::uint32_t target_at_install, std::uint8_t result) {
    hooks_->target_bps = 4'000'000;
    serve(live_ll);
    const std::uint64_t epoch = sink_->base_encoder.vt_epoch.load();
    const auto cell = schedule(true);
    await_wake();
    hooks_->target_bps = target_at_install;
    queue_->run_ready();
    EXPECT_EQ(cell->load(), result);
    EXPECT_EQ(live_tag(), live_tag_);
    EXPECT_EQ(sink_->base_encoder.vt_epoch.load(), epoch);
    EXPECT_TRUE(old_lease_->active.load());
    EXPECT_EQ(logged(kChainKey), 0u);
    expect_destroyed_on_lifecycle(replacement_ref_);
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  std::shared_ptr<ZcSink> sink_;
  std::uintptr_t live_tag_ = 0;
  vt::SessionRef live_ref_ = nullptr;
  vt::SessionRef replacement_ref_ = nullptr;
  std::size_t queued_before_ = 0;
  std::shared_ptr<EncoderOutputLease> old_lease_;
  std::shared_ptr<EncoderOutputLease> new_lease_;
};

TEST_F(InstallTest, CrossingWhileThePermitIsHeldReadsNotInstalledAtOnce) {
  hooks_->target_bps = 4'000'000;
  serve(false);
  auto permit = sink_->output_proof->lifecycle.try_reserve();
  ASSERT_TRUE(permit);
  const auto cell = schedule(true, false);
  EXPECT_EQ(cell->load(), install::LL_SWAP_NOT_INSTALLED);
  EXPECT_EQ(queue_->pending(), 0u);
  EXPECT_EQ(live_tag(), live_tag_);
}

// The swap itself: the replacement takes over in place with its own lease,
// a new epoch and fresh LTR state, a structural key is armed, and the
// displaced session is destroyed on the lifecycle thread.
TEST_F(InstallTest, SwapInstallsTheReplacementAndRetiresTheOldSessionOffTheQueue) {
  hooks_->target_bps = 4'000'000;
  serve(false);
  sink_->pending_rkey->store(17);
  const std::uint64_t epoch = sink_->base_encoder.vt_epoch.load();
  const auto cell = schedule(true);
  await_wake();
  EXPECT_EQ(cell->load(), install::LL_SWAP_PENDING);
  queue_->run_ready();
  EXPECT_EQ(cell->load(), install::LL_SWAP_INSTALLED);
  EXPECT_NE(live_tag(), live_tag_);
  EXPECT_TRUE((*sink_->base_encoder.enc->lock_or_panic("enc"))->is_low_latency());
  EXPECT_EQ(*sink_->base_encoder.fullres_output.lock_or_panic("fullres_output"), new_lease_);
  EXPECT_FALSE(old_lease_->active.load());
  EXPECT_TRUE(new_lease_->active.load());
  EXPECT_EQ(sink_->base_encoder.vt_epoch.load(), epoch + 1);
  EXPECT_EQ(sink_->pending_rkey->load(), base_au_sink::NO_RKEY);
  EXPECT_EQ(logged(kChainKey), 1u);
  EXPECT_EQ(logged("full-res base LL crossing — encoder swapped on SCK queue"), 1u);
  expect_destroyed_on_lifecycle(live_ref_);
}

// A warm attach installed the wanted mode while the replacement waited:
// "installed", and the newer live session stays.
TEST_F(InstallTest, WantedModeAlreadyInstalledRetiresTheReplacement) {
  refuse(true, 4'000'000, install::LL_SWAP_INSTALLED);
}

// The ladder moved back before the install: "not installed".
TEST_F(InstallTest, LadderMovedBackRetiresTheReplacement) { refuse(false, 8'000'000, install::LL_SWAP_NOT_INSTALLED); }

// While the old session publishes, the ticket waits: one trace line for the
// first busy attempt, and the install at the first free boundary.
TEST_F(InstallTest, BusyPublicationRetriesUntilTheThirdBoundary) {
  base_au_diag::testing::ScopedEnabled diag(true);
  hooks_->target_bps = 4'000'000;
  serve(false);
  const auto cell = schedule(true);
  await_wake();
  {
    std::lock_guard publishing(old_lease_->publish);
    queue_->run_ready();
    EXPECT_EQ(cell->load(), install::LL_SWAP_PENDING);
    queue_->run_until(queue_->now_us() + 1000);
    EXPECT_EQ(cell->load(), install::LL_SWAP_PENDING);
    EXPECT_TRUE(sink_->installs.pending_ll->ready());
  }
  queue_->run_until(queue_->now_us() + 1000);
  EXPECT_EQ(cell->load(), install::LL_SWAP_INSTALLED);
  EXPECT_EQ(logged("stage=\"publication-busy\""), 1u);
  EXPECT_EQ(logged("stage=\"completed\""), 1u);
  expect_destroyed_on_lifecycle(live_ref_);
}

// Who keys the new session: on the scaled path nobody (the scaled session
// keys itself) and its lease stays inactive; with AV1 on the wire the key is
// parked for exactly the new session instead of the shared request.
TEST_F(InstallTest, ScaledPathAndAv1KeepTheSharedKeyUnarmed) {
  hooks_->target_bps = 4'000'000;
  serve(false);
  sink_->base_encoder.last_scaling.store(true);
  auto cell = schedule(true);
  await_wake();
  queue_->run_ready();
  EXPECT_EQ(cell->load(), install::LL_SWAP_INSTALLED);
  EXPECT_FALSE(new_lease_->active.load());
  EXPECT_EQ(logged(kChainKey), 0u);
  EXPECT_FALSE(*sink_->cadence.pending_ll_vt_key.lock_or_panic("key"));
  expect_destroyed_on_lifecycle(live_ref_);
  const vt::SessionRef first = replacement_ref_;

  sink_->base_encoder.last_scaling.store(false);
  test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
  hooks_->target_bps = 8'000'000;
  cell = schedule(false);
  await_wake();
  queue_->run_ready();
  EXPECT_EQ(cell->load(), install::LL_SWAP_INSTALLED);
  EXPECT_EQ(logged(kChainKey), 0u);
  const auto parked = *sink_->cadence.pending_ll_vt_key.lock_or_panic("key");
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->first, sink_->base_encoder.vt_epoch.load());
  EXPECT_EQ(parked->second, live_tag());
  expect_destroyed_on_lifecycle(first);
}

// An open warm start-up proof survives the swap when its owner is still
// current: same token, the new epoch, the next fid as its floor, the attached
// budget, empty lists, and the structural key staged from the newest retained
// image for that proof. Without an image the proof waits for the next one;
// an owner gone ends the proof; an unattached reservation leaves it alone.
TEST_F(InstallTest, TheSwapRebasesAnOpenWarmStartupProof) {
  using warm_startup::WarmStartupState;
  constexpr std::string_view kRebased = "warm native startup rebased on replacement VT session";
  constexpr std::string_view kAwaits = "warm native startup awaits image after VT swap";
  struct Case {
    const char* name;
    bool owner;
    bool attached;
    bool image;
    std::string_view log;  // empty: neither line
  };
  const Case cases[] = {
      {"rebased", true, true, true, kRebased},
      {"awaits an image", true, true, false, kAwaits},
      {"owner gone", false, true, true, ""},
      {"reservation not attached", true, false, true, ""},
  };
  const auto frame = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<native_policy::testing::FakeNativePolicy>();
    policy->reservations[9] = {.budget_bps = 3'000'000, .attached = c.attached};
    chain_ =
        std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.native_policy = native_policy::Policy(policy)});
    hooks_->target_bps = 4'000'000;
    hooks_->warm_owner.reset();
    if (c.owner) hooks_->warm_owner = std::tuple{std::uint64_t{5}, std::uint64_t{9}, native_policy::NativeCodec::H264};
    const std::size_t rebased_before = logged(kRebased), awaits_before = logged(kAwaits);
    serve(false);
    sink_->cap_dims = {64, 48};
    const WarmStartupState opened{.token = 41,
                                  .view = 5,
                                  .reservation = 9,
                                  .codec = native_policy::NativeCodec::H264,
                                  .min_fid = 0,
                                  .budget_bps = 1,
                                  .vt_epoch = sink_->base_encoder.vt_epoch.load(),
                                  .pending_fids = {3},
                                  .completed_fids = {4}};
    sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm = opened;
    if (c.image) {
      *sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest") = std::pair{
          pixels::RetainedPixelBuffer::retain(frame.get(), 0, sink_->built_gen), media_core::frame::wallclock_us()};
    }
    sink_->fid->store(120);
    const auto cell = schedule(true);
    await_wake();
    queue_->run_ready();
    ASSERT_EQ(cell->load(), install::LL_SWAP_INSTALLED);
    const std::uint64_t epoch = sink_->base_encoder.vt_epoch.load();
    const auto warm = sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm;
    EXPECT_EQ(logged(kRebased) - rebased_before, c.log == kRebased ? 1u : 0u);
    EXPECT_EQ(logged(kAwaits) - awaits_before, c.log == kAwaits ? 1u : 0u);
    if (!c.owner) {
      EXPECT_FALSE(warm) << "a proof whose owner is gone ends";
    } else if (!c.attached) {
      ASSERT_TRUE(warm);
      EXPECT_EQ(warm->vt_epoch, opened.vt_epoch);
      EXPECT_EQ(warm->pending_fids, opened.pending_fids);
    } else {
      ASSERT_TRUE(warm);
      EXPECT_EQ(warm->token, 41u);
      EXPECT_EQ(warm->vt_epoch, epoch);
      EXPECT_EQ(warm->min_fid, 120u);
      EXPECT_EQ(warm->budget_bps, 3'000'000u);
      EXPECT_TRUE(warm->pending_fids.empty());
      EXPECT_TRUE(warm->completed_fids.empty());
    }
    {
      auto stash = sink_->cadence.decim.lock_or_panic("decim");
      EXPECT_EQ(stash->holds(), c.log == kRebased);
    }
    expect_destroyed_on_lifecycle(live_ref_);
    sink_.reset();
    queue_->run_until(queue_->now_us() + 5'000'000);  // the staged key's timer finds no sink
  }
}

// A sink dropped with its ticket still waiting hands the replacement back:
// "not installed", destroyed on the lifecycle thread.
TEST_F(InstallTest, DroppedSinkHandsTheWaitingReplacementBack) {
  hooks_->target_bps = 4'000'000;
  serve(false);
  const auto cell = schedule(true);
  await_wake();
  auto& lifecycle = sink_->output_proof->lifecycle;
  chain_->set_zc_sink(std::weak_ptr<ZcSink>());
  sink_.reset();
  // The worker may still hold the sink it locked to hand the ticket over, so
  // the last share (and the ticket with it) can go on that thread: the answer
  // is read once the job has received the replacement back.
  lifecycle.wait_until_free();
  EXPECT_EQ(cell->load(), install::LL_SWAP_NOT_INSTALLED);
  queue_->run_ready();  // the wake finds no sink
  EXPECT_EQ(vt::testing::released_on(replacement_ref_), std::optional<std::string>("vt-lifecycle"));
}

// A still desktop sends no frame to rebuild a scaled session whose LL flag
// went stale: the watchdog's idle pass asks after a second without scaled
// submissions, unless a recovery grant is live.
struct PlanLadders : chain_ladder::Ladders {
  void ensure(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void bind_source(std::uint32_t, std::uint64_t) override {}
  std::uint32_t fps_cap(std::uint32_t) override { return 0; }
  std::optional<chain_ladder::SourcePlan> source_plan(std::uint32_t) override { return plan; }
  chain_ladder::PlatformTargets targets(std::uint32_t) override { return {}; }
  std::optional<chain_ladder::SourcePlan> plan;
};

class ScaledInstallTest : public InstallTest {
 protected:
  // The base on its scaled path with a 960 × 540 session built without LL,
  // while the allocation wants LL; two seconds in.
  void serve_stale_scaled() {
    chain_ =
        std::make_shared<chain::CaptureChain>(0, chain::ChainOptions{.ladders = chain_ladder::ChainLadders(ladders_)});
    serve(false, 4'000'000);  // the base's allocation wants LL
    chain_->set_target_dims(chain_->generation(), 960, 540);
    auto scaler = encode_vt_mac::VtPixelScaler::create(960, 540);
    ASSERT_TRUE(scaler);
    *sink_->base_encoder.scaled_base.lock_or_panic("scaled_base") = std::make_shared<install::ScaledBase>(
        EncoderOutputLease::pending(sink_->losses), std::move(*scaler), std::nullopt, session(false),
        chain::Dims{960, 540}, 4'000'000, false, false);
    sink_->base_encoder.last_scaling.store(true);
    queue_->run_until(2'000'000);
  }
  // The stale scaled session's idle refresh asks for its replacement, whose
  // install wake is then queued.
  void refresh_stale_scaled() {
    serve_stale_scaled();
    queued_before_ = queue_->pending();
    sink_->installs.refresh_idle_scaled_mode();
    await_wake();
  }
  std::vector<std::string> stages(std::string_view line) {
    std::vector<std::string> out;
    for (const auto& e : log_->events()) {
      if (e.payload.find(line) == std::string::npos) continue;
      const auto at = e.payload.find("stage=\"");
      if (at == std::string::npos) continue;
      const auto from = at + 7;
      out.push_back(e.payload.substr(from, e.payload.find('"', from) - from));
    }
    return out;
  }
  std::shared_ptr<PlanLadders> ladders_ = std::make_shared<PlanLadders>();
};

TEST_F(ScaledInstallTest, IdleScaledSessionWithAStaleLlFlagIsReplacedAfterASecond) {
  serve_stale_scaled();
  const auto& ladders = ladders_;

  // Frames flowed half a second ago: the frame path decides.
  sink_->cadence.last_scaled_submit_us.store(1'500'000);
  sink_->installs.refresh_idle_scaled_mode();
  EXPECT_FALSE(sink_->output_proof->lifecycle.busy());

  // A grant is live: its key must not come from a session re-derived from
  // the allocation.
  ladders->plan.emplace();
  ladders->plan->native_revalidation.emplace();
  sink_->cadence.last_scaled_submit_us.store(900'000);
  sink_->installs.refresh_idle_scaled_mode();
  EXPECT_FALSE(sink_->output_proof->lifecycle.busy());

  ladders->plan.reset();
  const vt::SessionRef stale = (*sink_->base_encoder.scaled_base.lock_or_panic("scaled_base"))->enc->session();
  queued_before_ = queue_->pending();
  sink_->installs.refresh_idle_scaled_mode();
  EXPECT_EQ(logged("idle scaled session mode refresh"), 1u);
  await_wake();  // queued after the ticket is in place
  EXPECT_TRUE(sink_->installs.pending_scaled->ready());
  queue_->run_ready();
  {
    const auto scaled = sink_->base_encoder.scaled_base.lock_or_panic("scaled_base");
    ASSERT_TRUE(*scaled);
    EXPECT_TRUE((*scaled)->ll);
  }
  // The displaced scaled session went the same way.
  expect_destroyed_on_lifecycle(stale);
}

// A frame bound to a recovery grant whose target differs from the live
// scaled session only in the LL flag starts no build (its key must come from
// the session the grant was made for); a frame without a grant does.
TEST_F(ScaledInstallTest, AGrantBoundFrameStartsNoBuildForTheLlFlagAlone) {
  serve_stale_scaled();
  sink_->installs.request_scaled_replacement(true, 3'000'000);
  EXPECT_FALSE(sink_->output_proof->lifecycle.busy());
  EXPECT_EQ(logged("deferred=true"), 1u);
  queued_before_ = queue_->pending();
  sink_->installs.request_scaled_replacement(false, std::nullopt);
  await_wake();
  queue_->run_ready();
  {
    const auto scaled = sink_->base_encoder.scaled_base.lock_or_panic("scaled_base");
    ASSERT_TRUE(*scaled);
    EXPECT_TRUE((*scaled)->ll);
  }
  sink_->output_proof->lifecycle.wait_until_free();
}

// With base-unit diagnostics on, one scaled replacement traces its way
// from the worker through the capture queue and back, each stage once, the
// busy publication only on its first attempt.
TEST_F(ScaledInstallTest, AReplacementTracesEveryStageOnceInOrder) {
  base_au_diag::testing::ScopedEnabled diag(true);
  install::testing::reset_trace_quotas();
  refresh_stale_scaled();
  const auto old_lease = (*sink_->base_encoder.scaled_base.lock_or_panic("scaled_base"))->output;
  {
    std::lock_guard publishing(old_lease->publish);
    queue_->run_ready();
    queue_->run_until(queue_->now_us() + 1000);
  }
  queue_->run_until(queue_->now_us() + 1000);
  sink_->output_proof->lifecycle.wait_until_free();
  const std::vector<std::string> expected{
      "worker-start",    "encoder-created",      "vt-scaler-created",        "gpu-scaler-ready", "install-enqueue",
      "install-entered", "install-publish-busy", "installed-retire-handoff", "retire-received",  "retire-complete"};
  EXPECT_EQ(stages("BASE scaled lifecycle"), expected);
  EXPECT_EQ(logged("BASE scaled install consumer"), 1u);
  EXPECT_EQ(logged("busy_retries=2"), 1u);
  EXPECT_EQ(logged("BASE scaled encoder installed"), 1u);
}

// A replacement whose configuration moved on while it waited is retired
// with its own stage; without diagnostics nothing is traced at all.
TEST_F(ScaledInstallTest, AnObsoleteReplacementIsTracedAsRetiredAndNothingWithoutDiagnostics) {
  {
    base_au_diag::testing::ScopedEnabled diag(true);
    install::testing::reset_trace_quotas();
    refresh_stale_scaled();
    chain_->set_target_dims(chain_->generation(), 640, 360);
    (void)sink_->installs.scaled_request->request(sink_->installs.scaled_config(), std::chrono::steady_clock::now());
    queue_->run_ready();
    sink_->output_proof->lifecycle.wait_until_free();
    const auto got = stages("BASE scaled lifecycle");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "retire-complete");
    EXPECT_EQ(std::count(got.begin(), got.end(), "install-obsolete-retire-handoff"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "installed-retire-handoff"), 0);
  }
  const std::size_t traced = stages("BASE scaled lifecycle").size();
  sink_.reset();
  refresh_stale_scaled();
  queue_->run_ready();
  sink_->output_proof->lifecycle.wait_until_free();
  EXPECT_EQ(stages("BASE scaled lifecycle").size(), traced);
}

// 64 traces a process; the 65th logs the quota line once, later ones nothing.
TEST(ScaledLifecycleTrace, TheSixtyFifthLogsTheQuotaOnce) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  base_au_diag::testing::ScopedEnabled diag(true);
  install::testing::reset_trace_quotas();
  std::size_t given = 0;
  for (int i = 0; i < 70; ++i) given += install::ScaledLifecycleTrace::begin(1, 1, {960, 540}).has_value() ? 1 : 0;
  EXPECT_EQ(given, 64u);
  EXPECT_EQ(log->count("BASE scaled lifecycle diagnostic quota exhausted"), 1u);
  install::testing::reset_trace_quotas();
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::capture_mac::zc_sink
