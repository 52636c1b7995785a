// The cached pre-attach key of a seeded primary build: when it may start its
// viewer, and how it is handed out once.
#include "host/capture/capture_mac/startup_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/av1_worker/slot.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/chain_api/av1_output_fence.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::capture_mac::warm_startup {
namespace {

using capture_mac::testing::test_chains;

namespace hc = tavric_host_control;
namespace rt = platform::runtime;
constexpr std::uint64_t kReservation = 77;
constexpr std::uint32_t kKeyFid = 5;

class StartupCachedAu : public testing::SinkFixture {
 protected:
  void SetUp() override {
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    policy_->reservations[kReservation] = {2'000'000, true};
    chain_ = std::make_shared<chain::CaptureChain>(
        0, chain::ChainOptions{.native_policy = native_policy::Policy(policy_),
                               .hints = test_chains()->primary_chain()->shared_hints(),
                               .game_mode = game_});
    chain_->init_source(chain::SourceSel::display(1));
  }
  void TearDown() override {
    sink_.reset();
    platform::log::testing::reset_global();
    game_->set(false);
  }

  // A seeded build whose first key came out for `kReservation`'s viewer.
  void seeded(bool seed = true) {
    std::shared_ptr<const hc::command::OwnedNativeCaptureStartup> claim;
    if (seed) {
      auto owned = std::make_shared<hc::command::OwnedNativeCaptureStartup>();
      owned->startup.reservation = kReservation;
      owned->selection = hc::model::stream::SourceSel::display(1);
      claim = owned;
    }
    restart_producer();  // a fresh output proof: each case's key is the newest output
    sink_ = build(0, [&](zc_sink::Build& b) {
      b.cap_dims = {64, 48};
      b.built_source = chain::SourceSel::display(1);
      b.startup_claim = claim;
    });
    chain_->set_zc_sink(sink_);
    (void)chain_->take_force_kf();
    sink_->output_proof->note(kKeyFid, true);
    meta_ = {kKeyFid, 3, std::chrono::steady_clock::now(), sink_->base_encoder.vt_epoch.load()};
    unit_.kind = wire::KIND_KEY;
    unit_.fid = kKeyFid;
    unit_.src_gen = sink_->built_gen;
    unit_.width = 64;
    unit_.height = 48;
    unit_.codec = "avc1.640028";
    auto record = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
    record->ordinal = 3;
    record->completed.emplace(meta_, unit_);
  }
  CachedAuQuestion asked_at(std::chrono::milliseconds age, std::uint64_t reservation = kReservation) const {
    return {reservation, false, true, meta_.captured_at + age};
  }
  std::optional<std::string_view> refusal(const CachedAuQuestion& q) {
    return startup_cached_au_refusal(*sink_, q, meta_, unit_);
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy_ =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<zc_sink::ZcSink> sink_;
  NativeStartupAuMeta meta_;
  video_au::BaseAu unit_;
};

TEST(StartupCacheSwitch, OnUnlessSetToSomethingOtherThanOne) {
  using platform::env::Value;
  EXPECT_TRUE(startup_cache_on(Value::of(std::nullopt)));
  EXPECT_TRUE(startup_cache_on(Value::of("1")));
  for (const char* off : {"0", "true", ""}) EXPECT_FALSE(startup_cache_on(Value::of(off))) << '"' << off << '"';
}

// The cached key starts its viewer only while it is still the producer's
// freshest possible start; the first rule that fails names the refusal.
TEST_F(StartupCachedAu, EachRuleRetiresTheKey) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::chrono::milliseconds age;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"fresh at 249 ms", [] {}, 249ms, std::nullopt},
      {"at 251 ms", [] {}, 251ms, "capture_age"},
      {"a delta encoded after it", [this] { sink_->output_proof->note(kKeyFid + 1, false); }, 10ms, "newer_output"},
      {"encoder exchanged in place", [this] { sink_->base_encoder.vt_epoch.fetch_add(1); }, 10ms, "vt_epoch"},
      {"a newer image captured", [this] { sink_->base_encoder.startup_au->lock_or_panic("a")->ordinal += 1; }, 10ms,
       "newer_capture"},
      {"reservation detached", [this] { policy_->reservations[kReservation].attached = false; }, 10ms, "reservation"},
      {"game mode", [this] { game_->set(true); }, 10ms, "game"},
      {"a key request pending", [this] { chain_->arm_force_kf(); }, 10ms, "pending_key"},
      {"source moved", [this] { chain_->init_source(chain::SourceSel::display(2)); }, 10ms, "source"},
      {"not H.264", [this] { unit_.codec = "hvc1.1.6.L93.B0"; }, 10ms, "au_codec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy_->reservations[kReservation] = {2'000'000, true};
    chain_->init_source(chain::SourceSel::display(1));
    seeded();
    c.change();
    EXPECT_EQ(refusal(asked_at(c.age)), c.reason);
    game_->set(false);
  }
}

