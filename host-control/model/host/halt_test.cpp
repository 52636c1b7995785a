// Every outcome the host state owes is handed over once at the halt, in the
// state's order, and nothing owed is left behind; what waited on work the
// halt never dispatched is failed, so nothing waits any more.
#include <gtest/gtest.h>

#include <vector>

#include "host-control/model/host/host.h"

namespace tavric_host_control::model::host {
namespace {

namespace ph = stream::phase;
namespace r = effect::request;

stream::OwedOutcome reply(std::uint64_t target) { return {ids::ReplyTarget{target}, std::nullopt}; }
stream::SourceClaim window(std::uint64_t id) { return stream::SourceClaim::of(stream::SourceSel::window(id)); }
stream::RemoveWaiters waiting(const std::vector<std::uint64_t>& targets) {
  stream::RemoveWaiters waiters;
  for (auto target : targets) (void)waiters.join({ids::ReplyTarget{target}, target});
  return waiters;
}

void put_row(HostState& state, std::uint32_t sid, stream::StreamPhase phase) {
  state.streams.insert_or_assign(
      ids::StreamId{sid}, stream::StreamRecord{ids::SessionId{1}, stream::SourceSel::window(sid), std::move(phase),
                                               "row", ids::StreamId{sid}, ids::Generation{1}});
}

// A catalog enumeration of `session` owing `outcome`; the rest as at a list request.
PendingCatalogOperation catalog_operation(std::optional<ids::SessionId> session,
                                          std::optional<command::CommandOutcomeTarget> outcome) {
  PendingCatalogOperation operation;
  operation.session = session;
  operation.outcome = outcome;
  return operation;
}

TEST(HostStateHaltTest, EveryOwedOutcomeIsHandedOverOnceInTheStatesOrder) {
  HostState state(BootFacts{std::nullopt, "Main display", 8, true, std::nullopt});
  state.catalog_operations[ids::OperationToken{1}] =
      catalog_operation(ids::SessionId{1}, command::CommandOutcomeTarget{ids::ReceiptTarget{10}});
  state.catalog_operations[ids::OperationToken{2}] = catalog_operation(std::nullopt, std::nullopt);  // answered already
  state.primary().phase =
      ph::PrimaryStarting{window(1),
                          stream::PendingPrimarySelection{
                              window(2), stream::OwedOutcome{ids::ReceiptTarget{11}, std::nullopt}, {}, {}, "Window 2"},
                          ids::OperationToken{3}, false};
  ph::PendingStart starting{window(3), reply(12), std::nullopt, ids::OperationToken{4}, true};
  starting.queued = stream::QueuedRetarget{ids::SessionId{1}, window(4), reply(13), "window:4", ids::OperationToken{5}};
  put_row(state, 1, starting);
  put_row(state, 2, ph::CancellingStart{window(5), reply(14), waiting({15, 16}), ids::OperationToken{6}, true, 0});
  ph::PendingSwap swapping;
  swapping.outcome = reply(17);
  put_row(state, 3, swapping);
  ph::StoppingClaimed stopping;
  stopping.waiters = waiting({18});
  stopping.selection = stream::PendingPrimarySelection{
      window(6), stream::OwedOutcome{ids::ReceiptTarget{19}, std::nullopt}, {}, {}, "Window 6"};
  put_row(state, 4, stopping);
  put_row(state, 5, ph::StoppingReleased{std::nullopt, waiting({20}), ids::ChainLease{1}, true, 0});
  put_row(state, 6,
          ph::RetryingSwap{
              ids::SessionId{1}, window(7), {}, reply(21), "window:7", ids::OperationToken{7}, ids::ChainLease{1}});
  put_row(state, 7,
          ph::SettlingRetry{window(8), reply(22), ids::OperationToken{8}, ids::ChainLease{1}, stream::SettleEnded{}});
  put_row(state, 8, ph::Active{window(9), ids::ChainLease{1}, true});  // owes nothing
  auto& live = state.sessions[ids::SessionId{1}];
  live.phase = session::SessionPhase::Live;
  live.pending_subscription = session::PendingSubscription{ids::ReplyTarget{23}, {}, {}, {}, {}};
  auto& activating = state.sessions[ids::SessionId{2}];
  activating.admission_reply = ids::ReplyTarget{24};
  policy::Stopping stop;
  EXPECT_FALSE(stop.waiters.join(ids::ReplyTarget{25}));
  EXPECT_FALSE(stop.waiters.join(ids::ReplyTarget{26}));
  state.stop.stopping = std::move(stop);

  using Target = command::CommandOutcomeTarget;
  const std::vector<HaltOwedOutcome> expected{
      {Target{ids::ReceiptTarget{10}}, "PendingCatalogOperation.outcome"},
      {Target{ids::ReceiptTarget{11}}, "PendingPrimarySelection.receipt"},
      {Target{ids::ReplyTarget{12}}, "PendingStart.outcome"},
      {Target{ids::ReplyTarget{13}}, "QueuedRetarget.outcome"},
      {Target{ids::ReplyTarget{14}}, "CancellingStart.add_outcome"},
      {Target{ids::ReplyTarget{15}}, "CancellingStart.remove_outcomes"},
      {Target{ids::ReplyTarget{16}}, "CancellingStart.remove_outcomes"},
      {Target{ids::ReplyTarget{17}}, "PendingSwap.outcome"},
      {Target{ids::ReplyTarget{18}}, "StoppingClaimed.remove_outcomes"},
      {Target{ids::ReceiptTarget{19}}, "StoppingClaimed.pending_selection"},
      {Target{ids::ReplyTarget{20}}, "StoppingReleased.remove_outcomes"},
      {Target{ids::ReplyTarget{21}}, "RetryingSwap.outcome"},
      {Target{ids::ReplyTarget{22}}, "SettlingRetry.outcome"},
      {Target{ids::ReplyTarget{23}}, "SessionRecord.pending_subscription"},
      {Target{ids::ReplyTarget{24}}, "SessionPhase::Activating"},
      {Target{ids::ReplyTarget{25}}, "Stop.waiters"},
      {Target{ids::ReplyTarget{26}}, "Stop.waiters"},
  };
  EXPECT_EQ(state.transfer_halt_outcomes(), expected);
  // Handed over means no longer held: a second transfer finds nothing.
  EXPECT_TRUE(state.transfer_halt_outcomes().empty());
  EXPECT_FALSE(state.primary().phase.get_if<ph::PrimaryStarting>()->selection->receipt.has_value());
  EXPECT_EQ(state.streams.at(ids::StreamId{2}).phase.get_if<ph::CancellingStart>()->waiters.size(), 0U);
  EXPECT_TRUE(state.stop.stopping->waiters.empty());
}

TEST(HostStateHaltTest, ALiveSessionsAdmissionReplyIsNotOwed) {
  // Only an activating session still waits for its admission reply.
  HostState state(BootFacts{std::nullopt, "Main display", 4, true, std::nullopt});
  auto& live = state.sessions[ids::SessionId{1}];
  live.phase = session::SessionPhase::Live;
  live.admission_reply = ids::ReplyTarget{5};
  EXPECT_TRUE(state.transfer_halt_outcomes().empty());
}

effect::Effect issued(std::uint64_t id, effect::EffectRequest request) {
  return effect::Effect{ids::EffectId{id}, {}, std::move(request)};
}

TEST(HostStateRetireTest, NothingRetiredChangesNothing) {
  HostState state(BootFacts{std::nullopt, "Main display", 4, true, std::nullopt});
  put_row(
      state, 1,
      ph::ConfirmingRetarget{
          window(1), ids::ChainLease{1}, ids::ReadinessEpisodeId{1}, {}, ids::DeadlineId{5}, ids::OperationToken{1}});
  EXPECT_TRUE(state.retire_undispatched({}, {}).empty());
  EXPECT_TRUE(state.streams.at(ids::StreamId{1}).phase.is<ph::ConfirmingRetarget>());
}

TEST(HostStateRetireTest, EveryWaiterOnUndispatchedWorkIsFailedInOrder) {
  HostState state(BootFacts{std::nullopt, "Main display", 8, true, std::nullopt});
  state.secondary_in_use = 1;
  state.primary().phase = ph::PrimaryStarting{window(0), std::nullopt, ids::OperationToken{1}, false};
  put_row(state, 1,
          ph::PendingStart{window(1), stream::OwedOutcome{ids::ReplyTarget{40}, std::nullopt}, std::nullopt,
                           ids::OperationToken{2}, true});
  ph::PendingSwap swapping;
  swapping.current = window(2);
  swapping.target = window(3);
  swapping.operation = ids::OperationToken{3};
  swapping.lease = ids::ChainLease{7};
  put_row(state, 2, swapping);
  ph::PendingSwap carried = swapping;
  carried.operation = ids::OperationToken{9};
  carried.prior = stream::prior::Confirming{ids::ReadinessEpisodeId{4}, ids::DeadlineId{21}, {}};
  put_row(state, 3, carried);
  put_row(
      state, 4,
      ph::ConfirmingRetarget{
          window(4), ids::ChainLease{8}, ids::ReadinessEpisodeId{5}, {}, ids::DeadlineId{22}, ids::OperationToken{4}});
  auto& session = state.sessions[ids::SessionId{1}];
  session.phase = session::SessionPhase::Live;
  session.pending_subscription = session::PendingSubscription{std::nullopt, {}, {}, {}, ids::DeadlineId{23}};
  session.in_flight_reconcile = session::PendingReconcile{{}, {}, ids::EffectId{14}, {}};
  state.catalog_operations[ids::OperationToken{5}] = catalog_operation(ids::SessionId{1}, std::nullopt);
  state.catalog_operations[ids::OperationToken{6}] =
      catalog_operation(ids::SessionId{1}, std::nullopt);  // dispatched: stays
  policy::Stopping stopping;
  stopping.deadline = ids::DeadlineId{24};
  stopping.stop_epoch = ids::StopEpoch{3};
  state.stop.stopping = stopping;
  state.control.kind = ControlAuthority::Kind::Transferring;
  state.control.authority_epoch = ids::AuthorityEpoch{6};
  state.control.deadline = ids::DeadlineId{25};
  state.control.desired = ids::SessionId{1};

  const std::vector<effect::Effect> retired{
      issued(10, r::StartChain{.operation = ids::OperationToken{1}, .sid = ids::kPrimaryStream}),
      issued(11,
             r::StartChain{
                 .operation = ids::OperationToken{2}, .sid = ids::StreamId{1}, .generation = ids::Generation{1}}),
      issued(12, r::RetargetChain{.sid = ids::StreamId{2},
                                  .target = stream::SourceSel::window(3),
                                  .lease = ids::ChainLease{7},
                                  .operation = ids::OperationToken{3}}),
      issued(13, r::EnumerateCatalog{ids::SessionId{1}, ids::OperationToken{5}}),
      issued(14, r::ReconcileEgress{ids::SessionId{1}, {}, {}, {}}),
  };
  const std::set<ids::DeadlineId> dropped{ids::DeadlineId{21}, ids::DeadlineId{22}, ids::DeadlineId{23},
                                          ids::DeadlineId{24}, ids::DeadlineId{25}};
  const std::vector<std::string_view> expected{
      "PrimaryStarting.operation",     "PendingStart.operation",
      "RetargetTransaction.operation", "SessionRecord.pending_subscription",
      "DeliveryCursor.in_flight",      "PendingCatalogOperation",
      "PriorReadiness::Confirming",    "ConfirmingRetarget.confirm_deadline",
      "StopPolicy::Stopping",          "ControlAuthority::Transferring",
  };
  EXPECT_EQ(state.retire_undispatched(retired, dropped), expected);

  EXPECT_TRUE(state.primary().phase.is<ph::PrimaryDetached>());
  EXPECT_FALSE(state.streams.contains(ids::StreamId{1})) << "a start never dispatched ends its row";
  EXPECT_EQ(state.secondary_in_use, 0U);
  EXPECT_EQ(state.streams.at(ids::StreamId{2}).phase, stream::StreamPhase(ph::Active{window(2), ids::ChainLease{7}}))
      << "an undispatched retarget left the chain where it was";
  EXPECT_TRUE(std::holds_alternative<stream::prior::ConfirmExpired>(
      state.streams.at(ids::StreamId{3}).phase.get_if<ph::PendingSwap>()->prior));
  const auto* held = state.streams.at(ids::StreamId{4}).phase.get_if<ph::FailedHeld>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->reason.text, "confirm timer never armed");
  EXPECT_FALSE(session.pending_subscription.has_value());
  EXPECT_FALSE(session.in_flight_reconcile.has_value());
  EXPECT_EQ(state.catalog_operations.size(), 1U);
  EXPECT_FALSE(state.stop.is_stopping());
  EXPECT_EQ(state.stop.epoch, ids::StopEpoch{3});
  EXPECT_TRUE(state.control.is_vacant());
  EXPECT_EQ(state.control.authority_epoch, ids::AuthorityEpoch{6});
}

// A session activating under a grant the halt never sent ends, its root not
// yet joined.
TEST(HostStateRetireTest, AnUndispatchedGrantEndsTheActivatingSession) {
  HostState state(BootFacts{std::nullopt, "Main display", 4, true, std::nullopt});
  state.sessions[ids::SessionId{2}].phase = session::SessionPhase::Activating;
  state.control.kind = ControlAuthority::Kind::Transferring;
  state.control.stage =
      GrantStage{ids::EffectId{30}, ids::InputRouteRevision{2}, ids::SessionId{2}, ids::AuthorityEpoch{3}, {}};
  r::ReconcileInputRoutes grant;
  grant.controller = ids::SessionId{2};
  const auto labels = state.retire_undispatched({issued(30, grant)}, {});
  EXPECT_EQ(labels,
            (std::vector<std::string_view>{"SessionPhase::Activating(grant)", "ControlAuthority::Transferring"}));
  const auto& session = state.sessions.at(ids::SessionId{2});
  EXPECT_TRUE(session.is_terminating());
  EXPECT_FALSE(session.root_joined);
  EXPECT_EQ(session.end_cause, session::SessionEndCause::host_shutdown());
}

}  // namespace
}  // namespace tavric_host_control::model::host
