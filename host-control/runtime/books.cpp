#include "host-control/runtime/books.h"

#include <algorithm>

namespace tavric_host_control::runtime {

void RuntimeBooks::close_gates() {
  gates->close();
  if (input_facts) (void)input_facts->close_recovered();
  if (close_recovery_owners) close_recovery_owners();
  for (auto& [session, books] : sessions) {
    if (books.quota) books.quota->close();
  }
  for (auto& [session, books] : sessions) {
    if (books.fence) books.fence->set_closed();
  }
  // No route and no admitted session; the revision stays as observed.
  handles::InputFenceState closed = input_fence->observe();
  closed.controller.reset();
  closed.aimable.clear();
  input_fence->advance(std::move(closed));
  for (auto& [session, books] : sessions) {
    if (books.egress) books.egress->advance({}, {});
  }
  if (receipts) receipts->close();
  if (replies) replies->close();
  if (close_ingress_receivers) close_ingress_receivers();
  for (auto& [source, mailbox] : mailboxes) mailbox->close();
  for (auto& [session, books] : sessions) {
    if (!books.terminal) continue;
    for (const auto& cause : books.terminal->close_and_drain()) {
      drained_terminal_offers.push_back({session, cause});
    }
  }
}

void RuntimeBooks::accept(const std::optional<command::CommandOutcomeTarget>& outcome) {
  if (!outcome) return;
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&*outcome)) {
    replies->note_accepted(*reply);
  } else {
    receipts->note_accepted(std::get<ids::ReceiptTarget>(*outcome));
  }
}

void RuntimeBooks::close_mailbox(ids::NotificationSourceId source) {
  if (auto mailbox = mailboxes.find(source); mailbox != mailboxes.end()) {
    mailbox->second->close();
    mailboxes.erase(mailbox);
  }
}

void DeadlineBooks::ended_by(const effect::Completion& completion) {
  namespace done = effect::completion;
  if (const auto* elapsed = std::get_if<done::DeadlineElapsed>(&completion)) {
    ended(elapsed->deadline, true);
  } else if (const auto* cancelled = std::get_if<done::DeadlineCancelled>(&completion)) {
    ended(cancelled->deadline, false);
  } else if (const auto* failed = std::get_if<done::EffectFailed>(&completion)) {
    if (const auto* timer = std::get_if<effect::binding::Deadline>(&failed->binding)) ended(timer->deadline, true);
  }
}

void LaneBooks::forget(ids::SessionId session) {
  applied.erase(session);
  std::erase_if(in_flight, [session](const auto& entry) { return entry.second.session == session; });
}

void RuntimeBooks::retire_session_books(ids::SessionTaskLease task,
                                        std::optional<ids::NotificationSourceId> transport) {
  if (transport) {
    if (auto found = mailboxes.find(*transport); found != mailboxes.end()) {
      found->second->close();
      mailboxes.erase(found);
    }
  }
  const auto key = task_sessions.find(task);
  if (key == task_sessions.end()) return;
  const ids::SessionId session = key->second;
  task_sessions.erase(key);
  // Dropping the handles here is the retirement; their other holders see
  // them closed or let them go in turn.
  sessions.erase(session);
  lanes.forget(session);
  if (forget_session) forget_session(session);
}

void RuntimeBooks::close_unexpected(std::vector<std::string>& defects) {
  const auto note = [&defects](bool poisoned, const char* name) {
    if (poisoned) defects.emplace_back(name);
  };
  gates->close();
  if (input_facts) note(input_facts->close_recovered(), "input authority fact");
  if (close_recovery_owners) close_recovery_owners();
  for (auto& [session, books] : sessions) {
    if (books.quota) books.quota->close();
  }
  for (auto& [session, books] : sessions) {
    if (books.fence) books.fence->set_closed();
  }
  auto [observed, observe_poisoned] = input_fence->observe_recovered();
  note(observe_poisoned, "input apply fence");
  observed.controller.reset();
  observed.aimable.clear();
  note(input_fence->advance_recovered(std::move(observed)), "input apply fence");
  for (auto& [session, books] : sessions) {
    if (books.egress) note(books.egress->advance_recovered({}, {}), "egress apply fence");
  }
  if (receipts) note(receipts->flag_closed_recovered(), "receipt book");
  if (replies) note(replies->flag_closed_recovered(), "reply book");
  if (close_ingress_receivers) close_ingress_receivers();
  for (auto& [source, mailbox] : mailboxes) note(mailbox->close_recovered(), "source mailbox");
  for (auto& [session, books] : sessions) {
    if (!books.terminal) continue;
    auto [causes, poisoned] = books.terminal->close_and_drain_recovered();
    note(poisoned, "per-root terminal cell");
    for (const auto& cause : causes) drained_terminal_offers.push_back({session, cause});
  }
}

void RuntimeBooks::seal_unexpected(std::vector<std::string>& defects) {
  if (replies && replies->seal_unexpected()) defects.emplace_back("reply book");
  if (receipts && receipts->seal_unexpected()) defects.emplace_back("receipt book");
  std::sort(defects.begin(), defects.end());
  defects.erase(std::unique(defects.begin(), defects.end()), defects.end());
}

void DeadlineBooks::scheduled(ids::DeadlineId deadline, effect::DeadlineOwner owner, ids::EffectId effect) {
  timers.insert_or_assign(deadline, Timer{owner, effect, false});
}

void DeadlineBooks::cancelling(ids::DeadlineId deadline) {
  if (auto timer = timers.find(deadline); timer != timers.end()) timer->second.releasing = true;
}

void DeadlineBooks::ended(ids::DeadlineId deadline, bool fired) {
  timers.erase(deadline);
  if (fired) elapsed.insert(deadline);
}

void DeadlineBooks::settled(ids::EffectId effect) {
  std::erase_if(timers, [effect](const auto& entry) { return entry.second.effect == effect; });
}

}  // namespace tavric_host_control::runtime