TEST_F(StartupCachedAu, ASinkWithoutASeedAnswersNoActorClaimEvenWithTheCacheOff) {
  seeded(false);
  auto q = asked_at(std::chrono::milliseconds(10));
  q.cache_on = false;
  EXPECT_EQ(refusal(q), "no_actor_claim");
  seeded(true);
  EXPECT_EQ(refusal(q), "disabled");
  EXPECT_EQ(refusal(asked_at(std::chrono::milliseconds(10), kReservation + 1)), "reservation");
}

// The key is handed out once; a taken key keeps being checked until sent.
TEST_F(StartupCachedAu, TakenOnceAndStillCheckedAfterwards) {
  seeded();
  const auto q = asked_at(std::chrono::milliseconds(20));
  auto taken = take_startup_cached_au(*sink_, q);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->au.fid, kKeyFid);
  EXPECT_EQ(log_->count("native startup preattach key selected for owning peer"), 1u);
  EXPECT_FALSE(take_startup_cached_au(*sink_, q));
  EXPECT_EQ(log_->count("native startup cached AU refused: no completed key"), 1u);

  EXPECT_TRUE(taken->still_current(false, true, q.now));
  sink_->base_encoder.startup_au->lock_or_panic("startup_au")->ordinal += 1;  // one more image-bearing callback
  EXPECT_FALSE(taken->still_current(false, true, q.now));
  sink_.reset();
  chain_->set_zc_sink({});
  EXPECT_FALSE(taken->still_current(false, true, q.now)) << "its sink is gone";
}

// The pump armed its Actor key request and asks for the seeded key.
class SeededStage : public StartupCachedAu {
 protected:
  void armed() {
    seeded();
    chain_->arm_force_kf();
    prior_ = chain_->last_kf_req_fid.load();
  }
  void retain_latest() {
    *sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest") = std::pair{
        pixels::RetainedPixelBuffer::retain(frame_.get(), 0, sink_->built_gen), media_core::frame::wallclock_us()};
  }
  std::uint32_t prior_ = 0;
  platform::mac::corevideo::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
};

