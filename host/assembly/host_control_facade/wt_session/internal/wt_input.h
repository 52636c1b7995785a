// One viewer session's way to the input owner: its control task submits
// pointer and keyboard batches under the session's input guard, and its
// permissions ask whether the installed route still admits the session.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host-control/handles/fences.h"
#include "host/desktop/actor_input/owner.h"
#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control_authority/actor_permissions.h"

namespace tavric_host::host_control_facade {

class SessionInput final : public control::authority::ActorInputOwner, public control::authority::ActorInputHandle {
 public:
  // `forwarded` runs each time the owner accepts one of the viewer's input
  // batches (the session's activity); none: nothing runs.
  SessionInput(actor_input::InputHandle input,
               std::shared_ptr<const tavric_host_control::handles::InputApplyGuard> guard,
               std::function<void()> forwarded = {})
      : input_(std::move(input)), guard_(std::move(guard)), forwarded_(std::move(forwarded)) {}

  // A click raises its target and brings it on screen first.
  platform::runtime::Task<bool> submit_wait_received(std::vector<input::ClientMessage> batch,
                                                     platform::runtime::Instant received_at, std::uint32_t target_sid,
                                                     bool click) override;
  platform::runtime::Task<bool> submit_wait(std::vector<input::ClientMessage> batch,
                                            platform::runtime::oneshot::Sender<control::authority::ResizeOutcome> reply,
                                            std::uint32_t target_sid, bool click) override;
  bool admits_current() const override { return input_.admits_current(*guard_); }
  bool admits_text() const override { return input_.admits_text(*guard_); }

 private:
  actor_input::InputHandle input_;
  std::shared_ptr<const tavric_host_control::handles::InputApplyGuard> guard_;
  std::function<void()> forwarded_;
};

// How a window resize the owner answered reaches the viewer.
control::authority::ResizeOutcome resize_outcome(const actor_input::ApplyOutcome& outcome);

}  // namespace tavric_host::host_control_facade
