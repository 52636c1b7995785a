// The notifications the runtime posts itself and those it holds back: a
// notification synthesized for a source (an observer lost, a supervisor's
// report) goes to the source's mailbox under its binding; one a full
// mailbox displaced while the gates were closed is kept, one displaced
// while open is counted. An activity taken for a turn that was not served
// waits here until it goes back to its mailbox, and what the runtime could
// neither serve nor put back is retained for the exit drain.
//
//   if (!notices.post(books, source, NotificationSourceLost{})) halt(...);
//   notices.park(std::move(activity));
//   notices.put_back_activity(*mailbox, halting);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/actor/envelope.h"
#include "host-control/handles/mailbox.h"
#include "host-control/ids/ids.h"
#include "host-control/notification/notification.h"
#include "host-control/runtime/books.h"

namespace tavric_host_control::runtime {

class NoticeCustody {
 public:
  // Posts a notification from the runtime itself to its source's mailbox,
  // under the source's binding; one without a bound mailbox is dropped.
  // False when the mailbox's synthetic sequence is exhausted (the
  // notification is kept as displaced): the runtime must halt.
  bool post(RuntimeBooks& books, ids::NotificationSourceId source, notification::BackendNotification event);
  struct Posted {
    bool any = false;
    bool exhausted = false;  // a post found its sequence exhausted
  };
  // Tells each mailbox whose observer is gone, by its binding's kind.
  Posted post_observer_losses(RuntimeBooks& books);

  // Kept for the exit drain, never dropped.
  void retain(actor::Envelope item) { retained_.push_back(std::move(item)); }
  std::vector<actor::Envelope> take_retained() { return std::exchange(retained_, {}); }
  // An activity the turn did not serve, until it goes back.
  void park(notification::BackendNotificationEnvelope envelope) { parked_.emplace(std::move(envelope)); }
  std::optional<notification::BackendNotificationEnvelope> take_parked() {
    return std::exchange(parked_, std::nullopt);
  }
  // Puts the parked activity back in its mailbox; one whose source is gone
  // is retained by a halting runtime, and one of another source always.
  void put_back_activity(handles::SourceMailbox& mailbox, bool halting);

  // Notifications displaced from a full mailbox while the gates were
  // closed, and the count dropped while open.
  const std::vector<std::pair<ids::NotificationSourceId, notification::BackendNotification>>& displaced()
      const noexcept {
    return displaced_;
  }
  std::uint64_t dropped() const noexcept { return dropped_; }
  // Notifications the runtime could neither serve nor put back (a terminal
  // whose mailbox would not take it back, a withdrawn claim at a halt).
  const std::vector<actor::Envelope>& retained() const noexcept { return retained_; }

 private:
  std::vector<std::pair<ids::NotificationSourceId, notification::BackendNotification>> displaced_;
  std::uint64_t dropped_ = 0;
  std::vector<actor::Envelope> retained_;
  std::optional<notification::BackendNotificationEnvelope> parked_;
};

}  // namespace tavric_host_control::runtime
