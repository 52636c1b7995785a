// The halt's drain: everything the runtime still holds for its producers,
// taken out once and listed for the exit record.
#include <set>
#include <utility>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

namespace {

bool is_admission(const actor::LifecycleEnvelope& envelope) {
  return std::holds_alternative<command::AdmitSession>(envelope.command);
}

// Sorts an envelope the runtime kept for the halt into its list.
void list_retained(actor::Envelope envelope, HaltReport& report) {
  std::visit(
      [&](auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, command::SessionCommandEnvelope>) {
          report.commands.push_back(std::move(item));
        } else if constexpr (std::is_same_v<T, actor::LifecycleEnvelope>) {
          (is_admission(item) ? report.admissions : report.lifecycle).push_back(std::move(item));
        } else if constexpr (std::is_same_v<T, effect::Completion>) {
          report.completions.push_back(std::move(item));
        } else {
          report.notifications.push_back(std::move(item));
        }
      },
      envelope);
}

// Everything still queued in a channel whose receiver the halt closed.
template <typename T, typename Sink>
void receive_all(std::optional<mpsc::Receiver<T>>& receiver, Sink&& sink) {
  if (!receiver) return;
  for (auto item = receiver->try_recv(); item; item = receiver->try_recv()) sink(std::move(*item));
}

// The registration a state-owned reply must still have in the reply book.
std::optional<handles::ReplyExpectation> registration_of(handles::ReplyBook* book, ids::ReplyTarget target) {
  if (book == nullptr) return std::nullopt;
  for (auto& [entry, expectation] : book->live()) {
    if (entry.target == target.value()) return expectation;
  }
  return std::nullopt;
}

}  // namespace

void HostRuntime::retire_unreleased_turns(HaltReport& report) {
  if (!settler_) return;
  std::vector<effect::Effect> retired;
  std::set<ids::DeadlineId> dropped;
  // None of these effects was dispatched: each gives its budget cell back.
  auto retire_effects = [&](outcome::Decision& decision) {
    for (auto& issued : decision.effects) {
      if (const auto* schedule = std::get_if<effect::request::ScheduleDeadline>(&issued.request)) {
        dropped.insert(schedule->deadline);
      }
      budget_.release(issued.registration);
      retired.push_back(std::move(issued));
    }
    decision.effects.clear();
  };
  for (auto& staged : settler_->take_staged_for_halt()) {
    retire_effects(staged.decision);
    // Their receipts were answered withheld when the turn was suppressed.
    for (const auto& [target, reply] : staged.decision.replies) {
      if (books_.replies) (void)books_.replies->retire(target);
    }
    for (const auto& [target, receipt] : staged.decision.receipts) {
      if (books_.receipts) (void)books_.receipts->retire(target);
    }
  }
  if (auto fatal = settler_->take_fatal_turn()) {
    report.fatal_turn_outcomes =
        diagnostics::turn_outcome_resolutions(fatal->decision, fatal->accepted, diagnostics::kReducerFatalLabels);
    retire_effects(fatal->decision);
    // What the fatal turn decided is never released: its waiters are handed over like the state's.
    for (const auto& [target, reply] : fatal->decision.replies) {
      const auto expectation = registration_of(books_.replies.get(), target);
      report.transferred_replies.push_back(TransferredReply{
          target, expectation ? expectation->op : std::optional<ids::ClientOperationId>{}, "FatalTurn.reply"});
    }
    for (const auto& [target, receipt] : fatal->decision.receipts) {
      if (books_.receipts) (void)books_.receipts->fire(target, handles::UncommittedAck{});
      report.receipts_answered.push_back(target);
    }
  }
  report.undispatched = state_.retire_undispatched(retired, dropped);
}

void HostRuntime::transfer_state_outcomes(HaltReport& report) {
  for (const auto& owed : state_.transfer_halt_outcomes()) {
    if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&owed.target)) {
      // Withheld: nothing the halted turn decided is released.
      if (books_.receipts) (void)books_.receipts->fire(*receipt, handles::UncommittedAck{});
      report.receipts_answered.push_back(*receipt);
      continue;
    }
    const auto reply = std::get<ids::ReplyTarget>(owed.target);
    if (auto expectation = registration_of(books_.replies.get(), reply)) {
      report.transferred_replies.push_back(TransferredReply{reply, expectation->op, owed.label});
    } else if (settler_) {
      // Recorded once however many replies lost theirs; the halt already set stays.
      settler_->record_violation(
          invariants::Violation{19, "check_19_outcome_custody", "a state-owned reply without its registration"});
    }
  }
}

