// Every outcome the host state owes is handed over once at the halt, in the
// state's order, and nothing owed is left behind.
#include <gtest/gtest.h>

#include <vector>

#include "host-control/model/host/host.h"

namespace tavric_host_control::model::host {
namespace {

namespace ph = stream::phase;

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

TEST(HostStateHaltTest, EveryOwedOutcomeIsHandedOverOnceInTheStatesOrder) {
  HostState state(BootFacts{std::nullopt, "Main display", 8, true});
  state.catalog_operations[ids::OperationToken{1}] = {ids::SessionId{1},
                                                      command::CommandOutcomeTarget{ids::ReceiptTarget{10}}};
  state.catalog_operations[ids::OperationToken{2}] = {std::nullopt, std::nullopt};  // answered already
  state.primary().phase = ph::PrimaryStarting{
      window(1),
      stream::PendingPrimarySelection{window(2), stream::OwedOutcome{ids::ReceiptTarget{11}, std::nullopt}, {}, {}},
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
  stopping.selection =
      stream::PendingPrimarySelection{window(6), stream::OwedOutcome{ids::ReceiptTarget{19}, std::nullopt}, {}, {}};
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
  };
  EXPECT_EQ(state.transfer_halt_outcomes(), expected);
  // Handed over means no longer held: a second transfer finds nothing.
  EXPECT_TRUE(state.transfer_halt_outcomes().empty());
  EXPECT_FALSE(state.primary().phase.get_if<ph::PrimaryStarting>()->selection->receipt.has_value());
  EXPECT_EQ(state.streams.at(ids::StreamId{2}).phase.get_if<ph::CancellingStart>()->waiters.size(), 0U);
}

TEST(HostStateHaltTest, ALiveSessionsAdmissionReplyIsNotOwed) {
  // Only an activating session still waits for its admission reply.
  HostState state(BootFacts{std::nullopt, "Main display", 4, true});
  auto& live = state.sessions[ids::SessionId{1}];
  live.phase = session::SessionPhase::Live;
  live.admission_reply = ids::ReplyTarget{5};
  EXPECT_TRUE(state.transfer_halt_outcomes().empty());
}

}  // namespace
}  // namespace tavric_host_control::model::host
