// Each domain reducer's decisions: control, cleanup transfer, admission,
// lifecycle, delivery, egress withholding and the primary stream.
#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;

// Session 1 is the stable controller throughout, so no row may move control or issue an effect.
// The same refusal shows up as a Refusal on a receipt and as a WireReason on a reply.
TEST(ControlReducer, ClaimOutcomes) {
  // `refusal` is compared when `wire` is false and `reason` when it is true; the other one stays
  // empty in the table.
  struct Case {
    const char* name;
    std::uint64_t claimant;
    bool wire;
    std::optional<outcome::Refusal> refusal;
    std::optional<outcome::WireReason> reason;
  };
  const Case cases[] = {
      {"hidden, receipt", 2, false, outcome::Refusal::NotController, std::nullopt},
      {"hidden, reply", 2, true, std::nullopt, outcome::WireReason::Internal},
      {"unknown, receipt", 9, false, outcome::Refusal::SessionTerminal, std::nullopt},
      {"unknown, reply", 9, true, std::nullopt, outcome::WireReason::SessionGone},
      {"the controller itself", 1, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    put_live(h, 1);
    // Session 2 is the hidden claimant. Session 9 is never added, which makes it the unknown one.
    put_live(h, 2, /*visible=*/false);
    make_stable(h, 1);
    auto decision = h.command(c.claimant, command::ClaimControl{}, c.wire);
    EXPECT_TRUE(decision.effects.empty()) << c.name;
    EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{1})) << c.name;
    if (c.wire) {
      ASSERT_EQ(decision.replies.size(), 1u) << c.name;
      const auto& ack = std::get<outcome::WorkspaceAck>(decision.replies[0].second);
      EXPECT_EQ(ack.reason, c.reason) << c.name;
      // `ok` and `reason` must agree: an ack with a reason is a refusal, one without is an
      // acceptance.
      EXPECT_EQ(ack.ok, !c.reason.has_value()) << c.name;
    } else {
      ASSERT_EQ(decision.receipts.size(), 1u) << c.name;
      EXPECT_EQ(decision.receipts[0].second.refusal, c.refusal) << c.name;
    }
  }
}

// Nobody holds control at the start, so a visibility change may promote, but only towards a single
// visible session. With both visible, session 2 hiding leaves session 1 alone and promotes it; a
// hidden session 2 showing makes two and promotes nobody.
TEST(ControlReducer, VacantPromotionNeedsExactlyOneVisibleSession) {
  // `changing` sends the visibility command and `visible` is its new value; `second_visible` is
  // how session 2 starts, while session 1 always starts visible.
  struct Case {
    const char* name;
    std::uint64_t changing;
    std::optional<std::uint64_t> promoted;
    bool second_visible;
    bool visible;
  };
  const Case cases[] = {
      {"the other hides: one left visible", 2, 1, true, false},
      {"both visible after a show", 1, std::nullopt, true, true},
      {"the only hidden one shows: two visible", 2, std::nullopt, false, true},
      {"the only visible one hides", 1, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    put_live(h, 1);
    put_live(h, 2, c.second_visible);
    h.command(c.changing, command::SessionVisibilityChanged{c.visible});
    if (c.promoted) {
      // Promotion is read from `desired`, because the handover still has effects to run before the
      // session is the stable controller.
      EXPECT_EQ(h.state.control.desired, ids::SessionId{*c.promoted}) << c.name;
    } else {
      EXPECT_TRUE(h.state.control.is_vacant()) << c.name;
    }
  }
  // A claim while Vacant promotes the claimant even with others visible.
  Harness h;
  put_live(h, 1);
  put_live(h, 2);
  // Two sessions are visible here, which would block a promotion by visibility; an explicit claim
  // does not count them.
  h.command(2, command::ClaimControl{});
  EXPECT_EQ(h.state.control.desired, ids::SessionId{2});
}

// Sid 0's row stands at generation 0, so a command naming generation 5 is Superseded, while sid 7
// has no row at all. The final size of one also shows that the two refused commands recorded
// nothing.
TEST(ControlReducer, StreamVisibility) {
  Harness h;
  put_live(h, 1);
  auto superseded = h.command(1, command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{5}, false});
  EXPECT_EQ(superseded.receipts.at(0).second.refusal, outcome::Refusal::Superseded);
  auto unknown = h.command(1, command::StreamVisibilityChanged{ids::StreamId{7}, ids::Generation{0}, false});
  EXPECT_EQ(unknown.receipts.at(0).second.refusal, outcome::Refusal::NoSuchStream);
  h.command(1, command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{0}, false});
  EXPECT_EQ(h.session(1).hidden_streams.size(), 1u);
}

// The cut keeps the front of the list: {0, 3, 5} under a latched limit of 2 becomes {0, 3}, in the
// order it had.
TEST(ControlReducer, LatchCutsAnExplicitSubscription) {
  Harness h;
  put_live(h, 1).subscription =
      model::session::SubscriptionMode::of({ids::StreamId{0}, ids::StreamId{3}, ids::StreamId{5}});
  h.session(1);
  // Starts above the list's three entries, so it is the latch that shortens the list.
  h.state.sessions.at(ids::SessionId{1}).advertised_max_streams = 4;
  h.command(1, command::CapabilityLatched{true, 2});
  EXPECT_EQ(h.session(1).subscription.explicit_sids, (std::vector<ids::StreamId>{ids::StreamId{0}, ids::StreamId{3}}));
}

