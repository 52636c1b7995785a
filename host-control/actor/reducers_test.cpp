// Scripted and randomised scenarios of the domain reducers, run through the
// real pipeline.
#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;

// Runs the reducers against a Harness that holds the state, the clock and the effects still
// awaiting an answer. The scripted tests admit sessions or send commands, take an issued request
// by its type, and answer it with a completion that echoes the request's own identifiers. Altering
// or leaving out one identifier shows that a late or foreign answer is dropped with a diagnostic.
// The last test drives the same calls at random and checks the rules after each step, then ends
// all sessions and checks that nothing is left over.
TEST(ReducerScenario, FirstViewerStaysActivatingUntilItsGrantApplies) {
  Harness h;
  auto admitted = h.admit(1);
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  // The admission reply is held back until the transfer is decided: it comes here once the grant
  // applies, and in the deadline test as a refusal.
  EXPECT_FALSE(has_reply(admitted, Harness::reply(1)));
  EXPECT_TRUE(h.state.control.is_transferring());
  EXPECT_EQ(h.state.control.desired, ids::SessionId{1});

  auto grant = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->second.grant);
  EXPECT_EQ(grant->second.controller, ids::SessionId{1});
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(deadline->second.due.value(), kStart + 3'000'000);

  // A completion without its transfer never completes the grant.
  auto stale = h.serve(effect::Completion{
      c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch, std::nullopt}});
  // Revision and epoch are both right in that completion; the absent operation alone is enough to
  // have it dropped.
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  ASSERT_EQ(stale.diagnostics.size(), 1u);
  EXPECT_EQ(stale.diagnostics[0].text, "InputRoutesApplied");

  // The dropped completion must not have used up the request, since the same identifier is
  // answered again here, this time with its operation.
  auto applied = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  EXPECT_EQ(h.session(1).phase, SessionPhase::Live);
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{1}));
  ASSERT_TRUE(has_reply(applied, Harness::reply(1)));
  // Matches the deadline id and not just the directive type, as the decision may carry other
  // directives. Without this cancel the timer would still fire for a transfer that is over.
  EXPECT_TRUE(std::any_of(applied.directives.begin(), applied.directives.end(), [&](const auto& d) {
    auto* cancel = std::get_if<effect::directive::CancelDeadline>(&d);
    return cancel && cancel->deadline == deadline->second.deadline;
  }));

  // A second viewer admitted under a stable controller is live at once.
  auto second = h.admit(2);
  EXPECT_EQ(h.session(2).phase, SessionPhase::Live);
  EXPECT_TRUE(has_reply(second, Harness::reply(2)));
}