TEST_F(SeededStage, TheHandoffHoldsOnlyWhileTheSeedsViewerStillWaitsForItsKey) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool current;
  };
  const std::vector<Case> cases = {
      {"as staged", [] {}, true},
      {"a key request was submitted since", [this] { chain_->last_kf_req_fid.store(prior_ + 1); }, false},
      {"no key request pending", [this] { (void)chain_->take_force_kf(); }, false},
      {"game mode", [this] { game_->set(true); }, false},
      {"seed lease ended", [this] { sink_->base_encoder.startup_claim->lease.release(); }, false},
      {"reservation detached", [this] { policy_->reservations[kReservation].attached = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy_->reservations[kReservation] = {2'000'000, true};
    armed();
    c.change();
    EXPECT_EQ(startup_handoff_current(*sink_, sink_->built_gen, kReservation, prior_), c.current);
    EXPECT_FALSE(startup_handoff_current(*sink_, sink_->built_gen + 1, kReservation, prior_)) << "another build";
    EXPECT_FALSE(startup_handoff_current(*sink_, sink_->built_gen, kReservation + 1, prior_)) << "another viewer";
    game_->set(false);
  }
  seeded(false);
  const std::size_t logged = log_->count("native startup handoff guard refused");
  EXPECT_FALSE(startup_handoff_current(*sink_, sink_->built_gen, kReservation, prior_));
  EXPECT_EQ(log_->count("native startup handoff guard refused"), logged) << "no seed: no log";
}

// The seeded key is the current image, tagged for the hand-off; without an
// image, or with a newer one already stashed, the armed request rides the
// next submission instead.
TEST_F(SeededStage, StagesTheLatestImageOrLeavesTheArmedRequestToTheNextOne) {
  struct Case {
    const char* name;
    bool latest;
    bool stashed;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {"latest image", true, false, "native startup key staged after subscriber attach"},
      {"no image yet", false, false, "native startup key awaits current source image"},
      {"newer image stashed", true, true, "native startup key rides newer stashed image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    armed();
    if (c.latest) retain_latest();
    if (c.stashed) {
      sink_->cadence.decim.lock_or_panic("decim")->put(
          pixels::RetainedPixelBuffer::retain(frame_.get(), 9, sink_->built_gen), sink_->built_gen);
    }
    const std::size_t before = log_->count(c.line);
    request_seeded_native_startup_key(*chain_, kReservation);
    queue_->run_ready();
    EXPECT_EQ(log_->count(c.line) - before, 1u);
    EXPECT_EQ(sink_->cadence.decim.lock_or_panic("decim")->holds(), c.latest || c.stashed);
  }
  armed();
  retain_latest();
  request_seeded_native_startup_key(*chain_, kReservation + 1);
  EXPECT_EQ(log_->count("native startup handoff refused: claim ownership"), 1u);
  chain_->last_kf_req_fid.store(prior_ + 1);  // a key went out before the queue turn
  stage_seeded_native_startup_key(*sink_, sink_->built_gen, sink_->base_encoder.vt_epoch.load(), kReservation, prior_);
  EXPECT_EQ(log_->count("native startup handoff stage refused"), 1u);
  EXPECT_FALSE(sink_->cadence.decim.lock_or_panic("decim")->holds());
}

// The seed's own viewer takes the seeded route; everyone else the warm one,
// and before any producer exists the cold start serves the first frame.
TEST_F(StartupCachedAu, OnlyTheSeedsOwnViewerSkipsTheWarmRoute) {
  EXPECT_FALSE(warm_native_startup_required(*chain_, kReservation)) << "no producer yet";
  struct Case {
    const char* name;
    bool seed;
    std::function<void()> change;
    std::uint64_t reservation;
    bool warm;
  };
  const std::vector<Case> cases = {
      {"the seed's viewer", true, [] {}, kReservation, false},
      {"another viewer", true, [] {}, kReservation + 1, true},
      {"seed lease ended", true, [this] { sink_->base_encoder.startup_claim->lease.release(); }, kReservation, true},
      {"source moved", true, [this] { chain_->init_source(chain::SourceSel::display(2)); }, kReservation, true},
      {"rebuilt without a seed", false, [] {}, kReservation, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->init_source(chain::SourceSel::display(1));
    seeded(c.seed);
    c.change();
    EXPECT_EQ(warm_native_startup_required(*chain_, c.reservation), c.warm);
  }
}

TEST(StartupSourceMatch, TheBuildStandsForTheActorsSource) {
  using Actor = tavric_host_control::model::stream::SourceSel;
  using Built = chain::SourceSel;
  struct Case {
    const char* name;
    Built built;
    std::optional<Built> current;
    Actor actor;
    std::uint32_t generation;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"same display", Built::display(3), Built::display(3), Actor::display(3), 4, true},
      {"first claim on display 0", Built::display(3), Built::display(3), Actor::display(0), 0, true},
      {"display 0 after the first claim", Built::display(3), Built::display(3), Actor::display(0), 1, false},
      {"chain moved on", Built::display(3), Built::display(4), Actor::display(3), 4, false},
      {"no chain source", Built::display(3), std::nullopt, Actor::display(3), 4, false},
      {"same window", Built::window(9), Built::window(9), Actor::window(9), 2, true},
      {"window against display", Built::window(9), Built::window(9), Actor::display(9), 2, false},
      {"display against window 0", Built::display(3), Built::display(3), Actor::window(0), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_source_matches(c.built, c.current, c.actor, c.generation), c.matches) << c.name;
  }
}

// Under AV1 the seeded key goes to the AV1 worker: the latest image under a
// fresh frame id, or, when newer work of the build already waits, the
// hand-off on that work (no frame id used); a failed guard stages nothing.
TEST_F(SeededStage, UnderAv1TheWorkerTakesTheKey) {
  struct Restore {
    chain_api::ChainHints& hints;
    bool healthy = hints.av1_healthy.load();
    ~Restore() {
      hints.active_codec.store(0);
      hints.av1_healthy.store(healthy);
    }
  } restore{chain_->hints()};
  chain_->hints().active_codec.store(chain_api::kActiveCodecAv1);
  chain_->hints().av1_healthy.store(true);
  const auto stage = [this] {
    stage_seeded_native_startup_key(*sink_, sink_->built_gen, sink_->base_encoder.vt_epoch.load(), kReservation,
                                    prior_);
  };
  armed();
  retain_latest();
  auto slot = std::make_shared<av1_worker::Av1Slot>();
  sink_->callback.av1_in = slot;
  const std::uint32_t next = sink_->fid->load();
  stage();
  auto taken = slot->take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->work.fid, next);
  EXPECT_TRUE(taken->work.want_kf);
  EXPECT_EQ(taken->work.gen, sink_->built_gen);
  EXPECT_EQ(taken->work.startup, (std::pair{kReservation, prior_}));
  EXPECT_FALSE(sink_->cadence.decim.lock_or_panic("decim")->holds()) << "nothing for VideoToolbox";

  ASSERT_TRUE(slot->stage(false, 0, 16'666, 0, [this] {
    return std::optional{av1_worker::Av1Work::normal(40, media_core::frame::Frame{}, false, sink_->built_gen)};
  }));
  const std::uint32_t before = sink_->fid->load();
  stage();
  taken = slot->take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->work.fid, 40u) << "the newer work keeps its frame id";
  EXPECT_EQ(taken->work.startup, (std::pair{kReservation, prior_}));
  EXPECT_EQ(sink_->fid->load(), before);

  chain_->last_kf_req_fid.store(prior_ + 1);  // a key went out meanwhile
  stage();
  EXPECT_FALSE(slot->take());
}

