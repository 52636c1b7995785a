#include "host/policy/chain_facts/chain_facts.h"

#include <gtest/gtest.h>

#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/policy/stream_mgr/testing/registry_test.h"

namespace tavric_host::chain_facts {
namespace {

namespace sm = stream_mgr;

struct Recorder final : ChainFactSink {
  std::vector<std::string> facts;
  void ready(SourceKind, std::uint32_t id) override { facts.push_back("ready " + std::to_string(id)); }
  void frame(bool, std::uint64_t) override {}
  void start_failed(std::string) override {}
  void producer_exited() override {}
  void primary_resolved(SourceKind, std::uint32_t id, std::string label) override {
    facts.push_back("primary " + std::to_string(id) + " " + label);
  }
  void primary_rect(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}
};

class ChainFactsTest : public sm::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    workspace_before_ = workspace_->current();
  }
  SinkTable sinks_;
  // The generation the test's reference sinks republish, and its
  // publications since the test began.
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_ =
      std::make_shared<workspace_gen::WorkspaceGeneration>();
  std::uint64_t publications() const { return workspace_->current() - workspace_before_; }
  std::uint64_t workspace_before_ = 0;
};

TEST_F(ChainFactsTest, ReplacingASinkFencesTheOldChain) {
  auto old_sink = std::make_shared<Recorder>();
  auto new_sink = std::make_shared<Recorder>();
  sinks_.install(1, old_sink);
  EXPECT_EQ(sinks_.with_current(1, std::shared_ptr<ChainFactSink>(old_sink), [] { return 7; }), 7);
  sinks_.install(1, new_sink);
  EXPECT_EQ(old_sink.use_count(), 1);  // the table let the old sink go
  EXPECT_EQ(sinks_.with_current(1, std::shared_ptr<ChainFactSink>(old_sink), [] { return 7; }), std::nullopt);
  // Retiring the old chain leaves the newer chain's sink in place.
  sinks_.uninstall(1, old_sink);
  EXPECT_EQ(sinks_.sink(1).get(), new_sink.get());
  // Same type, different instance: not current.
  EXPECT_EQ(sinks_.with_current(1, std::shared_ptr<ChainFactSink>(std::make_shared<Recorder>()), [] { return true; }),
            std::nullopt);
  sinks_.uninstall(1, new_sink);
  EXPECT_EQ(sinks_.sink(1), nullptr);
  EXPECT_EQ(sinks_.recovery_owner(1), nullptr);
}

// Two hosts' tables never answer for each other's chains.
TEST_F(ChainFactsTest, EachTableKnowsOnlyItsOwnSinks) {
  SinkTable other;
  auto mine = std::make_shared<Recorder>();
  auto theirs = std::make_shared<Recorder>();
  sinks_.install(1, mine);
  other.install(1, theirs);
  EXPECT_EQ(sinks_.sink(1), mine);
  EXPECT_EQ(other.sink(1), theirs);
  EXPECT_EQ(sinks_.with_current(1, std::shared_ptr<ChainFactSink>(theirs), [] { return true; }), std::nullopt);
  other.uninstall(1, theirs);
  EXPECT_EQ(sinks_.sink(1), mine);
  sinks_.primary_resolved(1, SourceKind::Display, 2, "Display 2");
  EXPECT_EQ(mine->facts, (std::vector<std::string>{"primary 2 Display 2"}));
  EXPECT_TRUE(theirs->facts.empty());
  // Without a table the fact is dropped and logged, as without a sink.
  primary_resolved(nullptr, 1, SourceKind::Display, 2, "Display 2");
  EXPECT_EQ(log_->count("chain fact reported with NO consequences installed"), 1u);
}

TEST_F(ChainFactsTest, PrimaryResolvedWithoutSinkIsDroppedAndLogged) {
  sinks_.primary_resolved(2, SourceKind::Display, 1, "Display 1");
  EXPECT_EQ(log_->count("chain fact reported with NO consequences installed"), 1u);
  auto r = std::make_shared<Recorder>();
  sinks_.install(2, r);
  sinks_.primary_resolved(2, SourceKind::Display, 1, "Display 1");
  EXPECT_EQ(r->facts, (std::vector<std::string>{"primary 1 Display 1"}));
}

