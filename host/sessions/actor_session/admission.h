// Handing a new viewer session to the host-control actor and turning its
// provisional answer into an admitted session, plus the monitor that runs
// beside the session's root.
//
// Remote viewers (signed in, with a principal in the registry) go through the
// authorisation bridge; the Mac's owner signed in on the local network is
// admitted directly with every permission.
//
//   auto admitted = co_await ActorAdmission::admit_with_startup(std::move(remote));
//   if (!admitted) log(admitted.error().debug());     // "Bridge(NotLive)", "Abandoned(...)"
//   auto [activation, monitor] = std::move(*admitted).split(identity, display);
//   auto ended_by = co_await SessionMonitor::run(std::move(monitor), 10s, stop);   // 255: stopped
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/task.h"

#include "host-control/command/command.h"
#include "host-control/handles/admission.h"
#include "host-control/handles/lifecycle.h"
#include "host-control/handles/session_handle.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/sessions/actor_session/activation.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/web/authz/actor_bridge.h"

namespace tavric_host::actor_session {

namespace handles = tavric_host_control::handles;
namespace command = tavric_host_control::command;

// Why a remote admission did not admit.
struct AdmitRefusal {
  std::variant<authz::BridgeRefusal, authz::AbandonedBridge> why;
  friend bool operator==(const AdmitRefusal&, const AdmitRefusal&) = default;
  // "Bridge(NotLive)", "Abandoned(AbandonedBridge { lease_released: true })"
  std::string debug() const;
};

class SessionMonitor {
 public:
  // A session without authorisation to watch: only its revocation parts.
  static SessionMonitor revocation_only(handles::SessionRevocationHandle revocation);
  static SessionMonitor authorised(std::unique_ptr<authz::AuthzMonitor> monitor);
  // The same, naming its session through the actor's revocation handle.
  static SessionMonitor authorised(std::unique_ptr<authz::AuthzMonitor> monitor,
                                   handles::SessionRevocationHandle revocation);

  bool is_authorised() const noexcept { return authz_ != nullptr; }
  // The admitted session, as its revocation handle names it; none for a
  // monitor without one.
  std::optional<tavric_host_control::ids::SessionId> session() const;
  // The session's task lease, likewise.
  std::optional<tavric_host_control::ids::SessionTaskLease> task_lease() const;

  // 255 when the session stopped on `stop`; otherwise the monitor ended the
  // session and this is what its terminal answered.
  static platform::runtime::Task<std::uint8_t> run(SessionMonitor monitor, std::chrono::nanoseconds renewal_period,
                                                   std::shared_ptr<stream_supervisor::StopSignal> stop);

 private:
  SessionMonitor() = default;
  std::optional<handles::SessionRevocationHandle> revocation_;
  std::unique_ptr<authz::AuthzMonitor> authz_;
};

// The Mac's owner, signed in on the local network.
struct LocalOwner {
  std::string name;
  command::ConnectionId connection;
  tavric_host_control::ids::AuthorizationIncarnation incarnation;
  tavric_host_control::ids::AuthorizationRevision revision;
};

// What the root keeps from admission until its transport is attached.
struct Admitted {
  SessionMonitor monitor;
  role_adapter::RoleAdapter roles;
  std::shared_ptr<authz::PrincipalAuthority> authz;  // remote sessions only
  handles::ActivationRoute activation;
  handles::WireReplyRoute reply;

  // Admits the local owner with all four permissions ("local-owner:<name>");
  // a refusal is the actor's own.
  static platform::runtime::Task<std::expected<Admitted, handles::AdmissionRefusal>> direct_with_startup(
      LocalOwner owner, std::optional<command::SessionStartup> startup, handles::AdmissionHandle admissions,
      role_adapter::RoleAdapter roles);

  // The activation the root awaits, and the monitor it runs beside the session.
  // `identity` is the session's outgoing identity for controller hand-offs;
  // `active`: the count the session is in once activated (none: not counted).
  std::pair<RootActivation, SessionMonitor> split(std::uint64_t identity, std::shared_ptr<DisplayWake> display,
                                                  std::shared_ptr<ActiveSessions> active = nullptr) &&;
};

// A remote viewer's admission, as its handler gives it.
struct ActorAdmission {
  std::shared_ptr<authz::AuthzAdapter> authz;
  authz::RegistryKey principal;
  handles::AdmissionHandle admissions;
  command::VerifiedAdmission admission;  // its permissions come from the custody
  std::optional<command::SessionStartup> startup;
  role_adapter::RoleAdapter roles;

  static platform::runtime::Task<std::expected<Admitted, AdmitRefusal>> admit_with_startup(ActorAdmission admission);
};

}  // namespace tavric_host::actor_session
