#include "host/sessions/actor_session/activation.h"

#include <any>
#include <atomic>
#include <utility>

#include "platform/runtime/panic.h"

namespace tavric_host::actor_session {

namespace rt = platform::runtime;
namespace hh = tavric_host_control::handles;
namespace ht = tavric_host_control::runtime;

namespace {

// One session in the active count (if it has one) for as long as it lives.
class ActiveCount {
 public:
  explicit ActiveCount(std::shared_ptr<ActiveSessions> count) : count_(std::move(count)) {
    if (count_) count_->add();
  }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;
  ~ActiveCount() {
    if (count_) count_->remove();
  }

 private:
  std::shared_ptr<ActiveSessions> count_;
};

}  // namespace

struct ActorSession::Parts {
  hh::ActivatedSession activated;
  ht::LaneReceivers lanes;
  role_adapter::RoleReceiver role;
  std::shared_ptr<authz::PrincipalAuthority> authz;
  std::shared_ptr<DisplayAssertion> display;
  std::optional<rt::JoinHandle<void>> forwarding;
  role_adapter::RoleAdapter roles;
  ids::SessionId session;
  ActiveCount active;
};

ActorSession::ActorSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ActorSession::ActorSession(ActorSession&&) noexcept = default;

ActorSession& ActorSession::operator=(ActorSession&& other) noexcept {
  if (this != &other) {
    ActorSession gone(std::move(*this));
    parts_ = std::move(other.parts_);
  }
  return *this;
}

ActorSession::~ActorSession() {
  if (!parts_) return;
  if (parts_->forwarding) parts_->forwarding->abort();
  parts_->roles.close_publication(parts_->session);
}

ids::SessionId ActorSession::session() const { return parts_->session; }
const std::shared_ptr<hh::SessionHandle>& ActorSession::handle() const { return parts_->activated.handle; }
std::optional<hh::InputApplyGuard>& ActorSession::input() { return parts_->activated.input; }
ht::LaneReceivers& ActorSession::lanes() { return parts_->lanes; }
role_adapter::RoleReceiver& ActorSession::role() { return parts_->role; }
bool ActorSession::holds_display() const { return parts_->display != nullptr; }

rt::Task<std::expected<void, hh::SessionRefusal>> ActorSession::stream_visibility_changed(ids::StreamId sid,
                                                                                          ids::Generation generation,
                                                                                          bool visible) const {
  // The task keeps the handle alive, not this session object.
  return submit_visibility(parts_->activated.handle,
                           tavric_host_control::command::StreamVisibilityChanged{sid, generation, visible});
}

rt::Task<std::expected<void, hh::SessionRefusal>> ActorSession::submit_visibility(
    std::shared_ptr<hh::SessionHandle> handle, tavric_host_control::command::StreamVisibilityChanged command) {
  auto submitting = handle->submit_intent(command);
  co_return co_await std::move(submitting);
}

rt::Task<void> forward_lane(role_adapter::SnapshotReceiver snapshots, role_adapter::RoleAdapter roles,
                            ids::SessionId session) {
  for (;;) {
    const auto changed = co_await snapshots.changed();
    if (!changed) {
      roles.close_publication(session);
      co_return;
    }
    std::optional<role_adapter::RoleSnapshot> snapshot = *snapshots.borrow_and_update();
    if (snapshot) roles.lane(*snapshot);
  }
}

ActorSession ActorSession::from_commit(SessionParts parts, hh::ActivatedSession reply) {
  const auto* lanes = std::any_cast<ht::LaneReceivers>(&reply.lanes);
  if (lanes == nullptr) rt::panic("the activation commit publishes the session's initial role (D-36)");
  ht::LaneReceivers kept = *lanes;
  std::optional<role_adapter::RoleSnapshot> initial;
  {
    auto seen = kept.role.borrow_and_update();
    initial = *seen;
  }
  if (!initial) rt::panic("the activation commit publishes the session's initial role (D-36)");
  // Clones made now sit at the version just read: a change published after
  // that read is still seen by the forwarding.
  role_adapter::SnapshotReceiver forwarded = kept.role;
  const ids::SessionId session = reply.handle ? reply.handle->session() : initial->session;

  auto made = std::unique_ptr<ActorSession::Parts>(new ActorSession::Parts{
      std::move(reply), kept, parts.roles.register_session(session, parts.identity, *initial, kept.role),
      std::move(parts.authz), nullptr, std::nullopt, parts.roles, session, ActiveCount(std::move(parts.active))});
  made->forwarding = rt::spawn(forward_lane(std::move(forwarded), parts.roles, session));
  made->display = parts.display ? parts.display->acquire() : nullptr;
  return ActorSession(std::move(made));
}

rt::Task<std::optional<ActorSession>> RootActivation::activated(RootActivation activation) {
  auto reply = co_await std::move(activation.activation_).activated();
  if (!reply) co_return std::nullopt;  // the role adapter clone and authorisation go with `activation`
  co_return ActorSession::from_commit(
      SessionParts{std::move(activation.roles_), std::move(activation.authz_), activation.identity_,
                   std::move(activation.display_), std::move(activation.active_)},
      std::move(*reply));
}

}  // namespace tavric_host::actor_session