// A claim hands control over in three answered effects: revoke the routes of session 1, neutralise
// the input it held, then grant session 2. The test answers each one before it looks for the next.
TEST(ReducerScenario, ClaimRevokesNeutralisesThenGrants) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  // Drops what the two admissions left behind, so the requests taken below can only come from the
  // claim.
  h.outstanding.clear();

  h.command(2, command::ClaimControl{});
  ASSERT_TRUE(h.state.control.is_transferring());
  EXPECT_EQ(h.state.control.retiring, ids::SessionId{1});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
  auto revoke = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revoke);
  // A revocation is the same request type as a grant, told apart by grant being false and no
  // controller being named.
  EXPECT_FALSE(revoke->second.grant);
  EXPECT_FALSE(revoke->second.controller);

  // The revocation with another route revision is stale.
  auto wrong = h.serve(effect::Completion{
      c::InputRoutesApplied{revoke->first, ids::InputRouteRevision{revoke->second.revision.value() + 100},
                            revoke->second.authority_epoch, revoke->second.operation}});
  // Epoch and operation were right and only the revision was off by 100. The text also differs
  // from the plain "InputRoutesApplied" of a dropped grant, so the diagnostic tells which half of
  // the handover was addressed.
  ASSERT_EQ(wrong.diagnostics.size(), 1u);
  EXPECT_EQ(wrong.diagnostics[0].text, "no-controller InputRoutesApplied");

  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  auto neutralize = h.take<r::NeutralizeInputAuthority>();
  ASSERT_TRUE(neutralize);
  // Neutralising is aimed at the session that loses control, not at the claimant.
  EXPECT_EQ(neutralize->second.session, ids::SessionId{1});

  h.serve(effect::Completion{c::InputNeutralized{neutralize->first, ids::SessionId{1}, neutralize->second.operation,
                                                 neutralize->second.authority_epoch}});
  auto regrant = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(regrant);
  EXPECT_TRUE(regrant->second.grant);
  EXPECT_EQ(regrant->second.controller, ids::SessionId{2});

  h.serve(effect::Completion{c::InputRoutesApplied{regrant->first, regrant->second.revision,
                                                   regrant->second.authority_epoch, regrant->second.operation}});
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ReducerScenario, TransferDeadlineVacatesControl) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(grant && deadline);
  // Sets the clock to the due time itself, so the completion does not come in ahead of its own
  // deadline.
  h.now = deadline->second.due;
  auto timeout = h.serve(
      effect::Completion{c::DeadlineElapsed{deadline->first, deadline->second.deadline, deadline->second.owner}});
  // The activating session never got control: it ends, and its admission is refused.
  EXPECT_TRUE(h.session(1).is_terminating());
  EXPECT_TRUE(has_reply(timeout, Harness::reply(1)));
  // Nobody is desired any more, but the unanswered grant may already have reached the routes.
  // Control therefore becomes vacant only after the revocation taken below is answered.
  EXPECT_FALSE(h.state.control.desired);
  auto revoke = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(revoke);
  EXPECT_FALSE(revoke->second.grant);

  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  // Unlike in a claim, no neutralisation has to be answered between the revocation and the end of
  // the transfer: session 1 was never confirmed as controller.
  EXPECT_TRUE(h.state.control.is_vacant());
  // Nothing names the ended session once its root is joined: it is removed.
  h.root_exit(1);
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
}

TEST(ReducerScenario, DeadlineOfARetargetedTransferIsStale) {
  Harness h;
  h.admit(1);
  auto first = h.take<r::ScheduleDeadline>();
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  h.command(2, command::ClaimControl{});  // revokes 1, then grants 2 under a new deadline
  // Answers the handover's requests until session 2 is the stable controller. Deadlines stay
  // outstanding, since the next line still finds one.
  h.drain();
  auto renewed = h.take<r::ScheduleDeadline>();  // the transfer's first deadline
  ASSERT_TRUE(first && renewed);
  auto stale =
      h.serve(effect::Completion{c::DeadlineElapsed{first->first, first->second.deadline, first->second.owner}});
  ASSERT_EQ(stale.diagnostics.size(), 1u);
  // This deadline belonged to session 1's admission, a transfer long finished. Had it been taken
  // for a current one, it would have cost session 2 its control, as the timeout test shows.
  EXPECT_EQ(stale.diagnostics[0].text, "ControlTransfer deadline");
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

// An Activating session becomes live only through the transfer that desires it. If a claim by
// session 3 could redirect that transfer, session 4 would wait for a grant that never comes. No
// effect is answered after session 1's grant, so the clean-up stays open while the sessions come
// and go.
TEST(ReducerScenario, ClaimCannotOrphanAnActivatingSession) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.admit(2);
  h.end(1, model::session::SessionEndCause::logout());  // the controller leaves: 2 is elected
  h.admit(3);                                           // admitted while 2 is desired: live at once
  EXPECT_EQ(h.session(3).phase, SessionPhase::Live);
  h.end(2, model::session::SessionEndCause::logout());  // the desired session leaves: nobody desired
  h.admit(4);                                           // becomes desired, still Activating
  ASSERT_EQ(h.session(4).phase, SessionPhase::Activating);
  auto claim = h.command(3, command::ClaimControl{});
  ASSERT_EQ(claim.receipts.size(), 1u);
  // The refusal arrives as a receipt, and session 4 stays desired, so the open transfer can still
  // make it live.
  EXPECT_EQ(claim.receipts[0].second.refusal, outcome::Refusal::ControlTransferPending);
  EXPECT_EQ(h.state.control.desired, ids::SessionId{4});
}

