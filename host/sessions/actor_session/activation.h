// Activating an admitted session once the actor commits it, and the
// activated session as the session's control authority holds it.
//
// Activation registers the session with the role adapter at the role the
// activation commit published, forwards later role projections to it, counts
// the session in the host's `ActiveSessions` and holds the display awake.
// Dropping the session undoes all of it.
//
//   auto session = co_await RootActivation::activated(std::move(activation));
//   if (!session) return;                        // the actor never activated it
//   co_await session->stream_visibility_changed(sid, generation, false);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/task.h"

#include "host-control/command/command.h"
#include "host-control/handles/admission.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/refusals.h"
#include "host-control/handles/session_handle.h"
#include "host-control/ids/ids.h"
#include "host-control/runtime/admission.h"
#include "host/sessions/actor_session/display_wake.h"
#include "host/viewer_control/role_adapter/role_adapter.h"

namespace tavric_host::authz {
class PrincipalAuthority;
}

namespace tavric_host::actor_session {

namespace ids = tavric_host_control::ids;

// The host's sessions activated and not yet dropped: the program makes one,
// hands it to its sessions and reads it for the quit prompt and the tray.
class ActiveSessions {
 public:
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  void add() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
  void remove() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class ActorSession;

// What activation adds to the actor's commit: the role adapter the session
// registers with, its authorisation (remote sessions), the outgoing identity
// for controller hand-offs and the display to hold awake (none: not held).
struct SessionParts {
  role_adapter::RoleAdapter roles;
  std::shared_ptr<authz::PrincipalAuthority> authz;
  std::uint64_t identity = 0;
  std::shared_ptr<DisplayWake> display;
  // The count the session is in while it lives; none: not counted.
  std::shared_ptr<ActiveSessions> active;
};

class RootActivation {
 public:
  RootActivation(role_adapter::RoleAdapter roles, std::shared_ptr<authz::PrincipalAuthority> authz,
                 std::uint64_t identity, tavric_host_control::handles::ActivationRoute activation,
                 std::shared_ptr<DisplayWake> display, std::shared_ptr<ActiveSessions> active = nullptr)
      : roles_(std::move(roles)),
        authz_(std::move(authz)),
        identity_(identity),
        activation_(std::move(activation)),
        display_(std::move(display)),
        active_(std::move(active)) {}

  // The activated session, or none when the actor closed the route without
  // activating it. The activation commit publishes the session's initial
  // role; a missing one is a fatal assertion (D-36).
  static platform::runtime::Task<std::optional<ActorSession>> activated(RootActivation activation);

 private:
  role_adapter::RoleAdapter roles_;
  std::shared_ptr<authz::PrincipalAuthority> authz_;
  std::uint64_t identity_;
  tavric_host_control::handles::ActivationRoute activation_;
  std::shared_ptr<DisplayWake> display_;
  std::shared_ptr<ActiveSessions> active_;
};

class ActorSession {
 public:
  ActorSession(ActorSession&&) noexcept;
  ActorSession& operator=(ActorSession&&) noexcept;
  // Stops forwarding, closes the session's role publication, leaves the
  // active count and lets go of the display.
  ~ActorSession();

  ids::SessionId session() const;
  const std::shared_ptr<tavric_host_control::handles::SessionHandle>& handle() const;
  std::optional<tavric_host_control::handles::InputApplyGuard>& input();
  tavric_host_control::runtime::LaneReceivers& lanes();
  role_adapter::RoleReceiver& role();
  bool holds_display() const;

  // Tells the actor a stream became visible or hidden for this session;
  // committed, or why not (a refused command comes back).
  platform::runtime::Task<std::expected<void, tavric_host_control::handles::SessionRefusal>> stream_visibility_changed(
      ids::StreamId sid, ids::Generation generation, bool visible) const;

  // The session the actor's activation commit `reply` activated, when the
  // caller awaited the commit itself. The commit publishes the session's
  // initial role; a missing one is a fatal assertion (D-36).
  static ActorSession from_commit(SessionParts parts, tavric_host_control::handles::ActivatedSession reply);

  struct Parts;
  explicit ActorSession(std::unique_ptr<Parts> parts);

 private:
  static platform::runtime::Task<std::expected<void, tavric_host_control::handles::SessionRefusal>> submit_visibility(
      std::shared_ptr<tavric_host_control::handles::SessionHandle> handle,
      tavric_host_control::command::StreamVisibilityChanged command);

  std::unique_ptr<Parts> parts_;
};

// Forwards the session's role projection to the role adapter until the
// runtime drops the session's lanes; then closes its publication.
platform::runtime::Task<void> forward_lane(role_adapter::SnapshotReceiver snapshots, role_adapter::RoleAdapter roles,
                                           ids::SessionId session);

}  // namespace tavric_host::actor_session