// When the controller logs out, another session takes over only if it is the single visible one
// left. Two candidates count as no choice, and control ends up vacant just as it does with none.
TEST(CleanupTransfer, SurvivorElection) {
  struct Case {
    const char* name;
    int others_visible;
    bool survivor;
    // How many authority epochs, and equally how many route revisions, the end uses up: two when a
    // survivor takes over, one when control is merely withdrawn.
    std::uint64_t epochs;
  };
  for (const Case& c :
       {Case{"one survivor", 1, true, 2}, Case{"two others: nobody", 2, false, 1}, Case{"alone", 0, false, 1}}) {
    Harness h;
    put_live(h, 1);
    // The others are numbered from 2, so the one survivor is session 2, which the check after the
    // drain relies on.
    for (int i = 0; i < c.others_visible; ++i) put_live(h, 2 + i);
    make_stable(h, 1);
    // Read after the set-up, which may mint values of its own, so that the differences count the
    // logout alone.
    const auto epochs_before = h.state.next_authority_epoch.next_raw();
    const auto revisions_before = h.state.next_route_revision.next_raw();
    h.end(1, model::session::SessionEndCause::logout());
    // The old controller stays on record as retiring while its cleanup effects are out, even
    // though the successor is already chosen.
    EXPECT_EQ(h.state.control.retiring, ids::SessionId{1}) << c.name;
    EXPECT_EQ(h.state.control.desired.has_value(), c.survivor) << c.name;
    EXPECT_EQ(h.state.next_authority_epoch.next_raw() - epochs_before, c.epochs) << c.name;
    EXPECT_EQ(h.state.next_route_revision.next_raw() - revisions_before, c.epochs) << c.name;
    // Answering the outstanding effects finishes the handover; before this the survivor is desired
    // but not stable.
    h.drain();
    if (c.survivor) {
      EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{2})) << c.name;
    } else {
      EXPECT_TRUE(h.state.control.is_vacant()) << c.name;
    }
  }
}

// A handover first revokes the old controller's routes and then neutralizes its input. If the
// claimant hides during the second step, the neutralization must still finish for session 1, but
// it then leads to vacancy and not to session 2.
TEST(CleanupTransfer, DesiredHiddenBeforeNeutralisationVacates) {
  Harness h;
  put_live(h, 1);
  put_live(h, 2);
  put_live(h, 3);  // two viewers stay visible: nobody is the one left to promote
  make_stable(h, 1);
  h.command(2, command::ClaimControl{});
  // The completion has to echo the revision, epoch and operation of this request, so they are
  // taken from it and not made up.
  auto revoke = h.take<r::ReconcileInputRoutes>();
  h.serve(effect::Completion{c::InputRoutesApplied{revoke->first, revoke->second.revision,
                                                   revoke->second.authority_epoch, revoke->second.operation}});
  auto neutralize = h.take<r::NeutralizeInputAuthority>();
  // This lands while the neutralization is out. Sessions 1 and 3 are both still visible, so no one
  // else is promoted in place of session 2.
  h.command(2, command::SessionVisibilityChanged{false});
  EXPECT_FALSE(h.state.control.desired);
  // Copied before the completion is served, so the cancel directive can be matched against the
  // deadline that was running for this handover.
  const auto deadline = h.state.control.deadline;
  auto done = h.serve(effect::Completion{c::InputNeutralized{
      neutralize->first, ids::SessionId{1}, neutralize->second.operation, neutralize->second.authority_epoch}});
  EXPECT_TRUE(h.state.control.is_vacant());
  // Reaching vacancy has to cancel the handover's deadline too; otherwise it would go on running
  // for a handover that is over.
  EXPECT_TRUE(std::any_of(done.directives.begin(), done.directives.end(), [&](const auto& d) {
    auto* cancel = std::get_if<effect::directive::CancelDeadline>(&d);
    return cancel && cancel->deadline == deadline;
  }));
}

// A refused admission still has to return the session slot it came with, or the slot would be
// lost. The refusal must not disturb a record that already exists under the same id.
TEST(AdmissionReducer, DuplicateAndDefectiveAdmissionsAreAnsweredAndReleased) {
  Harness h;
  h.admit(1);
  // A copy, so that the later comparison shows the duplicate left the first admission's phase
  // alone.
  const auto before = h.session(1).phase;
  auto duplicate = h.admit(1);
  ASSERT_EQ(duplicate.replies.size(), 1u);
  EXPECT_EQ(std::get<outcome::AdmissionRefused>(duplicate.replies[0].second).refusal,
            outcome::Refusal::SessionTerminal);
  EXPECT_TRUE(std::holds_alternative<effect::directive::ReleaseSessionSlot>(duplicate.directives.at(0)));
  EXPECT_EQ(h.session(1).phase, before);

  // The envelope below carries no outcome target, so there is nobody to refuse; the problem goes
  // to the diagnostics, the slot is handed back and no record is created.
  command::AdmitSession admit{ids::SessionId{5}, {}, std::nullopt, {}, ids::SessionTaskLease{5}};
  auto defective = h.serve(LifecycleEnvelope{admit, std::nullopt});
  EXPECT_EQ(defective.diagnostics.at(0).text, "admission without a reply target");
  EXPECT_TRUE(std::holds_alternative<effect::directive::ReleaseSessionSlot>(defective.directives.at(0)));
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{5}));
}

// A grant lists the streams its session may aim at. If that set changes between the dispatch and
// the answer, the applied routes are already out of date, so the session is kept back for another
// round.
TEST(AdmissionReducer, GrantIsReissuedWhenAimableStreamsDrift) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  make_primary_active(h);  // sid 0 became aimable while the routes were applied
  auto reissued = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  // Going live here would leave the session with routes that lack sid 0.
  EXPECT_EQ(h.session(1).phase, SessionPhase::Activating);
  auto again = h.take<r::ReconcileInputRoutes>();
  ASSERT_TRUE(again);
  // The newer revision tells the two grants apart, so an answer to the first cannot pass for an
  // answer to the second.
  EXPECT_GT(again->second.revision, grant->second.revision);
  EXPECT_EQ(again->second.aimable, std::vector<ids::StreamId>{ids::kPrimaryStream});
  EXPECT_EQ(reissued.diagnostics.at(0).text, "grant re-issued: admissibility drifted during apply");
  // Nothing drifted during this round, so the same kind of answer now completes the activation.
  h.serve(effect::Completion{c::InputRoutesApplied{again->first, again->second.revision, again->second.authority_epoch,
                                                   again->second.operation}});
  EXPECT_TRUE(h.session(1).is_live());
}

