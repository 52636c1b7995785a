// Which viewer messages a reference session's control authority decides
// itself, and how: "claim" and "vis" become registry intents at once,
// "stream_vis" is taken and ignored, the stream requests ("stream_add",
// "stream_remove", "stream_swap", "stream_focus", "primary_capture",
// "stream_sub") are
// awaited by the loop before it reads on; "wd" starts the session's one
// web-data read ("GET" only); every other message goes back to the loop.
//
//   ReferenceDispatch decide(std::move(roles), std::move(streams));
//   Flow f = decide.dispatch(message);   // handled, not_handled, or wait
//
// The loop awaits a `wait` before the next frame, so the dispatcher outlives
// the tasks it hands out.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control/reference_roles/reference_roles.h"
#include "host/viewer_control/control/stream_requests/reference_streams.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control::authority {

// The session's web-data reads: the catalogue query, the outbox the reply
// goes to, and whether the viewer may read the catalogue (a remote viewer
// only with the right to control).
struct ReferenceWebData {
  std::shared_ptr<WebDataSource> source;                                // none: every read answers 500
  std::optional<platform::runtime::mpsc::Sender<SessionFrame>> outbox;  // none: "wd" is dropped
  std::function<bool()> may_read = [] { return true; };
};

class ReferenceDispatch {
 public:
  ReferenceDispatch(ReferenceRoles roles, std::unique_ptr<ReferenceStreams> streams, ReferenceWebData webdata = {})
      : roles_(std::move(roles)), streams_(std::move(streams)), webdata_(std::move(webdata)) {}

  Flow dispatch(input::ClientMessage& message);

 private:
  platform::runtime::Task<ControlResult> finish(platform::runtime::Task<void> request);
  platform::runtime::Task<ControlResult> subscribe(input::ClientMessage::StreamSub request);
  Flow webdata(input::ClientMessage::WebData& request);
  platform::runtime::Task<ControlResult> queue(SessionFrame item);

  ReferenceRoles roles_;
  std::unique_ptr<ReferenceStreams> streams_;
  ReferenceWebData webdata_;
  std::optional<platform::runtime::JoinHandle<void>> webdata_task_;
};

}  // namespace tavric_host::control::authority
