// The control branches of a reference session that need only its wiring:
// the push writer over the control stream (its role, the authority's
// outbox, the workspace, the ladder and the desktop's watches) and the
// loop's handlers (by default the viewer's input to the session's sink). The session's composition adds what it owns
// (bulk lane, dictation, presentation receipts) to what this builds, through `ReferencePushSources::extend`.
//
//   auto running = run_reference_control(carrier, parts, in, [&](ReferenceControlStart<C>& s) {
//     return reference_branches(s, {.ladder = ladder_rx, .handlers = handlers});
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/media/carrier/media_carrier.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/reference_control/reference_control_task.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control::authority {

// What the push writer serves beside the authority's wiring.
struct ReferencePushSources {
  platform::runtime::watch::Receiver<LadderState> ladder;
  std::optional<platform::runtime::watch::Receiver<std::uint8_t>> cursor;
  std::optional<platform::runtime::watch::Receiver<SharedText>> clipboard;
  std::optional<platform::runtime::watch::Receiver<TextFocus>> text_focus;
  // Resolved when the viewer's cooperative logout completes; none: never.
  std::optional<platform::runtime::oneshot::Receiver<std::monostate>> logout;
  // None: the loop's defaults, with the viewer's input (once the loop found
  // it may act) queued on the session's admitted input sink.
  std::shared_ptr<MessageHandlers> handlers;
  // Adds what the session's composition owns (its bulk lane, its dictation)
  // to the branches built here, given the session's wiring and outbox;
  // none: nothing is added.
  std::function<void(ControlBranches&, const ReferenceWiring&, const platform::runtime::mpsc::Sender<SessionFrame>&)>
      extend;
};

// The loop's handlers of a session whose input goes to the host's input
// injector: each input message the loop lets through is queued on the
// session's sink (which admits it under the session's control authority);
// a refusal there drops it. A composition that handles more derives from it.
class SinkInputHandlers : public MessageHandlers {
 public:
  // None: a session without input, whose input goes nowhere.
  explicit SinkInputHandlers(std::shared_ptr<InputSink> sink) : sink_(std::move(sink)) {}
  Flow input(input::ClientMessage& message) override {
    if (sink_) (void)sink_->send(std::move(message));
    return Flow::handled();
  }

 private:
  std::shared_ptr<InputSink> sink_;
};

// The session's permissions as the push writer asks them.
class PushPermissionsOf final : public PushPermissions {
 public:
  explicit PushPermissionsOf(std::shared_ptr<const SessionPermissions> permissions)
      : permissions_(std::move(permissions)) {}
  bool is_control_principal() const override { return permissions_->is_control_principal(); }
  bool is_remote() const override { return permissions_->is_remote(); }
  bool console_only() const override { return permissions_->console_only(); }

 private:
  std::shared_ptr<const SessionPermissions> permissions_;
};

// The push writer's role of a registry role.
RoleValue reference_role_value(const role_adapter::RoleState& state);

// Forwards every role the registry publishes for the session to the push
// writer, until either side is gone.
platform::runtime::Task<void> forward_reference_roles(role_adapter::RoleReceiver role,
                                                      platform::runtime::watch::Sender<RoleValue> writer);

// The push writer, with the session's role forwarded beside it for as long
// as it writes.
template <carrier::LaneWriter W>
platform::runtime::Task<void> reference_push(W writer, PushInputs inputs,
                                             std::optional<role_adapter::RoleReceiver> role,
                                             std::optional<platform::runtime::watch::Sender<RoleValue>> role_tx) {
  platform::runtime::AbortOnDrop<void> roles;
  if (role && role_tx)
    roles = platform::runtime::AbortOnDrop<void>(
        platform::runtime::spawn(forward_reference_roles(std::move(*role), std::move(*role_tx))));
  auto pushing = push_over_lane(std::move(writer), std::move(inputs));
  co_await std::move(pushing);
}

template <carrier::MediaCarrier C>
ControlBranches reference_branches(ReferenceControlStart<C>& start, ReferencePushSources sources) {
  ReferenceWiring& wiring = start.wiring;
  ControlBranches branches;
  branches.permissions = wiring.permissions;
  branches.cid = wiring.connection_id;
  if (sources.handlers) {
    branches.handlers = std::move(sources.handlers);
  } else if (wiring.input) {
    branches.handlers = std::make_shared<SinkInputHandlers>(wiring.input);
  } else {
    branches.handlers = std::make_shared<MessageHandlers>();
  }
  auto push_end = std::make_shared<PushEnd>();
  branches.push_end = push_end;

  // Without a logout source the receiver closes at once, which the writer
  // takes as a logout that never comes.
  platform::runtime::oneshot::Receiver<std::monostate> logout =
      sources.logout ? std::move(*sources.logout) : platform::runtime::oneshot::channel<std::monostate>().second;
  PushInputs push{
      .outbox = std::move(*start.outbox_rx), .ladder = std::move(sources.ladder), .logout = std::move(logout)};
  start.outbox_rx.reset();
  push.cursor = std::move(sources.cursor);
  push.clipboard = std::move(sources.clipboard);
  push.text_focus = std::move(sources.text_focus);
  push.permissions = std::make_shared<PushPermissionsOf>(wiring.permissions);
  push.workspace = std::move(wiring.push);
  push.end = push_end;
  std::optional<platform::runtime::watch::Sender<RoleValue>> role_tx;
  if (wiring.role) {
    auto [tx, rx] = platform::runtime::watch::channel(reference_role_value(*wiring.role->borrow()));
    role_tx.emplace(std::move(tx));
    push.role.emplace(std::move(rx));
  }
  branches.push = reference_push(std::move(start.writer), std::move(push), wiring.role, std::move(role_tx));
  if (sources.extend) sources.extend(branches, wiring, start.outbox);
  return branches;
}

}  // namespace tavric_host::control::authority