TEST_F(ChainFactsTest, ReferenceSinkDrivesTheRegistry) {
  auto primary = std::make_shared<Reference>(0, workspace_);
  sinks_.install(0, primary);
  EXPECT_EQ(sinks_.recovery_owner(0), nullptr);
  sinks_.primary_resolved(0, SourceKind::Window, 77, "Notes");
  EXPECT_EQ(sm::get(sm::StreamId::PRIMARY)->source, sm::SourceSel::window(77));
  EXPECT_EQ(publications(), 1u);

  primary->producer_exited();  // the primary is never marked failed
  EXPECT_EQ(sm::get(sm::StreamId::PRIMARY)->state, sm::StreamState::active());
  EXPECT_EQ(publications(), 1u);

  sm::testing::insert_row({sm::SourceSel::display(2), sm::StreamOwner{1, 1}, std::nullopt, "Display 2",
                           sm::StreamState::active(), 0, sm::StreamId(3), 0});
  Reference extra(3, workspace_);
  extra.producer_exited();
  EXPECT_EQ(sm::get(sm::StreamId(3))->state, sm::StreamState::failed("capture producer exited"));
  EXPECT_EQ(log_->count("chain producer exited while Active — marked Failed"), 1u);
  EXPECT_EQ(publications(), 2u);
  extra.producer_exited();  // already failed: nothing, and no log
  EXPECT_EQ(log_->count("chain producer exited while Active — marked Failed"), 1u);
  EXPECT_EQ(publications(), 2u);
}

// An owner that decides requests but holds no recovery state of its own.
class DecidingOwner final : public RecoveryOwner {
 public:
  void register_reporter(std::uint64_t, std::uint32_t) override {}
  void viewer_fact_observed(std::uint64_t, std::uint32_t, std::optional<std::uint64_t>,
                            const recovery_publication::LaneFacts&, bool, std::uint64_t) override {}
  void detach(std::uint64_t, std::uint32_t) override {}
  void invalidate_with(const std::function<void()>& bump) override { bump(); }
  bool needs_capture() override { return false; }
  bool managed() override { return true; }
  Decision request_for_source(const std::function<std::uint64_t()>&, const LaneFact&,
                              tavric_host_control::ports::dispatch::KeyframeReason, const Evidence&) override {
    return {Decision::Kind::Full, {}};
  }
};

// Claims go through the interface: the chain's real owner grants them and
// then blocks further ones; an owner that only decides grants none and
// blocks nothing.
TEST(RecoveryOwnerClaims, OnlyTheRealOwnerGrantsClaims) {
  constexpr std::uint64_t kSource = 9;
  struct Case {
    const char* what;
    std::shared_ptr<RecoveryOwner> owner;
    bool grants;
  };
  const std::vector<Case> cases = {
      {"the chain's owner", std::make_shared<ChainRecovery>(recovery_publication::Owner::make()), true},
      {"a deciding owner", std::make_shared<DecidingOwner>(), false},
  };
  for (const Case& c : cases) {
    RecoveryOwner& owner = *c.owner;
    EXPECT_TRUE(owner.can_claim_full()) << c.what;
    EXPECT_FALSE(owner.native_key_pending_for(kSource)) << c.what;
    auto receipt = owner.claim_native_with_source(kSource, 1'000, 15'000'000);
    EXPECT_EQ(receipt.has_value(), c.grants) << c.what;
    // The native receipt is pending for its source only.
    EXPECT_EQ(owner.native_key_pending_for(kSource), c.grants) << c.what;
    EXPECT_FALSE(owner.native_key_pending_for(kSource + 1)) << c.what;
    EXPECT_EQ(owner.can_claim(), !c.grants) << c.what;
    EXPECT_FALSE(owner.claim_full_source(kSource).has_value()) << c.what;  // the native claim stands
    owner.invalidate_with([] {});
    EXPECT_EQ(owner.claim_full_source(kSource).has_value(), c.grants) << c.what;
    EXPECT_EQ(owner.adopt_standing_source_claim(kSource).has_value(), c.grants) << c.what;
  }
}

}  // namespace
}  // namespace tavric_host::chain_facts
