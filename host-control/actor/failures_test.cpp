// Failed input-authority and egress effects: the state is brought back into
// agreement with what the ports may have done, or the actor halts when no
// state can.
#include "host-control/actor/failures.h"

#include <limits>

#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::host::GrantStage;
using model::host::NeutralizeStage;
using model::host::RevocationStage;

outcome::Decision fail_effect(Harness& h, ids::EffectId effect, const effect::EffectFailureBinding& binding,
                              effect::EffectFailureReason reason = effect::EffectFailureReason::PortContractViolation) {
  return h.serve(effect::Completion{c::EffectFailed{effect, binding, reason}});
}

effect::binding::InputRoutes routes_of(const r::ReconcileInputRoutes& request) {
  return {request.revision, request.authority_epoch, request.operation};
}

// A viewer admitted and activating, its grant's route apply outstanding.
struct Granting {
  Granting() {
    make_primary_active(h);
    h.admit(1);
    auto taken = h.take<r::ReconcileInputRoutes>();
    EXPECT_TRUE(taken.has_value());
    if (taken) grant = *taken;
    EXPECT_TRUE(h.state.control.grant_outstanding());
    EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  }
  Harness h;
  std::pair<ids::EffectId, r::ReconcileInputRoutes> grant;
};

TEST(EffectFailures, AFailedGrantRevokesWithoutDestinationAndEndsTheActivatingViewer) {
  Granting g;
  auto& h = g.h;
  const auto epoch_before = h.state.control.authority_epoch;
  auto failed = fail_effect(h, g.grant.first, routes_of(g.grant.second));
  EXPECT_FALSE(failed.fatal.has_value());
  const auto& control = h.state.control;
  ASSERT_TRUE(control.is_transferring());
  EXPECT_FALSE(control.desired.has_value());
  EXPECT_NE(control.authority_epoch, epoch_before);
  const auto* revoking = std::get_if<RevocationStage>(&control.stage);
  ASSERT_NE(revoking, nullptr);
  auto revocation = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revocation.has_value());
  EXPECT_FALSE(revocation->second.grant);
  EXPECT_EQ(revocation->first, revoking->effect);
  EXPECT_EQ(revocation->second.revision, revoking->revision);
  EXPECT_FALSE(revocation->second.controller.has_value());
  ASSERT_TRUE(h.state.input_fence.has_value());
  EXPECT_FALSE(h.state.input_fence->grant) << "the fence admits nobody's input";
  const auto viewer = h.state.sessions.find(ids::SessionId{1});
  EXPECT_TRUE(viewer == h.state.sessions.end() || viewer->second.is_terminating());

  // The revocation is what the fence now stands on: its failure cannot be repaired.
  auto again = fail_effect(h, revocation->first, routes_of(revocation->second));
  EXPECT_EQ(again.fatal, outcome::FatalReason::invariant_violation("input authority effect failed"));

  // The grant's failure a second time is stale.
  Granting other;
  fail_effect(other.h, other.grant.first, routes_of(other.grant.second));
  auto stale = fail_effect(other.h, other.grant.first, routes_of(other.grant.second));
  EXPECT_FALSE(stale.fatal.has_value());
  EXPECT_TRUE(stale.effects.empty());
  EXPECT_EQ(stale.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "EffectFailed route apply"}}));
}

TEST(EffectFailures, AFailedGrantTooCloseToTheEndOfTimeIsFatalAndChangesNothing) {
  Granting g;
  auto& h = g.h;
  h.now = ids::Timestamp{std::numeric_limits<std::uint64_t>::max() - 2'999'999};
  const auto control_before = h.state.control;
  const auto effects_before = h.state.next_effect_id.peek();
  const auto revisions_before = h.state.next_route_revision.peek();
  auto failed = fail_effect(h, g.grant.first, routes_of(g.grant.second));
  EXPECT_EQ(failed.fatal, outcome::FatalReason::identity_space_exhausted("deadline Timestamp"));
  EXPECT_TRUE(failed.effects.empty());
  EXPECT_TRUE(failed.runtime_commits.empty());
  EXPECT_EQ(h.state.control.kind, control_before.kind);
  EXPECT_EQ(h.state.control.desired, control_before.desired);
  EXPECT_EQ(h.state.control.authority_epoch, control_before.authority_epoch);
  EXPECT_TRUE(std::holds_alternative<GrantStage>(h.state.control.stage));
  EXPECT_EQ(h.state.next_effect_id.peek(), effects_before);
  EXPECT_EQ(h.state.next_route_revision.peek(), revisions_before);
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
}

TEST(EffectFailures, AFailedNeutralisationOfTheCurrentStageIsFatalAndAnyOtherIsStale) {
  Harness h;
  const ids::OperationToken transfer{7};
  h.state.control.kind = ControlAuthority::Kind::Transferring;
  h.state.control.transfer = transfer;
  h.state.control.stage = NeutralizeStage{ids::EffectId{40}};
  const effect::binding::Neutralize binding{ids::SessionId{1}, transfer, h.state.control.authority_epoch};
  auto stale = fail_effect(h, ids::EffectId{41}, binding);
  EXPECT_FALSE(stale.fatal.has_value());
  EXPECT_EQ(stale.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "EffectFailed neutralize"}}));
  auto current = fail_effect(h, ids::EffectId{40}, binding);
  EXPECT_EQ(current.fatal, outcome::FatalReason::invariant_violation("input authority effect failed"));
}

TEST(EffectFailures, AFailedEgressReconcileAnswersTheSubscriptionAndEndsTheSession) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  h.drain();
  const std::uint64_t target = h.next_target + 1;  // the harness draws a receipt first
  h.command(1, command::SetSubscription{ids::ClientOperationId{"sub"}, {0}}, true);
  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile.has_value());
  const effect::binding::Egress binding{ids::SessionId{1}, ids::SessionTaskLease{1}, reconcile->second.generation};

  // Another task's reconcile of the same session is not this one.
  auto stale =
      fail_effect(h, reconcile->first,
                  effect::binding::Egress{ids::SessionId{1}, ids::SessionTaskLease{9}, reconcile->second.generation});
  EXPECT_TRUE(stale.replies.empty());
  EXPECT_EQ(stale.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "EffectFailed egress owner"}}));
  EXPECT_TRUE(h.session(1).is_live());

  auto failed = fail_effect(h, reconcile->first, binding);
  bool answered = false;
  for (const auto& [to, reply] : failed.replies) {
    if (to.value() != target) continue;
    const auto* ack = std::get_if<outcome::StreamAck>(&reply);
    ASSERT_NE(ack, nullptr);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->op, ids::ClientOperationId{"sub"});
    EXPECT_EQ(ack->reason, outcome::WireReason::ReconcileFailed);
    answered = true;
  }
  EXPECT_TRUE(answered) << "the subscription is answered";
  EXPECT_TRUE(h.session(1).is_terminating());
  EXPECT_EQ(h.session(1).end_cause,
            model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::MediaEnded));
}

}  // namespace
}  // namespace tavric_host_control::actor
