#include "host/chains/chain_adapter/au_source/chains_au_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "host/chains/chain_adapter/au_source/key_producer.h"
#include "host/chains/chain_adapter/production_chains.h"
#include "host/chains/chain_adapter/testing/actor_side.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_adapter::au_source {
namespace {

namespace ms = tavric_host_control::model::stream;

TEST(ChainsAuSource, LanesBindToTheActorsGenerationOfAStream) {
  constexpr std::uint32_t kSid = 12;
  auto spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  auto clock = std::make_shared<chain_core::testing::VirtualClock>();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  clock->set_hook([spawner, sent](std::chrono::milliseconds) {
    video_au::BaseAu au;
    au.kind = wire::KIND_KEY;
    if (!sent->load() && spawner->send(kSid, au)) sent->store(true);
  });
  testing::HeldJobs jobs;
  testing::ActorSide actor;
  auto coordinator = std::make_shared<Coordinator>(jobs.runner(), spawner->chains());
  ChainsOptions options;
  options.clock = clock;
  options.spawner = spawner;
  auto port = std::make_unique<ProductionChains>(coordinator, options);
  pd::ChainStartRequest request;
  request.ids.sid = ids::StreamId{kSid};
  request.ids.generation = ids::Generation{1};
  request.source = ms::SourceSel::window(30);
  auto started = [&] {
    chain_core::testing::VirtualClock::Frozen frozen(*clock);  // until the producer exists
    return port->start(request, actor.sink(kSid, 1, 601));
  }();
  (void)testing::await_task(started.readiness);

  ChainsAuSource source{ChainsHandle(coordinator)};
  EXPECT_EQ(source.subscribe_bound(kSid, std::nullopt), std::nullopt);  // a lane needs its binding
  EXPECT_EQ(source.subscribe_bound(kSid, 2), std::nullopt);
  auto sub = source.subscribe_bound(kSid, 1);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->source, (wire::SourceIdent{true, 30, ""}));
  EXPECT_EQ(sub->gen, 1u);
  EXPECT_EQ(sub->source_gen, 0u);
  EXPECT_FALSE(sub->chroma.has_value());
  EXPECT_FALSE(sub->startup);
  video_au::BaseAu unit;
  unit.fid = 77;
  ASSERT_TRUE(spawner->send(kSid, unit));
  EXPECT_EQ(sub->base.try_recv()->fid, 77u);

  // The subscription carries the record's retained producer; it prepares
  // nothing until the session's egress installs its checks, and then only
  // while they admit the lane.
  ASSERT_NE(sub->producer, nullptr);
  EXPECT_EQ(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);
  auto admitted = std::make_shared<bool>(false);
  sub->producer->set_checks([admitted] { return *admitted; }, [] { return false; });
  EXPECT_EQ(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);
  *admitted = true;
  EXPECT_NE(sub->producer->prepare(pd::KeyframeReason::ClientRequest, false), nullptr);

  EXPECT_EQ(source.source(kSid), (wire::SourceIdent{true, 30, ""}));
  EXPECT_EQ(source.source(kSid + 1), std::nullopt);
  EXPECT_TRUE(source.subscribe(kSid).has_value());
  EXPECT_EQ(source.subscribe(kSid + 1), std::nullopt);
  EXPECT_EQ(source.subscribe_chroma(kSid), std::nullopt);
  EXPECT_EQ(source.subscribe_native_av1(kSid, 1), std::nullopt);
  EXPECT_FALSE(source.av1_exclusive(kSid));
  EXPECT_EQ(source.expected_src_gen(kSid), 0u);
  EXPECT_EQ(source.confirm_gen(kSid), 0u);

  spawner->release_all();
  testing::join_released_producers(*coordinator);
  port.reset();
  jobs.run_all();
}

// A started chain of one stream with a bound, admitted subscription.
struct BoundChain {
  static constexpr std::uint32_t kSid = 14;
  const std::uint32_t sid;
  std::shared_ptr<chain_spawn::testing::FakeSpawner> spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  testing::HeldJobs jobs;
  testing::ActorSide actor;
  std::shared_ptr<Coordinator> coordinator = std::make_shared<Coordinator>(jobs.runner(), spawner->chains());
  std::unique_ptr<ProductionChains> port;
  std::optional<ss::AuSubscription> sub;

  explicit BoundChain(std::uint32_t stream = kSid) : sid(stream) {
    ChainsOptions options;
    options.clock = std::make_shared<chain_core::testing::VirtualClock>();
    options.spawner = spawner;
    port = std::make_unique<ProductionChains>(coordinator, options);
    pd::ChainStartRequest request;
    request.ids.sid = ids::StreamId{sid};
    request.ids.generation = ids::Generation{1};
    request.source = ms::SourceSel::window(31);
    auto started = port->start(request, actor.sink(sid, 1, 602));
    (void)testing::await_task(started.readiness);
    sub = ChainsAuSource{ChainsHandle(coordinator)}.subscribe_bound(sid, 1);
    if (sub && sub->producer) sub->producer->set_checks([] { return true; }, [] { return false; });
  }
  ~BoundChain() {
    sub.reset();
    spawner->release_all();
    testing::join_released_producers(*coordinator);
    port.reset();
    jobs.run_all();
  }
  BoundChain(const BoundChain&) = delete;
  BoundChain& operator=(const BoundChain&) = delete;

