#include "host/lanes/stream_supervisor/lane_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/media/chain_api/testing/fake_chains.h"
#include "host/policy/adaptive/forced_key.h"

namespace tavric_host::stream_supervisor {
namespace {

using R = KeyframeReason;

TEST(ReferenceLaneGateTest, EachReasonForcesAKeyUnderItsText) {
  struct Case {
    R reason;
    std::string_view text;
  };
  const Case cases[] = {
      {R::SecureExit, "pump-start-resume"},
      {R::VisibilityResume, "pump-start-resume"},
      {R::PrimaryStartup, "secondary-subscriber-join"},
      {R::SubscriberJoin, "secondary-subscriber-join"},
      {R::ClientRequest, "pump-start-resume"},
      {R::CarrierOutage, "carrier-outage"},
      {R::BaseLag, "secondary-sub-lagged"},
      {R::FullKeyDecodeFailed, "pump-start-resume"},
      {R::HostLaneDamage, "pump-start-resume"},
      {R::ChromaLag, "chroma-lagged-resync"},
      {R::NativeStartup, "pump-start-resume"},
      {R::NativeClientRequest, "pump-start-resume"},
      {R::NativeLag, "pump-start-resume"},
      {R::NativeCadence, "pump-start-resume"},
      {R::StaleNack, "pump-start-resume"},
      {R::RtcpPli, "pump-start-resume"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference_key_text(c.reason), c.text) << static_cast<int>(c.reason);
  }
}

class ArmedTargets final : public adaptive::KeyframeHooks {
 public:
  void arm_force_kf(const adaptive::KfTarget& target) override { armed.push_back(target.diagnostic()); }
  std::vector<std::string> armed;
};

TEST(ReferenceLaneGateTest, AKeyRequestArmsTheStreamsChainAndIsAlwaysTaken) {
  auto hooks = std::make_shared<ArmedTargets>();
  auto count = std::make_shared<chain_api::ForcedKeyCount>();
  ReferenceLaneGate gate(hooks, count);
  const auto before = count->load();
  EXPECT_TRUE(gate.request_keyframe(5, R::ClientRequest));
  EXPECT_TRUE(gate.request_keyframe_evidence(2, R::BaseLag, KeyRequestEvidence{9, 4}));
  EXPECT_EQ(hooks->armed, (std::vector<std::string>{"Stream(5)", "Stream(2)"}));
  EXPECT_EQ(count->load() - before, 2u);
  EXPECT_TRUE(gate.admits(video_au::BaseAu{}));
  EXPECT_TRUE(gate.admits_chroma());
  EXPECT_TRUE(gate.chroma_fence());
  EXPECT_FALSE(gate.enhancement_held());
  EXPECT_EQ(gate.enhancement_release(), nullptr);  // a chroma writer never waits on it
}

// Over a host's chains the gate arms the asked stream's chain (made on first
// use), no other, and counts each key on the chains' own count; over no chains
// a key is still counted (on the gate's count) and answered.
TEST(ReferenceLaneGateTest, OverTheHostsChainsAKeyArmsThatStreamsChainAndCountsOnTheirCount) {
  auto chains = std::make_shared<chain_api::testing::FakeChainDirectory>();
  const auto other = chains->fake(1);
  ReferenceLaneGate gate(chains);
  EXPECT_TRUE(gate.request_keyframe(4, R::SubscriberJoin));
  EXPECT_TRUE(gate.request_keyframe_evidence(4, R::CarrierOutage, KeyRequestEvidence{2, 1}));
  using Request = chain_api::testing::FakeChainDirectory::KeyRequest;
  EXPECT_EQ(chains->key_requests, (std::vector<Request>{{false, 4}, {false, 4}}));
  EXPECT_EQ(chains->fake(4)->keys_armed.load(), 2u);
  EXPECT_EQ(other->keys_armed.load(), 0u);
  EXPECT_EQ(chains->forced_keys()->load(), 2u);

  ReferenceLaneGate unbound;
  EXPECT_TRUE(unbound.request_keyframe(4, R::SubscriberJoin));
  EXPECT_EQ(chains->forced_keys()->load(), 2u) << "a gate over no chains counts on its own";
}

// An inner gate whose answers the test sets and whose key requests it sees.
class ScriptedGate final : public LaneGate {
 public:
  bool admits(const video_au::BaseAu&) override { return base; }
  bool admits_chroma() override { return chroma; }
  bool chroma_fence() override { return fence; }
  bool enhancement_held() override { return false; }
  std::shared_ptr<platform::runtime::Notify> enhancement_release() override { return nullptr; }
  bool request_keyframe(std::uint32_t sid, KeyframeReason reason) override {
    requests.push_back("plain " + std::to_string(sid) + " " + std::to_string(static_cast<int>(reason)));
    return false;
  }
  bool request_keyframe_evidence(std::uint32_t sid, KeyframeReason reason, const KeyRequestEvidence&) override {
    requests.push_back("evidence " + std::to_string(sid) + " " + std::to_string(static_cast<int>(reason)));
    return true;
  }
  bool base = true, chroma = true, fence = true;
  std::vector<std::string> requests;
};

TEST(HeldChromaGateTest, ChromaFlowsOnlyWhenTheInnerGateAdmitsItAndTheHoldIsReleased) {
  struct Case {
    bool inner_chroma, inner_fence, released;
    bool admits_chroma, chroma_fence;
  };
  const Case cases[] = {
      // The fence follows the inner gate's chroma admission, not its fence
      // and not the hold.
      {true, false, false, false, true},
      {true, false, true, true, true},
      {false, true, true, false, false},
      {false, true, false, false, false},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedGate>();
    inner->chroma = c.inner_chroma;
    inner->fence = c.inner_fence;
    auto hold = EnhancementHold::create();
    if (c.released) hold->release();
    HeldChromaGate gate(inner, hold);
    EXPECT_EQ(gate.admits_chroma(), c.admits_chroma);
    EXPECT_EQ(gate.chroma_fence(), c.chroma_fence);
    EXPECT_EQ(gate.enhancement_held(), !c.released);
  }
}

TEST(HeldChromaGateTest, OverTheReferenceGateTheHoldAloneDecidesAndRequestsReachTheInnerGatePlain) {
  auto hold = EnhancementHold::create();
  HeldChromaGate over_reference(std::make_shared<ReferenceLaneGate>(), hold);
  EXPECT_TRUE(over_reference.admits(video_au::BaseAu{}));
  EXPECT_FALSE(over_reference.admits_chroma());
  EXPECT_TRUE(over_reference.chroma_fence());
  EXPECT_TRUE(over_reference.enhancement_held());
  EXPECT_EQ(over_reference.enhancement_release(), hold->waiters());
  hold->release();
  EXPECT_TRUE(over_reference.admits_chroma());

  auto inner = std::make_shared<ScriptedGate>();
  inner->base = false;
  HeldChromaGate gate(inner, EnhancementHold::create());
  EXPECT_FALSE(gate.admits(video_au::BaseAu{}));
  EXPECT_FALSE(gate.request_keyframe_evidence(3, R::BaseLag, KeyRequestEvidence{1, 1}));
  EXPECT_EQ(inner->requests, (std::vector<std::string>{"plain 3 6"}));
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
