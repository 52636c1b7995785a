// Which viewer messages a reference session's control authority decides
// itself, and how: "claim" and "vis" become registry intents at once,
// "stream_vis" is taken and ignored, the stream requests ("stream_add",
// "stream_remove", "stream_swap", "stream_focus", "primary_capture",
// "stream_sub") are
// awaited by the loop before it reads on; every other message goes back to
// the loop.
//
//   ReferenceDispatch decide(std::move(roles), std::move(streams));
//   Flow f = decide.dispatch(message);   // handled, not_handled, or wait
//
// The loop awaits a `wait` before the next frame, so the dispatcher outlives
// the tasks it hands out.
#pragma once

#include <memory>

#include "host/viewer_control/control/reference_roles/reference_roles.h"
#include "host/viewer_control/control/stream_requests/reference_streams.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control::authority {

class ReferenceDispatch {
 public:
  ReferenceDispatch(ReferenceRoles roles, std::unique_ptr<ReferenceStreams> streams)
      : roles_(std::move(roles)), streams_(std::move(streams)) {}

  Flow dispatch(input::ClientMessage& message);

 private:
  platform::runtime::Task<ControlResult> finish(platform::runtime::Task<void> request);
  platform::runtime::Task<ControlResult> subscribe(input::ClientMessage::StreamSub request);

  ReferenceRoles roles_;
  std::unique_ptr<ReferenceStreams> streams_;
};

}  // namespace tavric_host::control::authority
