// What a "wt" session's chains answer for its estimator: the hub's queued
// requests as the tick weighs them, and the host's declarations.
#include "host/assembly/host_control_facade/wt_session/internal/wt_chain_facts.h"
#include "host/capture/capture_mac/chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"
#include "host/chains/chain_adapter/au_source/key_producer.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/chains/chain_adapter/prepared_keyframe.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::host_control_facade::wt_session::internal {
namespace {

std::shared_ptr<chain_adapter::Coordinator> idle_coordinator() {
  return std::make_shared<chain_adapter::Coordinator>([](std::move_only_function<void()>) {},
                                                      capture_mac::chain::ChainRegistry::make());
}

TEST(WtChainFacts, AChainKeyIsWeighedAndAnyOtherPreparationIsArmedWhenTaken) {
  WtChainFacts facts(nullptr, nullptr, nullptr);

  // Not a chain key: the tick could not read it, so it is armed at once.
  auto log = std::make_shared<feedback::testing::KeyLog>();
  EXPECT_EQ(facts.recovery({2, 5, std::make_unique<feedback::testing::FakePreparedKey>(log, true)}), nullptr);
  EXPECT_EQ(log->armed.size(), 1U);

  // A chain key keeps its lane and the discard its lane's ledger recorded.
  chain_adapter::ClaimIdentity claim;
  claim.sid = 3;
  auto key = std::make_unique<chain_adapter::au_source::ChainPreparedKey>(chain_adapter::PreparedKeyframe(
      claim, idle_coordinator(), std::make_shared<const std::function<bool()>>([] { return true; })));
  key->attach_delivered_discard({5, 9, 40, 1'234});
  auto request = facts.recovery({3, 5, std::move(key)});
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->sid(), 3U);
  EXPECT_EQ(request->epoch(), 5U);
  EXPECT_EQ(request->discard(), (link_tick::DiscardEvidence{9, 1'234, 5, 40}));
  EXPECT_EQ(request->freshness(), std::nullopt);
  // No chain holds the claim's record: the key is not current and, once
  // armed through any handle, never armed again.
  EXPECT_FALSE(request->current());
  auto shared = request->share();
  shared->arm();
  request->arm();
  EXPECT_FALSE(request->ready_to_arm(0));
  EXPECT_EQ(shared->discard(), request->discard());
}

TEST(WtChainFacts, TheHostsDeclarationsDecideTheCutsEligibility) {
  WtChainFacts none(nullptr, nullptr, nullptr);
  EXPECT_FALSE(none.software_producer());
  EXPECT_FALSE(none.budget_eligible(0, 1));
  EXPECT_EQ(none.producer_generation(0), 0U);

  WtChainFacts declared(
      nullptr, [](std::uint32_t sid) { return sid == 0; },
      [](std::uint32_t sid, std::uint64_t now_us) { return sid == 0 && now_us >= 10; });
  EXPECT_TRUE(declared.software_producer());  // the primary's producer
  EXPECT_TRUE(declared.budget_eligible(0, 10));
  EXPECT_FALSE(declared.budget_eligible(0, 9));
  EXPECT_FALSE(declared.budget_eligible(1, 10));
}

// The host's own declarations, as every session's options carry them: the
// producer is a software one, and a chain's budget opens only while a
// session's allocation with a tier binds the chain, outside game mode.
TEST(WtChainFacts, TheHostsOwnDeclarationsOpenTheBudgetWhileATieredAllocationBindsTheChain) {
  constexpr std::uint32_t kSid = 71;  // no other test's chain
  const auto game = std::make_shared<game_mode::GameMode>();
  const auto registry = std::make_shared<ladder_alloc::AllocRegistry>();  // the host's
  const WtSessionOptions options{.base_bps = 8'000'000, .game_mode = game, .allocations = registry};
  ASSERT_TRUE(options.software_producer && options.recovery_budget);
  EXPECT_TRUE(options.software_producer(0));
  EXPECT_TRUE(options.software_producer(kSid));

  const std::uint64_t now = media_core::frame::wallclock_us();
  EXPECT_FALSE(options.recovery_budget(kSid, now)) << "no session allocates the chain";
  struct Case {
    const char* what;
    std::uint32_t bps;
    bool game;
    bool open;
    std::optional<media_core::ladder::Tier> tier;
  };
  const Case cases[] = {
      {"no tier", 3'000'000, false, false, std::nullopt},
      {"the main tier", 3'000'000, false, true, media_core::ladder::Tier::Main},
      {"the top rung", 8'000'000, false, true, media_core::ladder::Tier::Main},
      {"game mode", 3'000'000, true, false, media_core::ladder::Tier::Main},
  };
  for (const Case& c : cases) {
    ladder_alloc::SessionAllocator allocator(*registry, now);
    allocator.set_tier(c.tier);
    allocator.publish_inner_with_intent(c.bps, {{kSid, 1}}, std::nullopt, 8'000'000, false, true, true, now, 0,
                                        std::nullopt);
    game->set(c.game);
    EXPECT_EQ(options.recovery_budget(kSid, now), c.open) << c.what;
    game->set(false);
  }
  EXPECT_FALSE(options.recovery_budget(kSid, now)) << "the sessions' allocations went with them";
}

// A data-channel source recovery is held under the host capture chain's
// guard of its source, which fails once the chain moves to another source;
// without the host's capture chains there is no guard.
TEST(WtChainFacts, TheRecoverySourceGuardIsTheCaptureChains) {
  const auto chains = capture_mac::chain::ChainRegistry::make();
  const auto capture = chains->chain(140);
  const std::uint64_t source = capture->generation();
  EXPECT_EQ(WtChainFacts(nullptr, nullptr, nullptr).recovery_source_guard(140, source), nullptr);
  WtChainFacts facts(nullptr, nullptr, nullptr, {}, chains);
  EXPECT_EQ(facts.recovery_source_guard(140, source + 1), nullptr);
  const link_tick::DcLiveness guard = facts.recovery_source_guard(140, source);
  ASSERT_NE(guard, nullptr);
  EXPECT_TRUE((*guard)());
  capture->set_source(capture_mac::chain::SourceSel::window(9));
  EXPECT_FALSE((*guard)());
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session::internal
