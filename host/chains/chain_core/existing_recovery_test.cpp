#include "host/chains/chain_core/existing_recovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/testing/fake_sink_hooks.h"
#include "host/capture/capture_mac/testing/manual_queue.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/chains/chain_core/owned_chain.h"
#include "host/chains/chain_core/testing/recording_facts.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/adaptive/hevc.h"

namespace tavric_host::chain_core {
namespace {

namespace rp = recovery_publication;
using chain_spawn::testing::FakeSpawner;
using testing::RecordingFacts;

std::shared_ptr<chain_facts::ChainRecovery> real_owner() {
  return std::make_shared<chain_facts::ChainRecovery>(rp::Owner::make());
}

// Runs started with the chain's real recovery owner, one per stream.
struct ClaimChains : ::testing::Test {
  void TearDown() override {
    spawner->release_all();
    for (auto& c : runs) {
      c->request_stop();
      (void)c->join_within(std::chrono::hours(1));
      c->retire();
    }
  }
  std::shared_ptr<OwnedChain> start(std::uint32_t sid, std::shared_ptr<chain_facts::RecoveryOwner> owner) {
    auto facts = std::make_shared<RecordingFacts>(std::move(owner));
    auto made = construct(sid, SourceSel::display(1), 1'000'000, 0, std::nullopt, facts, sinks, spawner, clock);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    if (!made) return nullptr;
    runs.push_back(*made);
    spawner->await_running(runs.size());  // the producer is live: claims may arm
    return *made;
  }

  // The capture chains the runs start on.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains = capture_mac::chain::ChainRegistry::make();
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>(chains);
  std::shared_ptr<chain_facts::SinkTable> sinks = std::make_shared<chain_facts::SinkTable>();
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  std::vector<std::shared_ptr<OwnedChain>> runs;
};

TEST_F(ClaimChains, ANativeReceiptIsThePrimarysAndALaterCoalescingKeyJoinsIt) {
  auto primary = start(0, real_owner());
  auto secondary = start(120, real_owner());
  const auto capture = chains->primary_chain();
  (void)capture->take_force_kf();

  EXPECT_EQ(secondary->arm_native_recovery(), std::nullopt);  // the primary's only
  auto receipt = primary->arm_native_recovery();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->snapshot().source, capture->generation());
  EXPECT_EQ(receipt->snapshot().claim_deadline_us - receipt->snapshot().accepted_us, NATIVE_CLAIM_WINDOW_US);
  // Asked again for the same generation, the standing receipt answers.
  auto again = primary->arm_native_recovery();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->same(*receipt));

  // A coalescing key joins the pending native key; a plain one arms.
  EXPECT_EQ(primary->arm_keyframe_kind(false, false), std::optional<bool>(false));
  EXPECT_FALSE(capture->force_kf_pending());
  EXPECT_EQ(primary->arm_keyframe_kind(false, std::nullopt), std::optional<bool>(true));
  EXPECT_TRUE(capture->take_force_kf());
}

// The native key of a still screen comes from the live build's idle refresh:
// a granted receipt ticks it, a refused claim or a gone build does not.
TEST_F(ClaimChains, AGrantedNativeReceiptTicksThePrimarysLiveBuild) {
  namespace cm = capture_mac;
  auto queue = std::make_shared<cm::testing::ManualQueue>();
  auto hooks = std::make_shared<cm::testing::FakeSinkHooks>(queue);
  auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
  auto producer =
      cm::zc_sink::Producer::create(queue, std::make_shared<cm::encoder_lifecycle::BaseOutputProof>(), std::move(tx));
  producer.tables = cm::make_chain_tables();
  const auto capture = chains->primary_chain();
  cm::zc_sink::Build build;
  build.chain = capture;
  build.stream_id = 0;
  build.built_gen = capture->generation();
  build.cap_dims = {1920, 1080};
  build.fullres_output = std::make_shared<cm::encoder_lifecycle::EncoderOutputLease>();
  build.hooks = hooks;
  auto sink = cm::zc_sink::ZcSink::create(producer, std::move(build));
  capture->set_zc_sink(sink);

  // No owner that grants receipts: nothing is scheduled.
  auto refusing = start(0, nullptr);
  EXPECT_EQ(refusing->arm_native_recovery(), std::nullopt);
  EXPECT_EQ(hooks->refresh_ticks, 0u);
  refusing->request_stop();
  refusing->retire();

  auto primary = start(0, real_owner());
  ASSERT_TRUE(primary->arm_native_recovery().has_value());
  EXPECT_EQ(hooks->refresh_ticks, 1u);

  // With the build gone the receipt still stands, and nothing else happens.
  sink.reset();
  EXPECT_TRUE(primary->arm_native_recovery().has_value());
  EXPECT_EQ(hooks->refresh_ticks, 1u);
}

TEST_F(ClaimChains, SourceClaimsFollowTheOwnerAndEndWithTheRun) {
  auto run = start(121, real_owner());
  const auto capture = chains->chain(121);
  EXPECT_TRUE(run->full_recovery_ready());
  auto token = run->claim_source_recovery();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->source(), capture->generation());
  EXPECT_TRUE(token->source_claim_window().has_value());
  EXPECT_FALSE(run->full_recovery_ready());  // the claim stands
  EXPECT_EQ(run->claim_source_recovery(), std::nullopt);
  EXPECT_EQ(run->arm_keyframe_kind(true, std::nullopt), std::nullopt);

  auto adopted = run->adopt_source_recovery(token->source());
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->serial(), token->serial());
  EXPECT_EQ(run->adopt_source_recovery(token->source() + 1), std::nullopt);

  // A source switch clears the owner's claims: the old one cannot be adopted.
  capture->set_source(SourceSel::display(2));
  EXPECT_EQ(run->adopt_source_recovery(token->source()), std::nullopt);
  EXPECT_TRUE(run->full_recovery_ready());
  EXPECT_EQ(run->arm_keyframe_kind(true, std::nullopt), std::optional<bool>(true));

  // A run that is over claims nothing, whatever its owner would grant.
  capture->set_source(SourceSel::display(3));
  run->request_stop();
  EXPECT_EQ(run->claim_source_recovery(), std::nullopt);
  EXPECT_EQ(run->arm_keyframe_kind(true, std::nullopt), std::nullopt);
}