TEST(LifecycleReducer, EndsAndRootExits) {
  {
    Harness h;
    put_live(h, 1);
    // The task has exited by itself, so the decision must not ask for it to be stopped.
    auto exited = h.root_exit(1);
    EXPECT_FALSE(stops_task(exited));
    EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));  // ended, joined and swept in one commit
  }
  {
    Harness h;
    put_live(h, 1);
    // An end caused by the session's own root asks for no task stop either, unlike the
    // authorization end tested further down.
    auto ended =
        h.end(1, model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded));
    EXPECT_FALSE(stops_task(ended));
    EXPECT_TRUE(h.stops_nothing_else(ended));
  }
  {
    Harness h;
    put_live(h, 1);
    // Lease 77 is not the one session 1 runs under, so the exit belongs to some other task and is
    // noted without ending the session.
    auto stale = h.serve(notification::BackendNotificationEnvelope{
        {},
        {},
        notification::SessionTaskBinding{ids::SessionId{1}, ids::SessionTaskLease{77}},
        std::nullopt,
        notification::SessionTaskExited{}});
    EXPECT_EQ(stale.diagnostics.at(0).text, "SessionTaskExited lease");
    EXPECT_TRUE(h.session(1).is_live());
  }
}

// The first revision in the command is compared with the session's. With the session at 3, a
// change from 2 is stale and one from 3 ends it; both lead to 4, so the target revision does not
// decide.
TEST(LifecycleReducer, AuthorizationChangeEndsOnlyTheMatchingRevision) {
  Harness h;
  put_live(h, 1).authorization_revision = ids::AuthorizationRevision{3};
  auto stale = h.serve(LifecycleEnvelope{command::AuthorizationChanged{ids::SessionId{1},
                                                                       ids::AuthorizationIncarnation{1},
                                                                       ids::AuthorizationRevision{2},
                                                                       ids::AuthorizationRevision{4},
                                                                       {}},
                                         std::nullopt});
  EXPECT_EQ(stale.diagnostics.at(0).text, "AuthorizationChanged revision mismatch");
  auto ended =
      h.serve(LifecycleEnvelope{command::AuthorizationChanged{ids::SessionId{1},
                                                              ids::AuthorizationIncarnation{1},
                                                              ids::AuthorizationRevision{3},
                                                              ids::AuthorizationRevision{4},
                                                              {model::session::AuthorizationEndReason::GrantRevoked}},
                                std::nullopt});
  // Here the session's task is still running when the end comes from outside it, so the decision
  // has to stop it.
  EXPECT_TRUE(stops_task(ended));
  EXPECT_EQ(h.session(1).end_cause,
            model::session::SessionEndCause::authorization(model::session::AuthorizationEndReason::GrantRevoked));
}

// A root exit normally ends and sweeps the record in one commit. A catalog operation that still
// names the session blocks the sweep, so that its later answer finds the record.
TEST(LifecycleReducer, PendingCatalogOperationKeepsTheRecord) {
  Harness h;
  put_live(h, 1);
  model::host::PendingCatalogOperation pending;
  pending.session = ids::SessionId{1};
  // The token comes back as the blocker's detail below, which is how a held record can be traced
  // to the operation holding it.
  h.state.catalog_operations[ids::OperationToken{40}] = pending;
  h.root_exit(1);
  ASSERT_TRUE(h.state.sessions.contains(ids::SessionId{1}));
  const std::vector<lifecycle::FinalizationBlocker> blockers = {
      {lifecycle::FinalizationBlocker::Kind::SessionCurrentCatalog, 40}};
  EXPECT_EQ(lifecycle::finalization_blockers(h.state, ids::SessionId{1}), blockers);
  // Cleared directly in the state, so no commit has run yet and the record is still there until
  // the next one.
  h.state.catalog_operations.clear();
  h.root_exit(1);  // any later commit sweeps it
  EXPECT_FALSE(h.state.sessions.contains(ids::SessionId{1}));
}

// Control is checked before anything else that matters here: session 2 has a lane on sid 0 and is
// still NotAuthorized. Session 1 controls but has no lane on sid 3, so for it that stream does not
// exist.
TEST(DeliveryReducer, Focus) {
  Harness h;
  make_primary_active(h);
  put_live(h, 1).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{1}, ids::Generation{0}};
  put_live(h, 2).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{2}, ids::Generation{0}};
  make_stable(h, 1);
  auto refused = h.command(2, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(refused.replies.at(0).second).reason, outcome::WireReason::NotAuthorized);
  auto no_lane = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::StreamId{3}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(no_lane.replies.at(0).second).reason, outcome::WireReason::NoSuchStream);
  // Twenty accepted focus changes in a row spend the allowance. The next one is identical and
  // still authorized, so its refusal comes from the rate limit alone.
  for (int i = 0; i < 20; ++i) {
    auto ok = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
    ASSERT_TRUE(std::get<outcome::StreamAck>(ok.replies.at(0).second).ok) << i;
  }
  auto limited = h.command(1, command::SetFocus{ids::ClientOperationId{"f"}, ids::kPrimaryStream}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(limited.replies.at(0).second).reason, outcome::WireReason::RateLimited);
}

// A subscription that changes something costs a token even when it is answered Busy, so a client
// cannot send changes without limit while one is pending. One that repeats the pending list costs
// nothing.
TEST(DeliveryReducer, ChangingSubscriptionsSpendTokensEvenWhenBusy) {
  Harness h;
  make_primary_active(h);
  auto& record = put_live(h, 1);
  record.wire_multistream_latched = true;
  record.advertised_max_streams = 4;
  // Starts without sid 0, so that the first request for {0} is a real change.
  record.subscription = model::session::SubscriptionMode::secondaries();
  std::vector<std::optional<outcome::WireReason>> reasons;
  for (int i = 0; i < 5; ++i) {
    // First sid 0, then nothing: each differs from the subscription the first one set.
    std::vector<std::uint32_t> sids;
    if (i == 0) sids = {0};
    auto decision = h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, sids}, true);
    // An accepted subscription is answered after its reconcile, so having no reply yet is recorded
    // as no reason.
    reasons.push_back(decision.replies.empty() ? std::nullopt
                                               : std::get<outcome::StreamAck>(decision.replies[0].second).reason);
  }
  using W = outcome::WireReason;
  // The first is accepted; the next three are Busy but pay; the fifth has no token left.
  const std::vector<std::optional<W>> expected = {std::nullopt, W::Busy, W::Busy, W::Busy, W::RateLimited};
  EXPECT_EQ(reasons, expected);
  // Repeating the pending list is Busy without paying.
  h.state.sessions.at(ids::SessionId{1}).caps.tokens = 0.0;
  // With the tokens at zero, any path that pays would answer RateLimited. Busy therefore shows
  // that the repeat is recognized before the charge.
  auto repeat = h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, {0}}, true);
  EXPECT_EQ(std::get<outcome::StreamAck>(repeat.replies.at(0).second).reason, W::Busy);
}

