// The session-end announcer of a session's feedback book: why the session's
// native source work was closed, and the "session_end" notice queued on the
// book's control outbox, which the server push loop writes to the viewer.
//
//   children.announcer = std::make_shared<FeedbackAnnouncer>(book);
//   // at a media ending whose source work was closed "superseded":
//   co_await announcer->announce_session_end_bounded("superseded", 250ms);
//
// The frame is {"reason":…,"t":"session_end"} (members in key order, no
// whitespace) behind its length as a 32-bit big-endian number. The control
// lane counts as open once the control task installed its outbox in the
// book; the outbox is offered the frame without waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/sessions/session_root_adapter/root_attachment.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::session_root_adapter {

// The JSON text of the session-end notice.
std::string session_end_json(std::string_view reason);

class FeedbackAnnouncer final : public SessionEndAnnouncer {
 public:
  explicit FeedbackAnnouncer(std::shared_ptr<feedback::SessionFeedback> book) : book_(std::move(book)) {}

  // The close reason of the source work of the native send statistics bound
  // in the book; none without them, or while the work is open.
  std::optional<std::string> close_reason() override;
  // Waits (5 ms looks) at most `bound` for the control lane; once the frame
  // is queued, lets the push loop take it for 20 ms before the carrier
  // closes. The outbox tells no queue depth, so there is no wait for it to
  // empty beyond that.
  rt::Task<Announced> announce_session_end_bounded(std::string reason, rt::Duration bound) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> book_;
};

}  // namespace tavric_host::session_root_adapter
