// What the host state still owes its waiters when the actor halts.
#include "host-control/model/host/host.h"

namespace tavric_host_control::model::host {

namespace {

namespace ph = stream::phase;

class OwedList {
 public:
  explicit OwedList(std::vector<HaltOwedOutcome>& out) : out_(out) {}

  void take(std::optional<stream::OwedOutcome>& outcome, std::string_view label) {
    if (outcome) out_.push_back({outcome->target, label});
    outcome.reset();
  }
  void take(std::optional<command::CommandOutcomeTarget>& target, std::string_view label) {
    if (target) out_.push_back({*target, label});
    target.reset();
  }
  void take_reply(std::optional<ids::ReplyTarget>& target, std::string_view label) {
    if (target) out_.push_back({*target, label});
    target.reset();
  }
  // Remove waiters are answered with replies; their bounds die with the state.
  void take(stream::RemoveWaiters& waiters, std::string_view label) {
    std::vector<ids::DeadlineId> bounds;
    for (auto& waiter : waiters.drain(bounds)) out_.push_back({waiter.target, label});
  }
  void take(std::optional<stream::PendingPrimarySelection>& selection, std::string_view label) {
    if (selection && selection->receipt) out_.push_back({selection->receipt->target, label});
    if (selection) selection->receipt.reset();
  }

 private:
  std::vector<HaltOwedOutcome>& out_;
};

void take_row_outcomes(stream::PhaseVariant& phase, OwedList& owed) {
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ph::PendingStart>) {
          owed.take(p.outcome, "PendingStart.outcome");
          if (p.queued) owed.take(p.queued->outcome, "QueuedRetarget.outcome");
        } else if constexpr (std::is_same_v<P, ph::CancellingStart>) {
          owed.take(p.outcome, "CancellingStart.add_outcome");
          owed.take(p.waiters, "CancellingStart.remove_outcomes");
        } else if constexpr (std::is_same_v<P, ph::PendingSwap>) {
          owed.take(p.outcome, "PendingSwap.outcome");
        } else if constexpr (std::is_same_v<P, ph::SettlingSwap>) {
          owed.take(p.outcome, "SettlingSwap.outcome");
        } else if constexpr (std::is_same_v<P, ph::StoppingClaimed>) {
          owed.take(p.waiters, "StoppingClaimed.remove_outcomes");
          owed.take(p.selection, "StoppingClaimed.pending_selection");
        } else if constexpr (std::is_same_v<P, ph::StoppingReleased>) {
          owed.take(p.waiters, "StoppingReleased.remove_outcomes");
        } else if constexpr (std::is_same_v<P, ph::PrimaryConfirming> || std::is_same_v<P, ph::PrimaryStarting>) {
          owed.take(p.selection, "PendingPrimarySelection.receipt");
        } else if constexpr (std::is_same_v<P, ph::RetryingSwap>) {
          owed.take(p.outcome, "RetryingSwap.outcome");
        } else if constexpr (std::is_same_v<P, ph::SettlingRetry>) {
          owed.take(p.outcome, "SettlingRetry.outcome");
        }
      },
      phase);
}

}  // namespace

std::vector<HaltOwedOutcome> HostState::transfer_halt_outcomes() {
  std::vector<HaltOwedOutcome> out;
  OwedList owed(out);
  for (auto& [operation, pending] : catalog_operations) owed.take(pending.outcome, "PendingCatalogOperation.outcome");
  for (auto& [sid, row] : streams) take_row_outcomes(row.phase.value(), owed);
  for (auto& [id, session] : sessions) {
    if (session.pending_subscription) {
      owed.take_reply(session.pending_subscription->reply, "SessionRecord.pending_subscription");
    }
    if (session.phase == session::SessionPhase::Activating) {
      owed.take_reply(session.admission_reply, "SessionPhase::Activating");
    }
  }
  if (stop.stopping) {
    for (ids::ReplyTarget waiter : stop.stopping->waiters.take()) out.push_back({waiter, "Stop.waiters"});
  }
  return out;
}

}  // namespace tavric_host_control::model::host