// A session has one reconcile out at a time. A subscription accepted meanwhile waits for it, then
// gets a reconcile of its own, and is acknowledged when that second one is answered.
TEST(DeliveryReducer, SubscriptionQueuedBehindAReconcileIsAcknowledgedAfterBoth) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);  // its activation left a reconcile in flight
  ASSERT_TRUE(h.session(1).in_flight_reconcile);
  auto accepted = h.command(1, command::SetSubscription{ids::ClientOperationId{"q"}, {0}}, true);
  EXPECT_EQ(count_effects<r::ReconcileEgress>(accepted), 0u);
  // The wait is bounded from the moment of acceptance: the deadline is scheduled now, although the
  // subscription's reconcile has not been sent.
  EXPECT_EQ(count_effects<r::ScheduleDeadline>(accepted), 1u);
  auto first = h.take<r::ReconcileEgress>();
  auto settled = h.serve(effect::Completion{
      c::ForwardersReconciled{first->first, ids::SessionId{1}, first->second.generation, first->second.lanes}});
  // This answer covers the earlier target, so acknowledging here would promise lanes that have not
  // been applied.
  EXPECT_TRUE(settled.replies.empty());
  auto second = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(second);
  // Echoing the requested lanes reports full success, and that is what releases the withheld
  // reply.
  auto acknowledged = h.serve(effect::Completion{
      c::ForwardersReconciled{second->first, ids::SessionId{1}, second->second.generation, second->second.lanes}});
  ASSERT_EQ(acknowledged.replies.size(), 1u);
  EXPECT_TRUE(std::get<outcome::StreamAck>(acknowledged.replies[0].second).ok);
}

// Which requested streams a subscription keeps. The primary is kept in every
// phase on its way up (or back up): a viewer that subscribes to it before it
// is live still wants it, keeps it demanded and receives it once it is. A
// secondary that is not live yet is dropped.
TEST(DeliveryReducer, ASubscriptionKeepsThePrimaryWhileItIsOnItsWay) {
  using model::stream::SourceClaim;
  using model::stream::SourceSel;
  const SourceClaim display = SourceClaim::of(SourceSel::display(0));
  ph::PrimaryConfirming confirming;
  confirming.claim = display;
  confirming.lease = ids::ChainLease{5};
  confirming.episode = ids::ReadinessEpisodeId{6};
  ph::StoppingClaimed stopping;
  stopping.stop_effect = ids::EffectId{40};
  stopping.claim = display;
  stopping.lease = ids::ChainLease{5};
  // Marks the stopping row as the primary's; the secondary case uses a row of its own, below.
  stopping.secondary = false;
  ph::PendingStart secondary_starting;
  // A start that has not yet produced a chain, which is the state that makes a secondary not live.
  secondary_starting.claim = SourceClaim::of(SourceSel::window(7));
  // `requested` is what the client sends and `kept` is what its subscription must hold afterwards,
  // in order. In the last case {0, 1} is cut to {0}.
  struct Case {
    const char* name;
    model::stream::StreamPhase primary;
    std::optional<model::stream::StreamPhase> secondary;  // sid 1
    std::vector<std::uint32_t> requested;
    std::vector<ids::StreamId> kept;
  };
  const std::vector<Case> cases{
      {"the primary waiting for demand",
       ph::PrimaryDetached{display, std::nullopt, false},
       std::nullopt,
       {0},
       {ids::kPrimaryStream}},
      {"the primary starting",
       ph::PrimaryStarting{display, std::nullopt, ids::OperationToken{3}, false},
       std::nullopt,
       {0},
       {ids::kPrimaryStream}},
      {"the primary confirming its display", confirming, std::nullopt, {0}, {ids::kPrimaryStream}},
      {"the primary stopping", stopping, std::nullopt, {0}, {ids::kPrimaryStream}},
      {"a secondary still starting",
       ph::PrimaryDetached{display, std::nullopt, false},
       secondary_starting,
       {0, 1},
       {ids::kPrimaryStream}},
  };
  for (const auto& c : cases) {
    Harness h;
    // The phase is set directly, with no chain behind it, because the subscription looks at the
    // row alone.
    h.state.primary().phase = c.primary;
    if (c.secondary) {
      h.state.streams.insert_or_assign(
          ids::StreamId{1}, model::stream::StreamRecord{ids::SessionId{1}, SourceSel::window(7), *c.secondary, "Editor",
                                                        ids::StreamId{1}, ids::Generation{1}});
    }
    auto& record = put_live(h, 1);
    record.wire_multistream_latched = true;
    record.advertised_max_streams = 4;
    // The session starts out wanting secondaries only, so any demand for sid 0 found below comes
    // from the command.
    record.subscription = model::session::SubscriptionMode::secondaries();
    auto decision = h.command(1, command::SetSubscription{ids::ClientOperationId{"early"}, c.requested}, true);
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    EXPECT_TRUE(decision.replies.empty()) << c.name << ": accepted, answered after its reconcile";
    EXPECT_EQ(h.session(1).subscription.explicit_sids, c.kept) << c.name;
    // Keeping sid 0 in the list has to count as demand; otherwise a detached primary would never
    // be started for this viewer.
    EXPECT_TRUE(primary::demand_holds(h.state)) << c.name;
    // Once the primary is live, the session's target carries it.
    make_primary_active(h);
    const auto target = consequences::effective_target(h.state, h.session(1));
    // One entry in the last case too: sid 1 was dropped when the subscription was taken and is not
    // remembered for later.
    ASSERT_EQ(target.size(), 1U) << c.name;
    EXPECT_EQ(target[0].first, ids::kPrimaryStream) << c.name;
  }
}

