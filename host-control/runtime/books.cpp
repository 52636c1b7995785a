#include "host-control/runtime/books.h"

namespace tavric_host_control::runtime {

void RuntimeBooks::close_gates() {
  gates->close();
  if (input_facts) (void)input_facts->close_recovered();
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
  for (auto& [source, mailbox] : mailboxes) mailbox->close();
  for (auto& [session, books] : sessions) {
    if (!books.terminal) continue;
    for (const auto& cause : books.terminal->close_and_drain()) {
      drained_terminal_offers.push_back({session, cause});
    }
  }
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
}

}  // namespace tavric_host_control::runtime