TEST(ReducerScenario, SubscriptionLimitsAndDeadline) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  ASSERT_EQ(h.session(1).peak_max_streams, 4u);
  // Answers and then discards everything the set-up issued, so the deadline and the reconcile
  // taken later belong to the subscription.
  h.drain();
  h.drop_all();

  struct Case {
    std::vector<std::uint32_t> sids;
    outcome::WireReason refusal;
  };
  const Case cases[] = {
      {std::vector<std::uint32_t>(33, 0), outcome::WireReason::TooMany},  // even when they are duplicates
  };
  for (const Case& c : cases) {
    // The limit applies to the list as sent, before duplicates are folded: 33 zeros are refused
    // although they name a single stream, while 32 zeros pass below.
    auto refused = h.command(1, command::SetSubscription{ids::ClientOperationId{"a"}, c.sids}, true);
    ASSERT_EQ(refused.replies.size(), 1u);
    EXPECT_EQ(std::get<outcome::StreamAck>(refused.replies[0].second).reason, c.refusal);
  }

  // 32 duplicates of one deliverable sid are one subscription.
  auto accepted =
      h.command(1, command::SetSubscription{ids::ClientOperationId{"b"}, std::vector<std::uint32_t>(32, 0)}, true);
  // Acceptance alone is not acknowledged. The reply waits until the forwarders are reconciled,
  // with the deadline as the bound on that wait.
  EXPECT_TRUE(accepted.replies.empty());
  auto deadline = h.take<r::ScheduleDeadline>();
  ASSERT_TRUE(deadline);
  // Counted from the moment of the command: 15,000,000 timestamp units, five times the 3,000,000 a
  // control transfer gets.
  EXPECT_EQ(deadline->second.due.value(), h.now.value() + 15'000'000);

  // A session has at most one subscription in flight. A second one is turned away at once, even
  // though it asks for the same stream, and the first goes on undisturbed.
  auto busy = h.command(1, command::SetSubscription{ids::ClientOperationId{"c"}, {0}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(busy.replies.at(0).second).reason, outcome::WireReason::Busy);

  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile);
  auto settled = h.serve(effect::Completion{c::ForwardersReconciled{
      reconcile->first, ids::SessionId{1}, reconcile->second.generation, reconcile->second.lanes}});
  ASSERT_EQ(settled.replies.size(), 1u);
  const auto& ack = std::get<outcome::StreamAck>(settled.replies[0].second);
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.sids, std::vector<ids::StreamId>{ids::kPrimaryStream});
  // The record must be cleared together with the acknowledgement, or each later subscription of
  // this session would be answered Busy.
  EXPECT_FALSE(h.session(1).pending_subscription);
}

TEST(ReducerScenario, SessionEndAnswersEveryPendingOutcome) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, {0}}, true);
  ASSERT_TRUE(h.session(1).pending_subscription);
  // Read before the session ends, because ending it clears the pending subscription and the reply
  // id with it.
  const auto pending_reply = h.session(1).pending_subscription->reply->value();
  // A second session is admitted while the first still controls: it goes live.
  h.admit(2);

  auto ended = h.end(1, model::session::SessionEndCause::logout());
  EXPECT_TRUE(has_reply(ended, pending_reply));
  EXPECT_TRUE(std::any_of(ended.directives.begin(), ended.directives.end(),
                          [](const auto& d) { return std::holds_alternative<effect::directive::StopSessionTask>(d); }));
  // The controller ended: its routes are revoked on the way to the sole survivor.
  EXPECT_EQ(h.state.control.retiring, ids::SessionId{1});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
  // Ending a session twice does no harm: the second call finds it Terminating and leaves only a
  // diagnostic.
  auto again = h.end(1, model::session::SessionEndCause::logout());
  EXPECT_EQ(again.diagnostics.at(0).text, "session already Terminating");

  // The record stays while control clean-up still names it.
  h.root_exit(1);
  // The whole list is compared, so this also proves that the joined root and the answered
  // subscription no longer hold the record back.
  const std::vector<lifecycle::FinalizationBlocker> cleanup = {
      {lifecycle::FinalizationBlocker::Kind::ControlCleanup, std::nullopt}};
  EXPECT_EQ(lifecycle::finalization_blockers(h.state, ids::SessionId{1}), cleanup);
  // Answering the handover's effects removes the last blocker, and the session then goes without
  // another call that names it.
  h.drain();
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
  EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2}));
}