TEST(DeliveryReducer, FailuresAndLaneEndsEndTheSession) {
  {
    Harness h;
    make_primary_active(h);
    live_viewer(h, 1, 4);
    auto reconcile = h.take<r::ReconcileEgress>();
    // The failure names lease 1, the task the session does run under, so it counts and ends the
    // session with MediaEnded.
    auto failed = h.serve(effect::Completion{c::EgressReconcileFailed{
        reconcile->first, ids::SessionId{1}, ids::SessionTaskLease{1}, reconcile->second.generation, "gone"}});
    EXPECT_TRUE(h.session(1).is_terminating());
    EXPECT_EQ(h.session(1).end_cause,
              model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::MediaEnded));
  }
  {
    Harness h;
    make_primary_active(h);
    put_live(h, 1).lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{6}, ids::Generation{0}};
    // Everything but the lane epoch is fixed, so the two calls differ only in whether they name
    // the bound lane, which has epoch 6.
    auto lane = [&](std::uint64_t epoch) {
      return h.serve(notification::BackendNotificationEnvelope{
          {},
          {},
          notification::EgressLaneBinding{ids::SessionId{1}, ids::kPrimaryStream, ids::Generation{0},
                                          ids::EgressLaneEpoch{epoch}},
          std::nullopt,
          notification::EgressLaneTerminated{{model::stream::EgressLaneEndReason::Kind::SourceClosed, ""}}});
    };
    // The old epoch is expected to be reported as a violation, so the harness has to put up with
    // findings from here on.
    h.allow_findings = true;
    auto old = lane(5);  // an old lane epoch: nothing ends
    EXPECT_TRUE(h.session(1).is_live());
    EXPECT_EQ(old.violations, std::vector<std::string_view>{"egress lane terminal"});
    lane(6);  // sid 0's source closed: the session ends
    EXPECT_TRUE(h.session(1).is_terminating());
  }
  {
    // The reconcile in flight drops the primary lane: its end is that
    // reconcile's own doing and ends nothing; once the reconcile keeps the
    // lane, its end does.
    Harness h;
    make_primary_active(h);
    auto& record = put_live(h, 1);
    record.lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{6}, ids::Generation{0}};
    // The target is empty, so this reconcile is taking the sid 0 lane away although the record
    // still lists it.
    record.in_flight_reconcile = model::session::PendingReconcile{{}, {}, ids::EffectId{9}, {}};
    // Sends the same notification both times, so the target of the reconcile in flight is the one
    // thing that differs between the outcomes.
    const auto end = [&] {
      return h.serve(notification::BackendNotificationEnvelope{
          {},
          {},
          notification::EgressLaneBinding{ids::SessionId{1}, ids::kPrimaryStream, ids::Generation{0},
                                          ids::EgressLaneEpoch{6}},
          std::nullopt,
          notification::EgressLaneTerminated{{model::stream::EgressLaneEndReason::Kind::SourceClosed, ""}}});
    };
    const auto dropped = end();
    EXPECT_TRUE(h.session(1).is_live());
    EXPECT_TRUE(dropped.violations.empty());
    // The reconcile now means to keep the lane, so its end is no longer something the host asked
    // for.
    h.state.sessions.at(ids::SessionId{1}).in_flight_reconcile->target = {{ids::kPrimaryStream, ids::Generation{0}}};
    end();
    EXPECT_TRUE(h.session(1).is_terminating());
  }
}

// A secondary lane whose source closed stands for its stream's chain ending:
// a row still waiting on that chain fails and lets the chain go, the viewer
// stays and stops receiving it. A row that has already given its chain up
// (stopping, or failed because the chain's own end came first) changes
// nothing and stops nothing.
TEST(DeliveryReducer, ASecondarySourceClosingFailsItsStreamAndKeepsTheSession) {
  const auto claim = model::stream::SourceClaim::of(model::stream::SourceSel::display(2));
  const auto failed = model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed, "gone");
  struct Case {
    const char* name;
    model::stream::StreamPhase phase;
    bool fails;      // the row ends up failed for good and its chain is let go
    bool rederives;  // the session's delivery is derived again without the row
  };
  const Case cases[] = {
      {"live", ph::Active{claim, ids::ChainLease{7}, true}, true, true},
      {"failed, still holding its chain", ph::FailedHeld{model::stream::Hold::Held, ids::ChainLease{7}, failed}, true,
       false},
      {"failed for good already", ph::FailedHeld{model::stream::Hold::Terminal, ids::ChainLease{7}, failed}, false,
       false},
      {"stopping",
       ph::StoppingClaimed{std::nullopt, claim, std::nullopt, std::nullopt, {}, ids::ChainLease{7}, true, 0}, false,
       false},
  };
  // Each row gets a session with lanes on sid 0 and sid 3, and the notification ends the lane on
  // sid 3. Losing a secondary must leave the session live whatever phase the row is in.
  for (const Case& c : cases) {
    Harness h;
    make_primary_active(h);
    h.state.streams.insert_or_assign(
        ids::StreamId{3}, model::stream::StreamRecord{std::nullopt, model::stream::SourceSel::display(2), c.phase,
                                                      "Display 2", ids::StreamId{3}, ids::Generation{0}});
    auto& record = put_live(h, 1);
    record.lanes[ids::kPrimaryStream] = {ids::EgressLaneEpoch{5}, ids::Generation{0}};
    record.lanes[ids::StreamId{3}] = {ids::EgressLaneEpoch{6}, ids::Generation{0}};
    const auto decision = h.serve(notification::BackendNotificationEnvelope{
        {},
        {},
        notification::EgressLaneBinding{ids::SessionId{1}, ids::StreamId{3}, ids::Generation{0},
                                        ids::EgressLaneEpoch{6}},
        std::nullopt,
        notification::EgressLaneTerminated{{model::stream::EgressLaneEndReason::Kind::SourceClosed, ""}}});
    EXPECT_TRUE(h.session(1).is_live()) << c.name;
    const auto& phase = h.state.streams.at(ids::StreamId{3}).phase;
    // Compared as a whole directive, so the lease has to match as well: releasing any chain other
    // than 7 would not count.
    const bool released = std::find(decision.directives.begin(), decision.directives.end(),
                                    effect::SupervisorDirective{effect::directive::ReleaseChain{ids::ChainLease{7}}}) !=
                          decision.directives.end();
    EXPECT_EQ(released, c.fails) << c.name;
    if (c.fails) {
      const auto* now_failed = phase.get_if<ph::FailedHeld>();
      ASSERT_NE(now_failed, nullptr) << c.name;
      // A live row fails and a held one moves on from Held; both finish as Terminal, which no
      // longer keeps the chain.
      EXPECT_EQ(now_failed->hold, model::stream::Hold::Terminal) << c.name;
    } else {
      // A row that had already given the chain up must not change, or the chain could be released
      // a second time.
      EXPECT_EQ(phase, c.phase) << c.name;
      EXPECT_TRUE(decision.effects.empty()) << c.name;
    }
    // Only the live row changes what the session should receive, so it alone brings a new
    // reconcile, with sid 0 as the whole target.
    const auto reconcile = h.take<r::ReconcileEgress>();
    ASSERT_EQ(reconcile.has_value(), c.rederives) << c.name;
    if (reconcile) {
      EXPECT_EQ(reconcile->second.target, (model::session::DeliveryTarget{{ids::kPrimaryStream, ids::Generation{0}}}))
          << c.name;
    }
  }
}