  std::unique_ptr<ChainPreparedKey> prepare(pd::KeyframeReason reason) const {
    auto key = sub->producer->prepare(reason, false);
    return std::unique_ptr<ChainPreparedKey>(static_cast<ChainPreparedKey*>(key.release()));
  }
};

TEST(ChainPreparedKeys, SayTheirStreamAndTheChainsGeneration) {
  BoundChain chain;
  ASSERT_TRUE(chain.sub && chain.sub->producer);
  auto key = chain.prepare(pd::KeyframeReason::HostLaneDamage);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->request_sid(), BoundChain::kSid);
  EXPECT_EQ(key->unit_generation(), key->key().unit_generation());
  EXPECT_TRUE(key->unit_generation().has_value());

  // What the book attaches travels with the key to the consumer.
  key->attach_freshness_failure({5, 6, 7});
  key->attach_delivered_discard({1, 6, 5, 8});
  key->attach_plan_revision(44);
  EXPECT_EQ(key->freshness_failure(), (feedback::KeyFreshnessFailure{5, 6, 7}));
  EXPECT_EQ(key->delivered_discard(), (feedback::DeliveredKeyDiscard{1, 6, 5, 8}));
  EXPECT_EQ(key->plan_revision(), 44u);
}

TEST(ChainPreparedKeys, AQueuedLaneDamageRequestStandsForOneThatAddsNothing) {
  using R = pd::KeyframeReason;
  const feedback::KeyFreshnessFailure failure{5, 6, 7};
  const feedback::DeliveredKeyDiscard discard{1, 6, 5, 8};
  struct Evidence {
    std::optional<feedback::KeyFreshnessFailure> failure;
    std::optional<feedback::DeliveredKeyDiscard> discard;
  };
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    const char* name;
    R queued_reason;
    Evidence queued;
    R fresh_reason;
    Evidence fresh;
    bool equivalent;
  };
  const Case cases[] = {
      {"queued failure, new without", R::HostLaneDamage, {failure, {}}, R::ClientRequest, {}, true},
      {"queued failure, new the same", R::HostLaneDamage, {failure, {}}, R::HostLaneDamage, {failure, {}}, true},
      {"queued failure, new another",
       R::HostLaneDamage,
       {failure, {}},
       R::HostLaneDamage,
       {feedback::KeyFreshnessFailure{5, 6, 9}, {}},
       false},
      {"queued discard, new the same", R::HostLaneDamage, {{}, discard}, R::HostLaneDamage, {{}, discard}, true},
      {"queued discard, new with a failure only",
       R::HostLaneDamage,
       {{}, discard},
       R::HostLaneDamage,
       {failure, {}},
       true},
      {"queued without evidence", R::HostLaneDamage, {}, R::HostLaneDamage, {}, false},
      {"queued for another reason", R::ClientRequest, {failure, {}}, R::HostLaneDamage, {}, false},
  };
  BoundChain chain;
  ASSERT_TRUE(chain.sub && chain.sub->producer);
  for (const auto& c : cases) {
    auto queued = chain.prepare(c.queued_reason);
    auto fresh = chain.prepare(c.fresh_reason);
    ASSERT_TRUE(queued && fresh) << c.name;
    if (c.queued.failure) queued->attach_freshness_failure(*c.queued.failure);
    if (c.queued.discard) queued->attach_delivered_discard(*c.queued.discard);
    if (c.fresh.failure) fresh->attach_freshness_failure(*c.fresh.failure);
    if (c.fresh.discard) fresh->attach_delivered_discard(*c.fresh.discard);
    EXPECT_EQ(fresh->equivalent_to(*queued), c.equivalent) << c.name;
  }
}

TEST(ChainPreparedKeys, ThePrimarysKeyArmsANativeRecoveryWithItsLiveCheck) {
  BoundChain primary(0);
  ASSERT_TRUE(primary.sub && primary.sub->producer);
  auto key = primary.prepare(pd::KeyframeReason::NativeClientRequest);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<feedback::PreparedKey> as_gate_sees_it = std::move(key);
  auto armed = std::move(*as_gate_sees_it).arm_native();
  ASSERT_TRUE(armed.has_value());
  EXPECT_TRUE(armed->receipt.valid());
  ASSERT_TRUE(armed->is_current);
  EXPECT_TRUE(armed->is_current());

  // The same reason on a secondary, or a reason that is not a native
  // recovery on the primary, arms nothing.
  BoundChain secondary;
  auto other = secondary.prepare(pd::KeyframeReason::NativeClientRequest);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(std::move(*other).arm_native().has_value());
  auto join = primary.prepare(pd::KeyframeReason::NativeStartup);
  ASSERT_NE(join, nullptr);
  EXPECT_FALSE(std::move(*join).arm_native().has_value());
}

}  // namespace
}  // namespace tavric_host::chain_adapter::au_source
