// Debug forms of every record in effect.h, value-initialised: the name
// and every field, in declaration order.
#include "host-control/effect/effect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/debug/testing.h"

namespace tavric_host_control::effect {
namespace {

TEST(EffectDebugFormTest, EveryRecordPrintsEachFieldOnceInOrder) {
  EXPECT_EQ(debug::testing::alternative_forms<DeadlineOwner>(),
            (std::vector<std::string>{
                "RemoveBound { sid: StreamId(0), generation: Generation(0), effect: EffectId(0) }",
                "HostStop { operation: OperationToken(0), stop_epoch: StopEpoch(0) }",
                "ControlTransfer { operation: OperationToken(0), authority_epoch: AuthorityEpoch(0) }",
                "Subscription { session: SessionId(0), generation: SubscriptionGeneration(0) }",
                "RetargetConfirm { sid: StreamId(0), generation: Generation(0) }",
            }));
  EXPECT_EQ(
      debug::testing::alternative_forms<EffectFailureBinding>(),
      (std::vector<std::string>{
          "Catalog { operation: OperationToken(0), session: SessionId(0) }",
          "ChainStart { sid: StreamId(0), generation: Generation(0), operation: OperationToken(0), stop_epoch: "
          "StopEpoch(0), secure_epoch: SecureEpoch(0) }",
          "ChainRetarget { sid: StreamId(0), lease: ChainLease(0), from_generation: Generation(0), to_generation: "
          "Generation(0), operation: OperationToken(0), stop_epoch: StopEpoch(0), secure_epoch: SecureEpoch(0) }",
          "ChainStop { sid: StreamId(0), lease: ChainLease(0) }",
          "Egress { session: SessionId(0), task: SessionTaskLease(0), generation: SubscriptionGeneration(0) }",
          "InputRoutes { revision: InputRouteRevision(0), authority_epoch: AuthorityEpoch(0), transfer: None }",
          "InputRetire { sid: StreamId(0), generation: Generation(0), authority_epoch: AuthorityEpoch(0) }",
          "Neutralize { session: SessionId(0), transfer: OperationToken(0), authority_epoch: AuthorityEpoch(0) }",
          "Recover { authority_epoch: AuthorityEpoch(0) }",
          "Quality { session: SessionId(0), revision: QualityRevision(0), authority_epoch: AuthorityEpoch(0) }",
          "SecureEpoch { sid: StreamId(0), generation: Generation(0), lease: ChainLease(0), secure_epoch: "
          "SecureEpoch(0) }",
          "Keyframe { sid: StreamId(0), generation: Generation(0), lease: ChainLease(0), secure_epoch: SecureEpoch(0), "
          "episode: None }",
          "Deadline { deadline: DeadlineId(0), owner: RemoveBound { sid: StreamId(0), generation: Generation(0), "
          "effect: EffectId(0) } }",
      }));
  EXPECT_EQ(
      debug::testing::alternative_forms<Completion>(),
      (std::vector<std::string>{
          "CatalogReady { effect: EffectId(0), operation: OperationToken(0), catalog: CatalogSnapshot { displays: [], "
          "windows: [], current: None } }",
          "ChainStarted { effect: EffectId(0), sid: StreamId(0), generation: Generation(0), lease: ChainLease(0), "
          "source: Display(0), initial_activity: Running, operation: OperationToken(0), stop_epoch: StopEpoch(0), "
          "secure_epoch: SecureEpoch(0), episode: ReadinessEpisodeId(0) }",
          "ChainStartFailed { effect: EffectId(0), sid: StreamId(0), generation: Generation(0), operation: "
          "OperationToken(0), stop_epoch: StopEpoch(0), secure_epoch: SecureEpoch(0), reason: CaptureFailed(\"\") }",
          "RetargetFinished { effect: EffectId(0), sid: StreamId(0), disposition: RefusedNoMove, rebound_lease: "
          "ChainLease(0), rebound_source: Display(0), provenance: CaptureSourceGeneration(0), to_generation: "
          "Generation(0), operation: OperationToken(0), stop_epoch: StopEpoch(0), secure_epoch: SecureEpoch(0), "
          "episode: ReadinessEpisodeId(0), initial_activity: Running }",
          "ChainStopped { effect: EffectId(0), sid: StreamId(0), lease: ChainLease(0) }",
          "ForwardersReconciled { effect: EffectId(0), session: SessionId(0), generation: SubscriptionGeneration(0), "
          "applied: [] }",
          "EgressReconcileFailed { effect: EffectId(0), session: SessionId(0), task: SessionTaskLease(0), generation: "
          "SubscriptionGeneration(0), reason: \"\" }",
          "InputRoutesApplied { effect: EffectId(0), revision: InputRouteRevision(0), authority_epoch: "
          "AuthorityEpoch(0), transfer: None }",
          "InputNeutralized { effect: EffectId(0), session: SessionId(0), transfer: OperationToken(0), "
          "authority_epoch: AuthorityEpoch(0), disposition: Neutralized }",
          "InputRouteRetired { effect: EffectId(0), sid: StreamId(0), generation: Generation(0), outcome: Released }",
          "InputAuthorityRecovered { effect: EffectId(0), authority_epoch: AuthorityEpoch(0) }",
          "QualityPolicyReconciled { effect: EffectId(0), session: SessionId(0), revision: QualityRevision(0), "
          "authority_epoch: AuthorityEpoch(0) }",
          "ChainSecureEpochAdvanced { effect: EffectId(0), sid: StreamId(0), generation: Generation(0), lease: "
          "ChainLease(0), secure_epoch: SecureEpoch(0) }",
          "KeyframeRequestApplied { effect: EffectId(0), sid: StreamId(0), generation: Generation(0), lease: "
          "ChainLease(0), secure_epoch: SecureEpoch(0), episode: None }",
          "DeadlineElapsed { effect: EffectId(0), deadline: DeadlineId(0), owner: RemoveBound { sid: StreamId(0), "
          "generation: Generation(0), effect: EffectId(0) } }",
          "DeadlineCancelled { effect: EffectId(0), deadline: DeadlineId(0), owner: RemoveBound { sid: StreamId(0), "
          "generation: Generation(0), effect: EffectId(0) } }",
          "EffectFailed { effect: EffectId(0), binding: Catalog { operation: OperationToken(0), session: SessionId(0) "
          "}, reason: TaskPanicked }",
      }));
  EXPECT_EQ(debug::to_string(AppliedLane{}),
            "AppliedLane { sid: StreamId(0), generation: Generation(0), lane_epoch: EgressLaneEpoch(0) }");
  EXPECT_EQ(debug::to_string(CatalogEntry{}),
            "CatalogEntry { presentation: None, sel: Display(0), label: \"\", width: 0, height: 0 }");
  EXPECT_EQ(debug::to_string(CatalogSnapshot{}), "CatalogSnapshot { displays: [], windows: [], current: None }");
  EXPECT_EQ(debug::to_string(EffectSlotRequest{}), "EffectSlotRequest { optional: 0, lifecycle: 0 }");
}

TEST(EffectDebugFormTest, KindNamesAreTheRecordNames) {
  EXPECT_EQ(debug::testing::alternative_kinds<Completion>([](const Completion& v) { return kind_name(v); }),
            debug::testing::record_names(debug::testing::alternative_forms<Completion>()));
}

}  // namespace
}  // namespace tavric_host_control::effect
