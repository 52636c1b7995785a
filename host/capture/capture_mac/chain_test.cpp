#include "host/capture/capture_mac/chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/display.h"
#include "host/capture/capture_mac/testing/recovery_owner.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/desktop_floor.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/tier_select/forced_keys.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::chain {
namespace {

using capture_mac::testing::test_chains;

using tavric_host_control::ports::dispatch::KeyframeReason;

using FakeOwner = capture_mac::testing::ScriptedRecoveryOwner;
using OwnerSink = capture_mac::testing::OwnerFactSink;

// Chains live for the process: every test takes ids nobody used before.
std::uint32_t fresh_sid() {
  static std::atomic<std::uint32_t> next{4000};
  return next.fetch_add(1);
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
};

TEST_F(ChainTest, PrimaryIsStaticAndNeverRegistered) {
  const std::size_t before = test_chains()->secondary_count();
  EXPECT_EQ(test_chains()->chain(0).get(), test_chains()->chain(0).get());
  EXPECT_EQ(test_chains()->chain(0).get(), test_chains()->primary_chain().get());
  EXPECT_EQ(test_chains()->secondary_count(), before);
  EXPECT_EQ(test_chains()->existing(0).get(), test_chains()->primary_chain().get());
  EXPECT_EQ(test_chains()->existing(90'001), nullptr);  // never allocates
  EXPECT_EQ(test_chains()->existing(90'001), nullptr);
}

// The directory readers are handed reaches the registry's own chains: `find`
// never makes one, `chain_for` does, and the port is the chain itself.
TEST_F(ChainTest, RegistryDirectoryReachesTheRegistrysChains) {
  const auto& chains = test_chains();
  const std::uint32_t sid = fresh_sid();
  const std::size_t before = test_chains()->secondary_count();
  EXPECT_EQ(chains->primary().get(), static_cast<chain_api::ChainPort*>(test_chains()->primary_chain().get()));
  EXPECT_EQ(chains->find(0).get(), static_cast<chain_api::ChainPort*>(test_chains()->primary_chain().get()));
  EXPECT_EQ(chains->find(sid), nullptr);
  EXPECT_EQ(test_chains()->secondary_count(), before);  // a lookup made nothing

  const auto made = chains->chain_for(sid);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->sid(), sid);
  EXPECT_EQ(made.get(), static_cast<chain_api::ChainPort*>(test_chains()->existing(sid).get()));
  EXPECT_EQ(chains->find(sid).get(), made.get());
  EXPECT_EQ(test_chains()->find(sid).get(), made.get());  // every directory, the same chains
  EXPECT_EQ(chains->forced_keys().get(), test_chains()->forced_keys().get());

  const auto chain = test_chains()->existing(sid);
  (void)chain->take_force_kf();
  chains->arm_force_kf(false, sid);
  EXPECT_TRUE(chain->take_force_kf());
}

// Two hosts' registries never answer for each other: each has its own
// primary, chains and forced-key count, a route over one arms only its
// chains, and each chain knows the registry it was made in. A chain built
// on its own knows none, and its source switch arms no registry's chain.
TEST_F(ChainTest, EachRegistryKnowsOnlyItsOwnChains) {
  const auto a = ChainRegistry::make();
  const auto b = ChainRegistry::make();
  const auto in_a = a->chain(7);
  EXPECT_EQ(b->existing(7), nullptr);
  const auto in_b = b->chain(7);
  EXPECT_NE(in_a, in_b);
  EXPECT_NE(a->primary_chain(), b->primary_chain());
  EXPECT_NE(a->forced_keys().get(), b->forced_keys().get());
  EXPECT_EQ(in_a->handed().registry(), a);
  EXPECT_EQ(b->primary_chain()->handed().registry(), b);

  const auto settle = [&] {
    for (const auto& c : {in_a, in_b, a->primary_chain(), b->primary_chain()}) (void)c->take_force_kf();
  };
  settle();
  ForcedKeyRoute route(a);
  route.arm_force_kf(adaptive::KfTarget::all());
  EXPECT_TRUE(in_a->force_kf());
  EXPECT_TRUE(a->primary_chain()->force_kf());
  EXPECT_FALSE(in_b->force_kf());
  EXPECT_FALSE(b->primary_chain()->force_kf());

  settle();
  CaptureChain alone(7);
  EXPECT_EQ(alone.handed().registry(), nullptr);
  alone.set_source(SourceSel::window(3));
  EXPECT_FALSE(in_a->force_kf());
  EXPECT_FALSE(in_b->force_kf());
  ForcedKeyRoute(nullptr).arm_force_kf(adaptive::KfTarget::stream(7));  // over no registry: nothing
  EXPECT_FALSE(in_a->force_kf());
}

// What holds the host's chains: a run's fact sink in the host's table does.
class HoldingSink final : public capture_mac::testing::OwnerFactSink {
 public:
  explicit HoldingSink(std::shared_ptr<ChainRegistry> chains) : OwnerFactSink(nullptr), chains_(std::move(chains)) {}

 private:
  std::shared_ptr<ChainRegistry> chains_;
};

// A registry's chains go with it, even when the fact sinks its chains were
// handed hold it (the chain holds its table weakly), and the key budget's
// lookup, which holds it weakly too, then finds nothing: a lookup kept past
// its host answers for no chain.
TEST_F(ChainTest, AHostsChainsGoWithItsRegistry) {
  auto chains = ChainRegistry::make();
  const std::weak_ptr<CaptureChain> primary = chains->primary_chain();
  const std::weak_ptr<CaptureChain> secondary = chains->chain(8);
  auto sinks = std::make_shared<chain_facts::SinkTable>();
  sinks->install(8, std::make_shared<HoldingSink>(chains));
  chains->chain(8)->hand_fact_sinks(sinks);
  EXPECT_EQ(chains->chain(8)->fact_sinks(), sinks);
  const auto lookup = chains->budget_lookup();
  EXPECT_NE(lookup(8), nullptr);
  EXPECT_EQ(lookup(9), nullptr);
  EXPECT_EQ(chains->existing(9), nullptr) << "the lookup made no chain";
  chains.reset();
  sinks.reset();
  EXPECT_TRUE(primary.expired());
  EXPECT_TRUE(secondary.expired());
  EXPECT_EQ(lookup(8), nullptr);
}

// What a reader does through the port lands where the capture run reads it.
TEST_F(ChainTest, PortOperationsReachTheChainsOwnState) {
  auto hints = std::make_shared<chain_api::ChainHints>();
  CaptureChain c(fresh_sid(), {.hints = hints});
  chain_api::ChainPort& port = c;
  EXPECT_EQ(&port.hints(), hints.get());
  EXPECT_EQ(port.shared_hints(), hints);

  c.init_source(SourceSel::display(3));
  const std::uint64_t gen = port.generation();
  port.set_source(chain_api::SourceSel::window(42));
  EXPECT_EQ(port.generation(), gen + 1);
  EXPECT_EQ(c.source(), SourceSel::window(42));

  port.note_window_resize(42, {640, 480});
  EXPECT_EQ(c.resize().wait_for_window_resize(std::chrono::milliseconds(0)), (std::pair{42u, Dims{640, 480}}));

  port.note_base_subscriber();
  EXPECT_TRUE(c.has_sole_base_subscriber());
  port.request_recover();
  EXPECT_TRUE(c.take_recover());
  port.request_stop();
  EXPECT_TRUE(c.run_gate().should_stop());
}

// Filling the registry is for ever, so it happens in a child process of its own.
TEST_F(ChainTest, RegistryStopsAt256AndFallsBackToThePrimary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::shared_ptr<CaptureChain>> made;
        for (std::uint32_t sid = 100'000; test_chains()->secondary_count() < MAX_LEAKED_CHAINS; ++sid)
          made.push_back(test_chains()->chain(sid));
        bool ok = test_chains()->chain(100'000).get() == made.front().get();  // a registered id keeps its own chain
        ok = ok && log_->count("capture-chain registry exhausted") == 0;
        ok = ok && test_chains()->chain(999'999).get() == test_chains()->primary_chain().get();
        ok = ok && log_->count("capture-chain registry exhausted — refusing to leak another chain") == 1;
        ok = ok && test_chains()->secondary_count() == MAX_LEAKED_CHAINS;
        const auto ids = test_chains()->secondary_chains();
        for (std::size_t i = 1; i < ids.size(); ++i) ok = ok && ids[i - 1]->sid() < ids[i]->sid();
        ok = ok && test_chains()->all_chains().front().get() == test_chains()->primary_chain().get();
        std::exit(ok ? 0 : 1);  // NOLINT(concurrency-mt-unsafe): the death-test child ends here, alone
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ChainTest, FirstFrameOfEveryChainIsAKey) {
  CaptureChain c(5);
  EXPECT_TRUE(c.take_force_kf());
  EXPECT_FALSE(c.take_force_kf());
  c.request_recover();
  EXPECT_TRUE(c.request_pending());
  EXPECT_TRUE(c.take_recover());
  EXPECT_FALSE(c.request_pending());
}

TEST_F(ChainTest, SetSourceBumpsOnceAndForcesAKey) {
  const std::uint32_t sid = fresh_sid();
  const auto chain = test_chains()->chain(sid);
  chain->take_force_kf();
  const auto forced = chain->hints().forced_keys.load();
  const auto logged = log_->count("force_zc_keyframe why=\"capture-source-change\"");
  const auto gen = chain->generation();
  chain->set_source(SourceSel::window(9));
  EXPECT_EQ(chain->generation(), gen + 1);
  EXPECT_EQ(chain->source(), SourceSel::window(9));
  EXPECT_TRUE(chain->take_force_kf());  // routed through the forced-key funnel
  EXPECT_EQ(chain->hints().forced_keys.load(), forced + 1);
  EXPECT_EQ(log_->count("force_zc_keyframe why=\"capture-source-change\""), logged + 1);
  EXPECT_EQ(log_->count("capture: source switch requested"), 1u);

  // With a recovery owner the bump happens inside its invalidation.
  auto owner = std::make_shared<FakeOwner>();
  auto sink = std::make_shared<OwnerSink>(owner);
  const auto sinks = std::make_shared<chain_facts::SinkTable>();
  chain->hand_fact_sinks(sinks);
  sinks->install(sid, sink);
  chain->set_source(SourceSel::display(2));
  EXPECT_EQ(owner->invalidations, 1);
  EXPECT_EQ(chain->generation(), gen + 2);
  owner->capture_needed = true;
  chain->take_force_kf();
  EXPECT_TRUE(chain->request_pending());
  sinks->uninstall(sid, sink);
}

TEST_F(ChainTest, AKeyForcedOnAChainLeavesItsReasonInTheRegistrysRing) {
  const auto chains = ChainRegistry::make();
  const std::uint32_t sid = fresh_sid();
  chains->chain(sid)->set_source(SourceSel::window(9));
  const auto ring = static_cast<chain_api::ChainDirectory&>(*chains).forced_key_ring();
  ASSERT_NE(ring, nullptr);
  const std::uint64_t handed = media_core::frame::wallclock_us();
  EXPECT_EQ(ring->take(sid + 1, handed), std::nullopt) << "another chain's key";
  EXPECT_EQ(ring->take(sid, handed), tier_select::KeyReason::Resize);
  EXPECT_EQ(ring->take(sid, handed), std::nullopt) << "attributed once";
}

TEST_F(ChainTest, AutomaticDisplayRemovedOnce) {
  CaptureChain c(6);
  EXPECT_EQ(c.source(), std::nullopt);
  c.selection().set_automatic_display(7);
  EXPECT_EQ(c.generation(), 0u);
  EXPECT_FALSE(c.selection().mark_automatic_display_removed(8));
  EXPECT_TRUE(c.selection().mark_automatic_display_removed(7));
  EXPECT_FALSE(c.selection().mark_automatic_display_removed(7));
  EXPECT_TRUE(c.automatic_display_removed());
  EXPECT_EQ(c.source(), SourceSel::display(7));
  c.init_source(SourceSel::display(7));  // an explicit choice replaces the automatic one
  EXPECT_FALSE(c.automatic_display_removed());
}

// The run of an idled chain waits for a session without polling it: a resume
// or a stop ends its wait (a wait left to its bound here would hold the test
// for an hour).
TEST_F(ChainTest, AResumeOrAStopEndsTheIdleWait) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "resume");
    CaptureChain c(9);
    EXPECT_TRUE(c.run_gate().wait_while_idle(std::chrono::hours(1))) << "a chain that is not idle does not wait";
    c.run_gate().set_idle(true);
    EXPECT_FALSE(c.run_gate().wait_while_idle(std::chrono::milliseconds(0)));
    std::promise<bool> woke;
    std::thread waiter([&] { woke.set_value(c.run_gate().wait_while_idle(std::chrono::hours(1))); });
    // The waiter counts itself under the wait's lock and lets go of it only
    // by blocking: once it is counted, it waits on the wake.
    while (c.run_gate().idle_waiters() == 0) std::this_thread::yield();
    if (by_stop) {
      c.request_stop();
    } else {
      c.run_gate().set_idle(false);
    }
    waiter.join();
    EXPECT_TRUE(woke.get_future().get());
  }
}

TEST_F(ChainTest, GeometryAndFloorAreFencedByGeneration) {
  const platform::env::Switch<bool>::ScopedOverride enabled(display::testing::desktop_floor_switch(), true);
  auto tables = std::make_shared<chain_api::ChainTables>();
  tables->band = std::make_shared<adaptive::GeometryBand>();
  const auto chain = std::make_shared<CaptureChain>(fresh_sid());
  chain->hand_tables(tables);
  chain->hints().adaptive.store(true);
  chain->hints().target_bitrate.store(2'000'000);
  chain->init_source(SourceSel::display(1));
  const std::uint64_t gen = chain->generation();
  chain->publish_desktop_geometry(DesktopGeometry{gen + 1, SourceSel::display(1), {3024, 1952}, {1512, 982}, 2000});
  EXPECT_EQ(chain->desktop_geometry(), std::nullopt);  // an older or newer generation stores none
  const DesktopGeometry g{gen, SourceSel::display(1), {3024, 1952}, {1512, 982}, 2000};
  chain->publish_desktop_geometry(g);
  EXPECT_EQ(chain->desktop_geometry(), g);

  EXPECT_EQ(chain->floor_target_dims({3024, 1952}, {3024, 1952}, gen + 5), (Dims{3024, 1952}));
  EXPECT_EQ(tables->band->label(), "full");  // a stale generation leaves the floor untouched
  // The logical band: half of the 2x display, each side snapped to 16.
  EXPECT_EQ(chain->h264_target_dims(3024, 1952, gen), (Dims{1504, 976}));
  EXPECT_EQ(tables->band->label(), "logical");
  EXPECT_EQ(chain->active_floor_dims(), (Dims{1504, 976}));

  // A chain whose viewer asked for neither adaptive nor fit keeps the baseline.
  CaptureChain plain(fresh_sid());
  plain.hints().target_bitrate.store(2'000'000);
  plain.init_source(SourceSel::display(1));
  const DesktopGeometry pg{plain.generation(), SourceSel::display(1), {3024, 1952}, {1512, 982}, 2000};
  plain.publish_desktop_geometry(pg);
  EXPECT_EQ(plain.h264_target_dims(3024, 1952, pg.generation), (Dims{3024, 1952}));
  EXPECT_EQ(plain.active_floor_dims(), std::nullopt);
}

// The chain's coded sizes start from the viewer's viewport (and, for
// H.264, game mode's halving), and only then does the floor shrink them.
TEST_F(ChainTest, TargetSizesFollowTheViewportAndGameModeBeforeTheFloor) {
  const platform::env::Switch<bool>::ScopedOverride enabled(display::testing::desktop_floor_switch(), true);
  const platform::env::Switch<bool>::ScopedOverride prompt(adaptive::BAND_HYSTERESIS, false);  // falls at once
  struct Case {
    const char* what;
    bool adaptive, game;
    std::uint64_t viewport;
    std::uint32_t target_bps;
    Dims h264, av1;
  };
  const std::uint64_t small = (std::uint64_t{1280} << 32) | 720;
  const std::vector<Case> cases = {
      {"nothing asked", false, false, small, 0, {1920, 1080}, {1920, 1080}},
      {"fit to the viewport", true, false, small, 0, {1280, 720}, {1280, 720}},
      {"game mode at a low rate halves the base only", false, true, 0, 1'000'000, {960, 528}, {1920, 1080}},
  };
  const auto game = std::make_shared<game_mode::GameMode>();
  CaptureChain plain(fresh_sid(), ChainOptions{.game_mode = game});
  plain.init_source(SourceSel::display(1));
  const std::uint64_t gen = plain.generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plain.hints().adaptive.store(c.adaptive);
    game->set(c.game);
    plain.hints().viewport.store(c.viewport);
    plain.hints().target_bitrate.store(c.target_bps);
    EXPECT_EQ(plain.h264_target_dims(1920, 1080, gen), c.h264);
    EXPECT_EQ(plain.av1_target_dims(1920, 1080, gen), c.av1);
  }

  // The floor works on the fitted size (1504 x 976, a multiple of 16), and
  // the status row reports its target only when it differs from that size:
  // the logical band is the fit itself, the floor band shrinks it.
  game->set(false);
  plain.hints().target_bitrate.store(2'000'000);
  plain.hints().adaptive.store(true);
  plain.hints().set_viewport(1512, 976);
  // Handed the plain chain's hints, another chain sizes to the same viewport.
  const auto other = std::make_shared<CaptureChain>(fresh_sid(), ChainOptions{.hints = plain.shared_hints()});
  other->init_source(SourceSel::display(1));
  const std::uint64_t ogen = other->generation();
  other->publish_desktop_geometry(DesktopGeometry{ogen, SourceSel::display(1), {3024, 1952}, {1512, 982}, 2000});
  EXPECT_EQ(other->h264_target_dims(3024, 1952, ogen), (Dims{1504, 976}));
  EXPECT_EQ(other->active_floor_dims(), std::nullopt) << "the viewport fit alone is no floor";
  plain.hints().target_bitrate.store(600'000);
  EXPECT_EQ(other->h264_target_dims(3024, 1952, ogen), (Dims{1232, 800}));
  EXPECT_EQ(other->active_floor_dims(), (Dims{1232, 800}));
  plain.publish_desktop_geometry(DesktopGeometry{gen, SourceSel::display(1), {3024, 1952}, {1512, 982}, 2000});
  EXPECT_EQ(plain.active_floor_dims(), (Dims{1232, 800})) << "chains sharing hints share the rate";
}

// A chain sizes to the viewport on its own hints: a chain built without
// any is not moved by another's, and the registry's chains share the
// primary's, as one viewer's viewport sizes every display.
TEST_F(ChainTest, TargetSizesReadTheChainsOwnHints) {
  CaptureChain fitted(fresh_sid());
  CaptureChain other(fresh_sid());
  for (CaptureChain* c : {&fitted, &other}) c->init_source(SourceSel::display(1));
  fitted.hints().adaptive.store(true);
  fitted.hints().set_viewport(1280, 720);
  EXPECT_EQ(fitted.h264_target_dims(1920, 1080, fitted.generation()), (Dims{1280, 720}));
  EXPECT_EQ(other.h264_target_dims(1920, 1080, other.generation()), (Dims{1920, 1080}));

  const auto secondary = test_chains()->chain(fresh_sid());
  EXPECT_EQ(secondary->shared_hints(), test_chains()->primary_chain()->shared_hints());
}

// Game mode's halving reads the host's game mode as the chain was handed it
// and the chain's own target: a chain handed none is not halved, and a chain
// whose target carries the picture keeps its size while another's does not.
TEST_F(ChainTest, GameModeHalvesOnlyTheChainsHandedItAtTheirOwnTarget) {
  const auto game = std::make_shared<game_mode::GameMode>();
  game->set(true);
  CaptureChain starved(fresh_sid());
  CaptureChain rich(fresh_sid());
  CaptureChain unhanded(fresh_sid());
  for (CaptureChain* c : {&starved, &rich}) c->hand_down({}, {}, game);
  starved.hints().target_bitrate.store(1'000'000);
  rich.hints().target_bitrate.store(1920 * 1080 * 3);
  unhanded.hints().target_bitrate.store(1'000'000);
  struct Case {
    const char* what;
    CaptureChain* chain;
    Dims h264;
  };
  const Case cases[] = {
      {"handed game mode, a starved target", &starved, {960, 528}},
      {"handed game mode, a target that carries the picture", &rich, {1920, 1080}},
      {"handed no game mode", &unhanded, {1920, 1080}},
  };
  for (const Case& c : cases) {
    c.chain->init_source(SourceSel::display(1));
    EXPECT_EQ(c.chain->h264_target_dims(1920, 1080, c.chain->generation()), c.h264) << c.what;
  }
  game->set(false);
  EXPECT_EQ(starved.h264_target_dims(1920, 1080, starved.generation()), (Dims{1920, 1080})) << "game mode off";
}

TEST_F(ChainTest, ExistingOwnedRecoveryArmsByDecision) {
  const std::uint32_t sid = fresh_sid();
  const auto chain = test_chains()->chain(sid);
  FakeOwner owner;
  chain->take_force_kf();
  owner.decision = {chain_facts::Decision::Kind::Full, {}};
  auto d = test_chains()->arm_existing_owned_recovery(sid, owner, KeyframeReason::ClientRequest, {}, {0, sid, true});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, chain_facts::Decision::Kind::Full);
  EXPECT_FALSE(chain->force_kf());  // not a structural reason
  test_chains()->arm_existing_owned_recovery(sid, owner, KeyframeReason::SubscriberJoin, {}, {0, sid, true});
  EXPECT_TRUE(chain->take_force_kf());
  EXPECT_EQ(owner.seen_generation, chain->generation());

  owner.decision = {chain_facts::Decision::Kind::Reference, {}};
  test_chains()->arm_existing_owned_recovery(sid, owner, KeyframeReason::ClientRequest, {}, {0, sid, true});
  EXPECT_TRUE(chain->chroma_key().chroma_keyframe_pending());
  EXPECT_TRUE(chain->chroma_key().take_chroma_keyframe());
  chain->request_stop();
  test_chains()->arm_existing_owned_recovery(sid, owner, KeyframeReason::ClientRequest, {}, {0, sid, true});
  EXPECT_FALSE(chain->chroma_key().chroma_keyframe_pending());  // a stopped chain arms no chroma key
  chain->run_gate().clear_stop();
  EXPECT_EQ(test_chains()->arm_existing_owned_recovery(90'002, owner, KeyframeReason::ClientRequest, {}, {}),
            std::nullopt);
}

TEST_F(ChainTest, ChromaRequestForAnotherGenerationDoesNothing) {
  CaptureChain c(7);
  c.chroma_key().request_chroma_keyframe_for_source(c.generation() + 1);
  EXPECT_FALSE(c.chroma_key().chroma_keyframe_pending());
  c.chroma_key().request_chroma_keyframe();
  c.bump_generation();
  EXPECT_FALSE(c.chroma_key().take_chroma_keyframe());  // scoped to the old source
}

// A chroma key request is made for the stream's current offer owner: once
// the owner is replaced (same source) the old request is not honoured.
TEST_F(ChainTest, ChromaRequestsFollowTheOfferOwner) {
  std::optional<std::uint64_t> owner = 5;
  const ChainOptions registry{.chroma_owner = [&owner](std::uint32_t sid) { return sid == 11 ? owner : std::nullopt; }};
  CaptureChain c(11, registry);
  EXPECT_EQ(c.chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{true, 5}));
  EXPECT_EQ(c.chroma_key().chroma_request_scope(), (chroma_resume::Scope{c.generation(), 5}));
  c.chroma_key().request_chroma_keyframe();
  EXPECT_TRUE(c.chroma_key().chroma_keyframe_pending());
  owner = 6;
  EXPECT_FALSE(c.chroma_key().chroma_keyframe_pending());
  EXPECT_FALSE(c.chroma_key().take_chroma_keyframe());
  owner = 5;
  EXPECT_FALSE(c.chroma_key().take_chroma_keyframe());  // the mismatched take cleared it
  CaptureChain other(12, registry);
  EXPECT_EQ(other.chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{true, std::nullopt}));  // no offer record
  CaptureChain bare(11);
  EXPECT_EQ(bare.chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{}));  // no registry
  EXPECT_EQ(bare.chroma_key().chroma_request_scope().owner, std::nullopt);

  // Each chain counts its own lanes.
  auto lease = c.chroma_key().chroma_demand().register_lane([] { return false; });
  EXPECT_FALSE(c.chroma_key().chroma_demand().admits());
  EXPECT_TRUE(other.chroma_key().chroma_demand().admits());
}

TEST_F(ChainTest, AudienceSaturatesAtTwo) {
  CaptureChain c(8);
  c.note_base_subscriber();
  EXPECT_TRUE(c.has_sole_base_subscriber());
  c.note_base_subscriber();
  c.note_base_subscriber();
  EXPECT_EQ(c.audience(), 2);
  EXPECT_FALSE(c.has_sole_base_subscriber());
}

TEST_F(ChainTest, WindowResizeIsConsumedOnceAndNewerWins) {
  CaptureChain c(9);
  EXPECT_EQ(c.resize().wait_for_window_resize(std::chrono::milliseconds(0)), std::nullopt);
  c.resize().note_window_resize(5, {100, 100});
  c.resize().note_window_resize(5, {200, 150});
  EXPECT_EQ(c.resize().wait_for_window_resize(std::chrono::milliseconds(0)), (std::pair{5u, Dims{200, 150}}));
  EXPECT_EQ(c.resize().wait_for_window_resize(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::capture_mac::chain