TEST(ReducerScenario, CapabilityLatchCapsAndThrottles) {
  struct Case {
    std::uint32_t advertised;
    std::uint32_t host_streams;
    std::uint32_t latched;
  };
  // The latched value is the advertised one held between 1 and the smaller of 32 and the host's
  // stream count: 0 becomes 1, 100 with 64 host streams becomes 32, and 20 with 4 host streams
  // becomes 4.
  for (const Case& c : {Case{0, 4, 1}, Case{100, 64, 32}, Case{20, 4, 4}}) {
    Harness h;
    // The primary stream counts as one of the host's streams, so 4 host streams mean a secondary
    // capacity of 3.
    h.state.secondary_capacity = c.host_streams - 1;
    live_viewer(h, 1, c.advertised);
    EXPECT_EQ(h.session(1).advertised_max_streams, c.latched) << c.advertised;
  }
  Harness h;
  // Gives 32 host streams, so none of the values 2 to 7 used below is held down by the cap and
  // only the throttle can reject one.
  h.state.secondary_capacity = 31;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{grant->first, grant->second.revision, grant->second.authority_epoch,
                                                   grant->second.operation}});
  h.now = ids::Timestamp{kStart};
  // Four changes at the same instant all get through; the fifth, to 6, is dropped and the value
  // stays at 5.
  for (std::uint32_t cap : {2u, 3u, 4u, 5u}) {
    h.command(1, command::CapabilityLatched{true, cap});
    EXPECT_EQ(h.session(1).advertised_max_streams, cap);
  }
  h.command(1, command::CapabilityLatched{true, 6});
  EXPECT_EQ(h.session(1).advertised_max_streams, 5u);
  // After 500,000 units there is room for another change. The dropped 6 was not queued: the value
  // goes straight from 5 to 7.
  h.now = ids::Timestamp{kStart + 500'000};
  h.command(1, command::CapabilityLatched{true, 7});
  EXPECT_EQ(h.session(1).advertised_max_streams, 7u);
}

