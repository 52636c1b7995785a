#include "host/chains/chain_adapter/au_source/startup_claim.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host/chains/chain_adapter/au_source/chains_au_source.h"
#include "host/chains/chain_adapter/capture_startup_side.h"
#include "host/chains/chain_adapter/production_chains.h"
#include "host/chains/chain_adapter/testing/actor_side.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_adapter::au_source {
namespace {

namespace ms = tavric_host_control::model::stream;

// A prepared key that is not a chain record's.
class ForeignKey final : public feedback::PreparedKey {
 public:
  bool equivalent_to(const feedback::PreparedRecovery&) const override { return false; }
  void attach_evidence(const feedback::KeyEvidence&) override {}
  bool arm() && override { return true; }
};

// A started chain of one stream whose bound producer admits while `admitted`.
struct StartedChain {
  static constexpr std::uint32_t kSid = 16;
  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  testing::HeldJobs jobs;
  testing::ActorSide actor;
  std::shared_ptr<Coordinator> coordinator = std::make_shared<Coordinator>(jobs.runner(), spawner->chains());
  std::unique_ptr<ProductionChains> port;
  std::optional<stream_supervisor::AuSubscription> sub;
  std::shared_ptr<bool> admitted = std::make_shared<bool>(true);

  StartedChain() {
    ChainsOptions options;
    options.clock = std::make_shared<chain_core::testing::VirtualClock>();
    options.spawner = spawner;
    port = std::make_unique<ProductionChains>(coordinator, options);
    pd::ChainStartRequest request;
    request.ids.sid = ids::StreamId{kSid};
    request.ids.generation = ids::Generation{1};
    request.source = ms::SourceSel::window(33);
    auto started = port->start(request, actor.sink(kSid, 1, 603));
    (void)testing::await_task(started.readiness);
    sub = ChainsAuSource{ChainsHandle(coordinator)}.subscribe_bound(kSid, 1);
    if (sub && sub->producer) sub->producer->set_checks([a = admitted] { return *a; }, [] { return false; });
  }
  ~StartedChain() {
    sub.reset();
    spawner->release_all();
    testing::join_released_producers(*coordinator);
    port.reset();
    jobs.run_all();
  }
  StartedChain(const StartedChain&) = delete;
  StartedChain& operator=(const StartedChain&) = delete;

  std::unique_ptr<lane_pump::native_pump::StartupClaim> claim() const {
    return native_startup_claim(sub->producer->prepare(pd::KeyframeReason::SubscriberJoin, true));
  }
};

TEST(NativeStartupClaim, OnlyAChainRecordsKeyBecomesAClaimWithItsView) {
  EXPECT_EQ(native_startup_claim(nullptr), nullptr);
  EXPECT_EQ(native_startup_claim(std::make_unique<ForeignKey>()), nullptr);

  StartedChain chain;
  ASSERT_TRUE(chain.sub && chain.sub->producer);
  auto claim = chain.claim();
  ASSERT_NE(claim, nullptr);
  const auto* viewed = dynamic_cast<const NativeStartupClaim*>(claim.get());
  ASSERT_NE(viewed, nullptr) << "the capture side proves a warm key only for a claim with its Actor view";
  const auto view = viewed->view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(claim->is_current());
  EXPECT_TRUE(view->is_current());
  // A stream other than the primary is bound to no primary source, so it
  // carries no authority a warm proof could be taken over with.
  EXPECT_EQ(view->bound_primary_source(), std::nullopt);
  EXPECT_FALSE(view->same_authority(*view));
  // Two claims on the same record name the same proof owner.
  auto again = chain.claim();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dynamic_cast<const NativeStartupClaim&>(*again).view()->id(), view->id());
}

TEST(NativeStartupClaim, ArmsOnceAndOnlyWhileTheLaneIsAdmitted) {
  StartedChain chain;
  ASSERT_TRUE(chain.sub && chain.sub->producer);
  auto claim = chain.claim();
  ASSERT_NE(claim, nullptr);
  EXPECT_TRUE(claim->arm());
  EXPECT_FALSE(claim->arm()) << "a claim arms at most once";
  EXPECT_FALSE(claim->is_current()) << "a spent claim is no longer current";

  auto withdrawn = chain.claim();
  ASSERT_NE(withdrawn, nullptr);
  *chain.admitted = false;
  EXPECT_FALSE(withdrawn->is_current());
  EXPECT_FALSE(withdrawn->arm());
}

}  // namespace
}  // namespace tavric_host::chain_adapter::au_source