// A fresh viewer first wants every stream of the workspace, so its reconcile
// mints a lane for another viewer's second display; its subscription to the
// primary alone then withdraws that lane while the reconcile is on its way.
// The egress port reports the lane it could not start as ended before it
// answers, and answers with the primary alone. Neither is a broken promise:
// the session goes on and settles on the primary. A lane that failed on its
// way in (not merely left unstarted) ends the session as a bound one would.
TEST(DeliveryReducer, ALaneEndedBeforeItsReconcileAnswersIsThatReconcilesToSettle) {
  using Kind = model::stream::EgressLaneEndReason::Kind;
  // `ended` is the reason reported for the unstarted lane and `session_ends` is whether that
  // report finishes the session. SourceClosed is taken as the lane not having been started,
  // TransportFailed as a real failure.
  struct Case {
    const char* name;
    std::optional<Kind> ended;  // none: the lane's end is not reported before the answer
    bool session_ends;
  };
  for (const Case& c : {Case{"not started, reported first", Kind::SourceClosed, false},
                        Case{"not started, answered first", std::nullopt, false},
                        Case{"its transport failed", Kind::TransportFailed, true}}) {
    Harness h;
    make_primary_active(h);
    h.state.streams.insert_or_assign(
        ids::StreamId{3},
        model::stream::StreamRecord{
            std::nullopt, model::stream::SourceSel::display(2),
            ph::Active{model::stream::SourceClaim::of(model::stream::SourceSel::display(2)), ids::ChainLease{7}, true},
            "Display 2", ids::StreamId{3}, ids::Generation{0}});
    live_viewer(h, 1, 4);
    // Settle reconciles until one mints the second display's lane.
    std::optional<std::pair<ids::EffectId, r::ReconcileEgress>> growing;
    // Reconciles that do not touch sid 3 are answered as fully applied. The first that does is
    // taken out of the queue and kept unanswered, so that the following steps happen while it is
    // in flight.
    while (auto next = h.take<r::ReconcileEgress>()) {
      const bool mints = std::any_of(next->second.lanes.begin(), next->second.lanes.end(),
                                     [](const auto& lane) { return lane.sid == ids::StreamId{3}; });
      if (mints) {
        growing = next;
        break;
      }
      h.serve(effect::Completion{
          c::ForwardersReconciled{next->first, ids::SessionId{1}, next->second.generation, next->second.lanes}});
    }
    ASSERT_TRUE(growing) << c.name;
    // Wanting sid 0 alone withdraws sid 3, but the request in flight cannot be recalled; the
    // narrower target has to wait its turn.
    h.command(1, command::SetSubscription{ids::ClientOperationId{"workspace-1"}, {0}}, true);

    // Filtered from the request's own lanes, so the sid 0 entry keeps the epoch it was minted with
    // and the answer matches.
    std::vector<effect::AppliedLane> primary_only;
    for (const auto& lane : growing->second.lanes) {
      if (lane.sid == ids::kPrimaryStream) primary_only.push_back(lane);
    }
    // Reports the end of the sid 3 lane under the exact generation and epoch the reconcile gave
    // it, though the session has not bound that lane yet.
    for (const auto& lane : growing->second.lanes) {
      if (lane.sid != ids::StreamId{3} || !c.ended) continue;
      const auto ended = h.serve(notification::BackendNotificationEnvelope{
          {},
          {},
          notification::EgressLaneBinding{ids::SessionId{1}, lane.sid, lane.generation, lane.lane_epoch},
          std::nullopt,
          notification::EgressLaneTerminated{{*c.ended, ""}}});
      // The lane is known from the reconcile in flight, so its end must not be taken for that of
      // an unknown lane.
      EXPECT_TRUE(ended.violations.empty()) << c.name;
    }
    EXPECT_EQ(h.session(1).is_terminating(), c.session_ends) << c.name;
    // A session ended by the transport failure has nothing left to settle.
    if (c.session_ends) continue;

    // The answer holds fewer lanes than were requested. That is acceptable here because the
    // missing one is no longer wanted.
    h.serve(effect::Completion{
        c::ForwardersReconciled{growing->first, ids::SessionId{1}, growing->second.generation, primary_only}});
    // The subscription's own reconcile goes out once the first is answered, with sid 3 gone from
    // its target.
    auto narrowed = h.take<r::ReconcileEgress>();
    ASSERT_TRUE(narrowed) << c.name;
    EXPECT_EQ(narrowed->second.target, (model::session::DeliveryTarget{{ids::kPrimaryStream, ids::Generation{0}}}))
        << c.name;
    const auto settled = h.serve(effect::Completion{c::ForwardersReconciled{
        narrowed->first, ids::SessionId{1}, narrowed->second.generation, narrowed->second.lanes}});
    // The subscription is acknowledged now, after the reconcile that carried its target, and not
    // when the wider one was answered.
    ASSERT_EQ(settled.replies.size(), 1u) << c.name;
    EXPECT_TRUE(std::get<outcome::StreamAck>(settled.replies[0].second).ok) << c.name;
    EXPECT_TRUE(h.session(1).is_live()) << c.name;
  }
}