// Random admissions, claims, visibility changes, subscriptions, ends and
// effect completions; after every step the control authority and the
// session table must agree, and nothing may be answered twice.
TEST(ReducerScenario, RandomisedScenarioKeepsInvariants) {
  for (std::uint32_t seed : {1u, 7u, 42u, 1001u}) {
    Harness h;
    // Odd seeds start with a live primary; the others bootstrap it on demand.
    if (seed % 2 == 1) make_primary_active(h);
    // The mt19937 sequence is fixed by the C++ standard, and reducing it with % avoids the
    // library-specific distributions, so a seed and step from a failure message lead back to the
    // same draws.
    std::mt19937 rng(seed);
    // Session ids start at 1 because pick returns 0 for an empty table, and the cases below treat
    // 0 as no target.
    std::uint64_t next_session = 1;
    auto pick = [&]() -> std::uint64_t {
      if (h.state.sessions.empty()) return 0;
      auto it = h.state.sessions.begin();
      std::advance(it, rng() % h.state.sessions.size());
      return it->first.value();
    };
    for (int step = 0; step < 3000; ++step) {
      // Time moves by at most 199,999 units a step, so commands come both closely packed and far
      // enough apart to get past the throttle.
      h.now = ids::Timestamp{h.now.value() + rng() % 200'000};
      const std::uint64_t target = pick();
      // Stays empty when the chosen action has nothing to act on; the checks after the switch
      // still run.
      outcome::Decision decision;
      const auto action = rng() % 10;
      switch (action) {
        case 0:
          // The table is held to six sessions, Terminating ones included. An id is used up only
          // when a session is really admitted.
          if (h.state.sessions.size() < 6) decision = h.admit(next_session++);
          break;
        case 1:
          if (target) decision = h.command(target, command::ClaimControl{});
          break;
        case 2:
          if (target) decision = h.command(target, command::SessionVisibilityChanged{rng() % 2 == 0});
          break;
        case 3:
          if (target)
            decision = h.command(target, command::CapabilityLatched{true, static_cast<std::uint32_t>(1 + rng() % 4)});
          break;
        case 4:
          if (target) {
            decision = h.command(target, command::SetSubscription{ids::ClientOperationId{"op"}, {0}}, true);
          }
          break;
        case 5:
          if (target) decision = h.end(target, model::session::SessionEndCause::transport_ended());
          break;
        case 6:
          // The target may not have been ended before, so a root that exits by itself is covered
          // as well.
          if (target) decision = h.root_exit(target);
          break;
        case 7:
          // The source registration arrives as a backend notification and not as the answer to an
          // effect, so the test has to make it up. It must carry the current generation, lease and
          // episode; in any other phase the step completes an effect instead.
          if (const auto* confirming = h.state.primary().phase.get_if<ph::PrimaryConfirming>()) {
            decision = h.serve(notification::BackendNotificationEnvelope{
                {},
                {},
                notification::ChainBinding{ids::kPrimaryStream, h.state.primary().generation, confirming->lease},
                confirming->episode,
                notification::PrimarySourceRegistered{model::stream::SourceSel::display(0), ""}});
            break;
          }
          [[fallthrough]];
        default:
          if (!h.outstanding.empty()) {
            // Picks from anywhere in the list, so completions arrive out of order and often after
            // the state they were meant for has moved on.
            const std::size_t index = rng() % h.outstanding.size();
            auto issued = h.outstanding[index];
            h.outstanding.erase(h.outstanding.begin() + static_cast<std::ptrdiff_t>(index));
            // Frees the registration before the completion is served, so that effects issued in
            // response can use it.
            h.budget.release(issued.registration);
            decision = h.complete(issued);
          }
      }
      // The streamed message is evaluated only when the assertion fails, so fatal is not
      // dereferenced while it is empty.
      ASSERT_FALSE(decision.fatal) << "seed " << seed << " step " << step << ": " << decision.fatal->text;
      const auto& control = h.state.control;
      if (control.is_stable()) {
        ASSERT_TRUE(h.state.sessions.contains(*control.controller));
        ASSERT_TRUE(h.session(control.controller->value()).is_live()) << "seed " << seed << " step " << step;
      }
      // A transfer without a desired session is legal, as after a timeout, so only a named one is
      // checked.
      if (control.is_transferring() && control.desired) {
        ASSERT_TRUE(h.state.sessions.contains(*control.desired));
        ASSERT_FALSE(h.session(control.desired->value()).is_terminating());
      }
      for (const auto& [id, session] : h.state.sessions) {
        if (session.phase == SessionPhase::Activating) {
          // The rule behind the refused claim above: an Activating session that nobody desires
          // could never become live.
          ASSERT_TRUE(control.desires(id)) << "seed " << seed << " step " << step << " session " << id.value();
        }
        // Ending a session answers what it still had pending, so no reply may remain in a
        // Terminating record.
        if (session.is_terminating()) {
          ASSERT_FALSE(session.pending_subscription);
          ASSERT_FALSE(session.admission_reply);
        }
      }
    }
    // Every session ends and every port answers: nothing is left waiting.
    std::vector<std::uint64_t> remaining;
    // The ids are copied first because ending a session or joining its root can remove entries
    // from the table being walked.
    remaining.reserve(h.state.sessions.size());
    for (const auto& entry : h.state.sessions) remaining.push_back(entry.first.value());
    for (std::uint64_t id : remaining) {
      ASSERT_FALSE(h.end(id, model::session::SessionEndCause::host_shutdown()).fatal);
      ASSERT_FALSE(h.root_exit(id).fatal);
    }
    // Completing an effect can issue further ones, so the loop runs until the list is empty
    // instead of over a fixed set.
    while (!h.outstanding.empty()) {
      auto issued = h.outstanding.front();
      h.outstanding.erase(h.outstanding.begin());
      h.budget.release(issued.registration);
      ASSERT_FALSE(h.complete(issued).fatal);
    }
    EXPECT_TRUE(h.state.sessions.empty()) << "seed " << seed;
    EXPECT_TRUE(h.state.control.is_vacant()) << "seed " << seed;
    EXPECT_EQ(h.answered, h.issued) << "seed " << seed;
    // Ids start at 1, so a value above 20 means at least 20 admissions. Without this check a run
    // that did next to nothing would pass.
    EXPECT_GT(next_session, 20u) << "the scenario admitted too few sessions to mean much";
    // Seed 42 is the only even one, so it is the run in which viewers themselves have to bring the
    // primary up.
    EXPECT_FALSE(h.state.primary().phase.is<ph::PrimaryDetached>()) << "seed " << seed << ": the primary never started";
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
