// The control authority of a viewer session: what the control task asks to
// start the session's control, to decide each viewer message, and to end it.
// Two authorities meet this (the in-process reference authority and the
// actor authority); the control task is a template over the authority, never
// a table of functions.
//
// Calling order, all on the session's control task:
//   auto retirement = authority.retirement(liveness_ready);   // before initialize
//   auto wiring = co_await authority.initialize(std::move(inputs));
//   for each message: Flow f = authority.dispatch(message);   // not_handled: the loop acts
//   on latched capabilities: authority.capability_latched(caps);
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/task.h"

namespace tavric_host::feedback {
class SessionFeedback;
struct LinkFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::control::authority {

// A flag shared by the session's tasks (liveness ready, seen visible).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the control task gives `initialize`. `Outbox` is the sending side of
// the session's control outbox.
template <typename Outbox>
struct ControlInputs {
  Outbox outbox;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  std::shared_ptr<feedback::LinkFeedback> link_feedback;
  SharedFlag seen_visible;
  // Raised by the message loop once the viewer's control liveness is ready.
  SharedFlag liveness_ready;
};

// What `initialize` answers: the session's permissions `P` and its workspace
// pusher `W`, consumed by the control task and the push writer.
template <typename P, typename W>
struct ControlWiring {
  P permissions;
  W push;
  std::uint64_t connection_id = 0;
  // Whether the control liveness lease applies to this session.
  bool liveness_enabled = false;
};

template <typename A>
concept ControlAuthority = requires(A& a, input::ClientMessage& message, const input::ClientMessage& caps,
                                    SharedFlag flag, typename A::Inputs inputs) {
  typename A::Wiring;
  {
    a.initialize(std::move(inputs))
    } -> std::same_as<platform::runtime::Task<std::expected<typename A::Wiring, ControlError>>>;
  { a.dispatch(message) } -> std::same_as<Flow>;
  { a.retirement(flag) } -> std::same_as<std::shared_ptr<control_liveness::Retirement>>;
  // Told once the viewer's capabilities are latched; `end` refuses them.
  { a.capability_latched(caps) } -> std::same_as<Flow>;
};

}  // namespace tavric_host::control::authority