// A reconcile failure names the session task it ran for; one from a task
// the session no longer runs under ends nothing and reserves nothing.
TEST(DeliveryReducer, AReconcileFailureOfAnotherTaskEndsNothing) {
  Harness h;
  make_primary_active(h);
  live_viewer(h, 1, 4);
  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile.has_value());
  // Session, effect and generation are all right; lease 2 is the one field that does not match the
  // session's task.
  const Envelope failed = effect::Completion{c::EgressReconcileFailed{
      reconcile->first, ids::SessionId{1}, ids::SessionTaskLease{2}, reconcile->second.generation, "gone"}};
  // Classification runs before the commit and sets aside effect slots for it. A failure that will
  // end nothing must ask for none.
  EXPECT_EQ(classify_ref(h.state, failed, h.now, h.reducers).slots, (effect::EffectSlotRequest{0, 0}));
  h.allow_findings = true;
  const auto decision = h.serve(failed);
  EXPECT_TRUE(h.session(1).is_live());
  EXPECT_EQ(decision.violations, std::vector<std::string_view>{"EgressReconcileFailed owner"});
  EXPECT_TRUE(decision.effects.empty());
}

// Follows sid 0 from Detached to delivery: going live creates the demand, the demand starts the
// chain, the started chain waits for its source to be registered, and only then does the viewer
// get a reconcile.
TEST(PrimaryStream, FirstViewerBootstrapsThePrimaryAndReceivesIt) {
  Harness h;
  h.admit(1);
  auto grant = h.take<r::ReconcileInputRoutes>();
  auto granted = h.serve(effect::Completion{c::InputRoutesApplied{
      grant->first, grant->second.revision, grant->second.authority_epoch, grant->second.operation}});
  // The chain starts in the very commit that makes the session live, with no maintenance run in
  // between.
  ASSERT_EQ(count_effects<r::StartChain>(granted), 1u);
  auto start = h.take<r::StartChain>();
  ASSERT_TRUE(h.state.primary().phase.is<ph::PrimaryStarting>());

  // A start answered for another operation is stale.
  auto stale = h.serve(effect::Completion{c::ChainStarted{start->first,
                                                          ids::kPrimaryStream,
                                                          ids::Generation{0},
                                                          ids::ChainLease{3},
                                                          model::stream::SourceSel::display(0),
                                                          model::stream::ChainActivity::running(),
                                                          ids::OperationToken{999},
                                                          {},
                                                          {},
                                                          ids::ReadinessEpisodeId{1}}});
  EXPECT_EQ(stale.diagnostics.at(0).text, "primary completion");

  // The same answer with the operation from the request. It leads to PrimaryConfirming and not to
  // Active, because the source is not registered yet.
  h.serve(effect::Completion{c::ChainStarted{start->first,
                                             ids::kPrimaryStream,
                                             ids::Generation{0},
                                             ids::ChainLease{3},
                                             model::stream::SourceSel::display(0),
                                             model::stream::ChainActivity::running(),
                                             start->second.operation,
                                             {},
                                             {},
                                             ids::ReadinessEpisodeId{1}}});
  ASSERT_TRUE(h.state.primary().phase.is<ph::PrimaryConfirming>());
  // Has to name the lease and the episode that ChainStarted brought, 3 and 1, to be matched with
  // this chain. It also supplies the row's label.
  auto registered = h.serve(notification::BackendNotificationEnvelope{
      {},
      {},
      notification::ChainBinding{ids::kPrimaryStream, ids::Generation{0}, ids::ChainLease{3}},
      ids::ReadinessEpisodeId{1},
      notification::PrimarySourceRegistered{model::stream::SourceSel::display(0), "Built-in display"}});
  EXPECT_TRUE(h.state.primary().phase.is<ph::Active>());
  EXPECT_EQ(h.state.primary().label, "Built-in display");
  // Sid 0 could not be delivered before it was Active, so the viewer's target first contains it
  // here.
  auto reconcile = h.take<r::ReconcileEgress>();
  ASSERT_TRUE(reconcile);
  EXPECT_EQ(reconcile->second.target.size(), 1u);
  EXPECT_EQ(reconcile->second.target[0].first, ids::kPrimaryStream);
}

// The attempt is tied to the demand revision it was made for. Without that, a start that keeps
// failing would be retried on each commit while a viewer is waiting.
TEST(PrimaryStream, FailedBootstrapWaitsForTheNextDemandRevision) {
  Harness h;
  put_live(h, 1);
  make_stable(h, 1);
  h.admit(2);  // demand moves on and a bootstrap begins
  auto start = h.take<r::StartChain>();
  ASSERT_TRUE(start);
  h.serve(effect::Completion{
      c::ChainStartFailed{start->first,
                          ids::kPrimaryStream,
                          ids::Generation{0},
                          start->second.operation,
                          {},
                          {},
                          model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)}});
  EXPECT_TRUE(h.state.primary().phase.is<ph::PrimaryDetached>());
  // Session 1 still wants the primary and the row is detached again; what makes the bootstrap not
  // due is that this revision has had its try.
  EXPECT_FALSE(primary::bootstrap_due(h.state));
  h.admit(3);  // a new admission is a new demand revision: retried
  EXPECT_TRUE(h.take<r::StartChain>());
}