// An owner that decides every request in full and holds no recovery state of
// its own; it writes down what each request's lane may use.
struct DecidingOwner final : chain_facts::RecoveryOwner {
  explicit DecidingOwner(bool is_managed) : is_managed(is_managed) {}
  void register_reporter(std::uint64_t, std::uint32_t) override {}
  void viewer_fact_observed(std::uint64_t, std::uint32_t, std::optional<std::uint64_t>, const rp::LaneFacts&, bool,
                            std::uint64_t) override {}
  void detach(std::uint64_t, std::uint32_t) override {}
  void invalidate_with(const std::function<void()>& bump) override { bump(); }
  bool needs_capture() override { return false; }
  bool managed() override { return is_managed; }
  chain_facts::Decision request_for_source(const std::function<std::uint64_t()>&, const chain_facts::LaneFact& lane,
                                           KeyframeReason, const chain_facts::Evidence&) override {
    hevc_reference.push_back(lane.hevc_reference_allowed);
    return {chain_facts::Decision::Kind::Full, {}};
  }
  bool is_managed;
  std::vector<bool> hevc_reference;
};

TEST_F(ClaimChains, OwnersThatGrantNoClaimsBlockNothingAndArmNothing) {
  // A sink without an owner, and one whose owner only decides requests.
  const std::vector<std::shared_ptr<chain_facts::RecoveryOwner>> owners{nullptr,
                                                                        std::make_shared<DecidingOwner>(false)};
  std::uint32_t sid = 130;
  for (const auto& owner : owners) {
    SCOPED_TRACE(owner ? "deciding owner" : "no owner");
    auto run = start(++sid, owner);
    EXPECT_TRUE(run->full_recovery_ready());
    EXPECT_TRUE(run->ordinary_recovery_ready());
    EXPECT_EQ(run->claim_source_recovery(), std::nullopt);
    EXPECT_EQ(run->adopt_source_recovery(0), std::nullopt);
    EXPECT_EQ(run->arm_keyframe_kind(true, std::nullopt), std::nullopt);
  }
}

TEST_F(ClaimChains, AManagedRecoveryOffersAnHevcReferenceOnlyAtARateThatCarriesIt) {
  constexpr std::uint32_t kSid = 150;
  constexpr std::uint64_t kTickUs = 100'000'000;
  auto allocations = std::make_shared<ladder_alloc::AllocRegistry>();
  auto table = chain_ladder::ChainLadderTable::make(allocations, std::make_shared<chain_ladder::testing::FakePorts>());
  auto hevc = std::make_shared<adaptive::HevcRegistry>(true, nullptr);
  hevc->register_viewer(true);
  // A managed owner: it writes down what each request's lane may use.
  auto owner = std::make_shared<DecidingOwner>(true);
  auto made =
      construct(kSid, SourceSel::display(1), 8'000'000, 0, std::nullopt, std::make_shared<RecordingFacts>(owner), sinks,
                spawner, clock, nullptr, {}, chain_ladder::ChainLadders(table), nullptr, hevc);
  ASSERT_TRUE(made.has_value()) << made.error();
  runs.push_back(*made);
  spawner->await_running(runs.size());

  struct Case {
    std::uint32_t allocated_bps;
    bool hevc_reference;
  };
  std::uint64_t session = 0;
  for (const Case c : {Case{3'000'000, true}, Case{400'000, false}}) {
    allocations->publish_claimed_intent(++session, {{.sid = kSid, .epoch = 1, .bps = c.allocated_bps, .hevc = true}},
                                        kTickUs, true, std::nullopt, nullptr, std::nullopt);
    allocations->forget(session - 1);
    table->tick_all_at(kTickUs, {});
    const std::uint32_t target = table->targets(kSid).bps;
    ASSERT_EQ(target >= 1'500'000 && target <= 6'000'000, c.hevc_reference) << target;
    owner->hevc_reference.clear();
    ASSERT_TRUE((*made)->arm_managed_recovery(KeyframeReason::ClientRequest, {}).has_value());
    EXPECT_EQ(owner->hevc_reference, std::vector<bool>{c.hevc_reference}) << "ladder target " << target;
  }
}

TEST(ExistingRecovery, ASourceGuardAnswersWhileTheChainStaysAtItsGeneration) {
  const auto chains = capture_mac::chain::ChainRegistry::make();
  const auto capture = chains->chain(140);
  const std::uint64_t now = capture->generation();
  EXPECT_EQ(existing_recovery_source_guard(*chains, 140, now + 1), nullptr);
  EXPECT_EQ(existing_recovery_source_guard(*chains, 0xFFFF'0000, 0), nullptr);  // no chain
  const auto guard = existing_recovery_source_guard(*chains, 140, now);
  ASSERT_NE(guard, nullptr);
  EXPECT_TRUE((*guard)());
  capture->set_source(SourceSel::window(9));
  EXPECT_FALSE((*guard)());
  // Claims on a stream without a chain of its own grant nothing.
  EXPECT_EQ(claim_existing_recovery_keyframe(*chains, 0xFFFF'0001, real_owner().get()), std::nullopt);
  EXPECT_EQ(arm_existing_keyframe_coalescing_native(*chains, 0xFFFF'0001, nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::chain_core