// A fixed AV1 pump watches the errors of its own build's worker only.
TEST_F(SeededStage, TheFixedAv1WorkerIsTheSeedViewersOwn) {
  armed();
  sink_->callback.av1_in = std::make_shared<av1_worker::Av1Slot>();
  EXPECT_FALSE(fixed_av1_worker_errors(*chain_, kReservation)) << "not an AV1 start-up";
  policy_->av1_startup_reservation = kReservation;
  EXPECT_EQ(fixed_av1_worker_errors(*chain_, kReservation), sink_->callback.av1_submit_errors);
  EXPECT_FALSE(fixed_av1_worker_errors(*chain_, kReservation + 1));
  sink_->base_encoder.startup_claim->lease.release();
  EXPECT_FALSE(fixed_av1_worker_errors(*chain_, kReservation)) << "the seed's lease ended";
  policy_->av1_startup_reservation.reset();
}

// The pump's take: the switch and game mode answer none silently, a missing
// sink is logged, and the capture queue's answer is waited for 50 ms.
rt::Task<bool> take_beside_queue(const chain::CaptureChain& chain, testing::ManualQueue* queue) {
  auto serving = rt::spawn([](testing::ManualQueue* q) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::milliseconds(1));
    if (q != nullptr) q->run_ready();
  }(queue));
  auto taking = take_seeded_native_startup_au(chain, kReservation, false);
  const auto taken = co_await std::move(taking);
  co_await std::move(serving);
  co_return taken.has_value();
}

TEST_F(StartupCachedAu, ThePumpsTakeWaitsFiftyMillisecondsForTheQueue) {
  struct Case {
    const char* name;
    bool cache_on = true;
    bool game = false;
    bool sink = true;
    bool serve = true;
    bool taken = false;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {.name = "taken", .taken = true, .line = "native startup preattach key selected for owning peer"},
      {.name = "the switch off", .cache_on = false},
      {.name = "game mode", .game = true},
      {.name = "no sink", .sink = false, .line = "native startup cached AU refused: no physical sink"},
      {.name = "the queue never answers",
       .serve = false,
       .line = "native startup cache queue timed out; ordinary key required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seeded();
    {
      // Its image was just captured: the age rule keeps it.
      auto record = sink_->base_encoder.startup_au->lock_or_panic("startup_au");
      record->completed->first.captured_at = std::chrono::steady_clock::now();
      meta_ = record->completed->first;
    }
    game_->set(c.game);
    if (!c.sink) chain_->set_zc_sink({});
    const auto cache = native_startup_au_cache().exchange_override(c.cache_on);
    const std::size_t lines = log_->events().size();
    auto runtime = rt::Runtime::virtual_time();
    const bool taken = runtime.block_on(take_beside_queue(*chain_, c.serve ? queue_.get() : nullptr));
    native_startup_au_cache().exchange_override(cache);
    game_->set(false);
    EXPECT_EQ(taken, c.taken);
    if (c.line.empty()) {
      EXPECT_EQ(log_->events().size(), lines) << "silent";
    } else {
      EXPECT_EQ(log_->count(c.line), 1u);
    }
    queue_->run_ready();
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::warm_startup