// ---- egress withholding ------------------------------------------------------
// What a viewer that cannot see a stream receives: its lane stays bound and is
// withheld; every decision here also passes the after-commit withholding check.

std::vector<ids::StreamId> stream_ids(std::initializer_list<std::uint32_t> values) {
  std::vector<ids::StreamId> out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

// The withheld set of the last egress admission the decision advanced for session 1.
std::optional<std::vector<ids::StreamId>> admitted_withheld(const outcome::Decision& decision) {
  std::optional<std::vector<ids::StreamId>> last;
  for (const auto& commit : decision.runtime_commits) {
    const auto* advance = std::get_if<outcome::runtime_commit::AdvanceEgressAdmission>(&commit);
    if (advance && advance->session == ids::SessionId{1}) last = advance->withheld;
  }
  return last;
}

// A viewer receiving the primary and a secondary window, both reconciled.
struct Watching {
  Watching() {
    make_primary_active(h);
    // This window row is at generation 1 while sid 0 is at 0, and a visibility command must name
    // the matching one or it is refused.
    h.state.streams.insert_or_assign(
        ids::StreamId{2},
        model::stream::StreamRecord{
            std::nullopt, model::stream::SourceSel::window(2),
            ph::Active{model::stream::SourceClaim::of(model::stream::SourceSel::window(2)), ids::ChainLease{2}, true},
            "w", ids::StreamId{2}, ids::Generation{1}});
    live_viewer(h, 1, 4);
    h.drain();
  }
  std::set<ids::StreamId> lanes() const {
    std::set<ids::StreamId> out;
    for (const auto& [sid, lane] : h.session(1).lanes) out.insert(sid);
    return out;
  }
  // Moving next_target on with each call gives every command a receipt target of its own.
  outcome::Decision secure(bool active) {
    return h.serve(LifecycleEnvelope{command::SecureDesktopChanged{active},
                                     command::CommandOutcomeTarget{ids::ReceiptTarget{900 + h.next_target++}}});
  }
  Harness h;
};

// Hiding changes the admission and leaves the lanes alone, so showing again needs no reconcile and
// the stream resumes in the lane it had.
TEST(EgressWithholding, WhatTheViewerCannotSeeIsWithheldAndResumesInItsLane) {
  struct Case {
    // `withheld` is the full set expected after `hide`: both lanes for the page, and just the
    // named stream for a tile.
    const char* name;
    command::SessionCommand hide;
    command::SessionCommand show;
    std::vector<ids::StreamId> withheld;
  };
  const Case cases[] = {
      {"the page hidden", command::SessionVisibilityChanged{false}, command::SessionVisibilityChanged{true},
       stream_ids({0, 2})},
      {"a tile hidden", command::StreamVisibilityChanged{ids::StreamId{2}, ids::Generation{1}, false},
       command::StreamVisibilityChanged{ids::StreamId{2}, ids::Generation{1}, true}, stream_ids({2})},
      {"the primary hidden", command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{0}, false},
       command::StreamVisibilityChanged{ids::kPrimaryStream, ids::Generation{0}, true}, stream_ids({0})},
  };
  for (const Case& c : cases) {
    Watching w;
    ASSERT_EQ(w.lanes(), (std::set<ids::StreamId>{ids::StreamId{0}, ids::StreamId{2}})) << c.name;

    auto hidden = w.h.command(1, c.hide);
    EXPECT_EQ(admitted_withheld(hidden), c.withheld) << c.name;
    EXPECT_EQ(count_effects<r::ReconcileEgress>(hidden), 0u) << c.name << ": the lanes stay bound";
    EXPECT_EQ(w.lanes(), (std::set<ids::StreamId>{ids::StreamId{0}, ids::StreamId{2}})) << c.name;

    // A repeated hide leaves the set as it was, so no further admission is advanced; hence no
    // value, not the same list again.
    auto again = w.h.command(1, c.hide);
    EXPECT_EQ(admitted_withheld(again), std::nullopt) << c.name << ": nothing moved";

    auto shown = w.h.command(1, c.show);
    // An admission is advanced here, and its list is empty: the release has to be sent, not just
    // left out.
    EXPECT_EQ(admitted_withheld(shown), std::vector<ids::StreamId>{}) << c.name;
    EXPECT_EQ(count_effects<r::ReconcileEgress>(shown), 0u) << c.name;
  }
}

// A reconcile dispatched while the page is hidden carries every lane withheld.
TEST(EgressWithholding, AReconcileWhileHiddenWithholdsEveryLane) {
  Watching w;
  w.h.command(1, command::SessionVisibilityChanged{false});
  // Narrowing to sid 2 changes the lanes, so unlike hiding it does need a reconcile. Sid 0 is
  // leaving the target, which is why {2} is all that is withheld.
  auto narrowed = w.h.command(1, command::SetSubscription{ids::ClientOperationId{"s"}, {2}}, true);
  // Counts the requests whose withheld list is exactly {2}; one that carried the lane as visible
  // would start sending to a hidden page.
  const auto reconciles = std::count_if(narrowed.effects.begin(), narrowed.effects.end(), [](const auto& issued) {
    const auto* request = std::get_if<r::ReconcileEgress>(&issued.request);
    return request && request->withheld == stream_ids({2});
  });
  EXPECT_EQ(reconciles, 1);
}

TEST(EgressWithholding, TheSecureDesktopWithholdsEverySecondaryWhileItShows) {
  Watching w;
  auto up = w.secure(true);
  // Sid 0 is not in the set, so the viewer goes on receiving the primary while the secure desktop
  // shows.
  EXPECT_EQ(admitted_withheld(up), stream_ids({2}));
  EXPECT_TRUE(w.lanes().contains(ids::StreamId{2})) << "the secondary's lane stays";
  w.h.drain();
  w.secure(false);
  w.h.drain();
  // Read from the session record after the drain, so it covers whatever the follow-up commits did
  // and not just the first decision.
  EXPECT_TRUE(w.h.session(1).egress_withheld.empty());
}

}  // namespace
}  // namespace tavric_host_control::actor