std::optional<HostRuntime::HaltDrain> HostRuntime::drain_halt_custody() {
  if (!halt() || halt_drained_) return std::nullopt;
  books_.close_gates();
  // A producer inside a gate may still be placing an item.
  if (books_.gates->live_producers() != 0) return std::nullopt;

  HaltDrain drain;
  HaltReport& report = drain.report;
  drain.closing = take_custody();
  Custody& custody = drain.closing;

  // A turn the halt stopped before its commit still holds its item. Its
  // activation endpoint, if any, closes with the rest of the custody, once
  // the report is out.
  std::optional<actor::Envelope> in_service;
  if (auto& turn = engine_->turn(); turn && std::holds_alternative<phase::HaltPending>(turn->phase)) {
    in_service = std::move(std::get<phase::HaltPending>(turn->phase).item);
    if (auto activation = std::exchange(turn->activation, std::nullopt)) {
      const ids::AuthorizationIncarnation incarnation = activation->incarnation;
      custody.activations.emplace(incarnation, std::move(*activation));
    }
    turn.reset();
  }

  for (auto& envelope : custody.retained) list_retained(std::move(envelope), report);
  custody.retained.clear();
  if (in_service) list_retained(std::move(*in_service), report);

  for (auto& command : custody.commands) report.commands.push_back(std::move(command));
  custody.commands.clear();
  receive_all(command_rx_, [&](command::SessionCommandEnvelope item) { report.commands.push_back(std::move(item)); });

  // Admissions answered but never served. The runnable and pending ones
  // keep their activation endpoints in `closing`; the report lists copies.
  for (auto& withdrawn : admissions_.take_withdrawn()) report.admissions.push_back(std::move(withdrawn));
  for (const auto& runnable : custody.admissions) report.admissions.push_back(runnable.envelope);
  for (const auto& [session, handoff] : custody.handoffs) report.admissions.push_back(handoff.envelope);

  for (auto& refused : admissions_.take_refused()) {
    report.sealed_admissions.push_back(SealedAdmission{std::move(refused), std::nullopt});
  }
  receive_all(admission_rx_, [&](handles::AdmissionRequest request) {
    auto [admission, startup] = std::move(request).into_sealed_admission();
    report.sealed_admissions.push_back(SealedAdmission{std::move(admission), startup});
  });

  for (auto& [session, end] : ends_.take_deferred()) report.lifecycle.push_back(std::move(end));
  for (auto& item : custody.lifecycle) report.lifecycle.push_back(std::move(item));
  custody.lifecycle.clear();
  if (books_.input_facts) {
    if (auto cause = books_.input_facts->take_report()) {
      report.lifecycle.push_back(actor::LifecycleEnvelope{
          command::InputAuthorityQuarantined{state_.control.authority_epoch, *cause}, std::nullopt});
    }
  }
  for (auto& refused : intake_.take_refused_trusted()) report.lifecycle.push_back(std::move(refused.envelope));

  report.terminal_offers = std::exchange(books_.drained_terminal_offers, {});
  receive_all(policy_rx_, [&](PolicyIntent intent) { report.policy_intents.push_back(std::move(intent)); });

  for (auto& [key, completion] : custody.completions) report.completions.push_back(std::move(completion));
  custody.completions.clear();
  receive_all(completion_rx_, [&](effect::Completion item) { report.completions.push_back(std::move(item)); });

  if (auto parked = notices_.take_parked()) report.notifications.push_back(std::move(*parked));
  for (auto& [source, mailbox] : books_.mailboxes) {
    if (auto terminal = mailbox->peek_terminal()) report.owed_terminals.push_back(owed_terminal_of(source, *terminal));
    for (auto& envelope : mailbox->drain_for_halt()) report.notifications.push_back(std::move(envelope));
  }
  transfer_state_outcomes(report);
  retire_unreleased_turns(report);
  owed_at_halt_ = report.owed_terminals;
  // Kept for the diagnostics: where each answer owed at the halt was held.
  for (const auto& reply : report.transferred_replies) {
    transferred_at_halt_.push_back(journal::dump::TransferredAtHalt{
        command::CommandOutcomeTarget{reply.target}, reply.label,
        reply.op ? std::optional<std::string>(std::string(reply.op->value())) : std::nullopt, std::nullopt});
  }
  for (const auto receipt : report.receipts_answered) {
    transferred_at_halt_.push_back(journal::dump::TransferredAtHalt{
        command::CommandOutcomeTarget{receipt}, "receipt answered withheld", std::nullopt, std::nullopt});
  }

  halt_drained_ = true;
  return drain;
}

}  // namespace tavric_host_control::runtime
