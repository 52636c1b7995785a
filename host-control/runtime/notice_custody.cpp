#include "host-control/runtime/notice_custody.h"

#include <type_traits>
#include <variant>

namespace tavric_host_control::runtime {

bool NoticeCustody::post(RuntimeBooks& books, ids::NotificationSourceId source,
                         notification::BackendNotification event) {
  auto found = books.mailboxes.find(source);
  if (found == books.mailboxes.end()) return true;
  handles::SourceMailbox& mailbox = *found->second;
  auto sequence = mailbox.next_synthetic_sequence();
  if (!sequence) {
    displaced_.emplace_back(source, std::move(event));
    return false;
  }
  auto binding = mailbox.binding();
  if (!binding) return true;  // unbound: nobody can act on it
  auto posted = mailbox.post(
      notification::BackendNotificationEnvelope{source, *sequence, *binding, std::nullopt, std::move(event)});
  if (posted) return true;
  if (books.gates->is_closed()) {
    displaced_.emplace_back(source, std::move(posted.error().event));
  } else {
    ++dropped_;
  }
  return true;
}

NoticeCustody::Posted NoticeCustody::post_observer_losses(RuntimeBooks& books) {
  std::vector<std::pair<ids::NotificationSourceId, notification::NotificationBinding>> lost;
  for (const auto& [source, mailbox] : books.mailboxes) {
    if (auto binding = mailbox->take_observer_loss()) lost.emplace_back(source, *binding);
  }
  Posted posted{.any = !lost.empty()};
  for (const auto& [source, binding] : lost) {
    namespace n = notification;
    n::BackendNotification event = std::visit(
        [](const auto& bound) -> n::BackendNotification {
          using B = std::decay_t<decltype(bound)>;
          if constexpr (std::is_same_v<B, n::ChainBinding>) return n::NotificationSourceLost{};
          if constexpr (std::is_same_v<B, n::EgressLaneBinding>) return n::EgressObserverLost{};
          if constexpr (std::is_same_v<B, n::TransportBinding>) return n::TransportObserverLost{};
          if constexpr (std::is_same_v<B, n::SessionTaskBinding>) return n::SessionTaskExited{};
        },
        binding);
    if (!post(books, source, std::move(event))) posted.exhausted = true;
  }
  return posted;
}

void NoticeCustody::put_back_activity(handles::SourceMailbox& mailbox, bool halting) {
  if (!parked_) return;
  handles::SourceMailbox::Slot slot = std::exchange(parked_, std::nullopt);
  switch (mailbox.put_activity_back(slot)) {
    case handles::PutBack::Stored:
    case handles::PutBack::NothingToPut:
    case handles::PutBack::NewerArrived: return;  // back, or superseded by a newer one
    case handles::PutBack::Closed:
    case handles::PutBack::Disqualified:
      // The source is gone: only a halting runtime keeps it, for the drain.
      if (halting && slot) retain(std::move(*slot));
      return;
    case handles::PutBack::OtherSource:
      if (slot) retain(std::move(*slot));
      return;
  }
}

}  // namespace tavric_host_control::runtime
