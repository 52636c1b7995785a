/*
 * Admits a session on two paths. The remote path takes custody of the principal, submits the
 * admission with the custody's permissions and presentation, then releases the bridge for the
 * monitor, revocation, activation and reply. The direct path sets the permissions itself and
 * unpacks the provisional answer. On either path Admitted::split then parts the result into the
 * activation its root awaits and the monitor that runs beside it.
 */
#include "host/sessions/actor_session/admission.h"

#include <any>
#include <tuple>
#include <utility>

namespace tavric_host::actor_session {

namespace rt = platform::runtime;

std::string AdmitRefusal::debug() const {
  if (const auto* bridge = std::get_if<authz::BridgeRefusal>(&why)) {
    return "Bridge(" + std::string(authz::name_of(*bridge)) + ")";
  }
  // The variant has two alternatives, so whatever is not a BridgeRefusal is read as an
  // AbandonedBridge.
  return "Abandoned(" + std::get<authz::AbandonedBridge>(why).debug() + ")";
}

// Leaves authz_ null, which sends run() down the branch that just waits for the stop signal.
SessionMonitor SessionMonitor::revocation_only(handles::SessionRevocationHandle revocation) {
  SessionMonitor monitor;
  monitor.revocation_.emplace(std::move(revocation));
  return monitor;
}

std::optional<tavric_host_control::ids::SessionId> SessionMonitor::session() const {
  // A monitor from the one-argument authorised() has no handle, and a handle may have no fence;
  // both answer nullopt.
  if (!revocation_ || !revocation_->fence()) return std::nullopt;
  return revocation_->fence()->session();
}

std::optional<tavric_host_control::ids::SessionTaskLease> SessionMonitor::task_lease() const {
  if (!revocation_ || !revocation_->fence()) return std::nullopt;
  return revocation_->fence()->task();
}

SessionMonitor SessionMonitor::authorised(std::unique_ptr<authz::AuthzMonitor> authz) {
  SessionMonitor monitor;
  monitor.authz_ = std::move(authz);
  return monitor;
}

SessionMonitor SessionMonitor::authorised(std::unique_ptr<authz::AuthzMonitor> authz,
                                          handles::SessionRevocationHandle revocation) {
  SessionMonitor monitor = authorised(std::move(authz));
  monitor.revocation_.emplace(std::move(revocation));
  return monitor;
}

rt::Task<std::expected<Admitted, handles::AdmissionRefusal>> Admitted::direct_with_startup(
    LocalOwner owner, std::optional<command::SessionStartup> startup, handles::AdmissionHandle admissions,
    role_adapter::RoleAdapter roles) {
  // The owner signed in on this network with the Mac's account: every permission.
  command::VerifiedAdmission verified{owner.connection,         owner.incarnation,
                                      owner.revision,           command::PrincipalKey("local-owner:" + owner.name),
                                      {true, true, true, true}, command::GrantBinding::direct()};
  std::any presentation;
  // The call stays out of the co_await (scripts/check_coawait.py says why).
  auto admitting = admissions.admit_with_presentation(std::move(verified), startup, std::move(presentation));
  auto provisional = co_await std::move(admitting);
  if (!provisional) co_return std::unexpected(std::move(provisional.error()));
  auto [revocation, reply, activation] = std::move(*provisional).release();
  co_return Admitted{SessionMonitor::revocation_only(std::move(revocation)), std::move(roles), nullptr,
                     std::move(activation), std::move(reply)};
}

std::pair<RootActivation, SessionMonitor> Admitted::split(std::uint64_t identity, std::shared_ptr<DisplayWake> display,
                                                          std::shared_ptr<ActiveSessions> active) && {
  // Moves out all but the reply route, which stays behind in the Admitted object for its holder.
  return {RootActivation(std::move(roles), std::move(authz), identity, std::move(activation), std::move(display),
                         std::move(active)),
          std::move(monitor)};
}

rt::Task<std::expected<Admitted, AdmitRefusal>> ActorAdmission::admit_with_startup(ActorAdmission admission) {
  // Custody comes first: a principal that cannot be held is refused before the actor is asked at
  // all.
  auto custody = admission.authz->take_custody(admission.principal);
  if (!custody) co_return std::unexpected(AdmitRefusal{custody.error()});

  command::VerifiedAdmission verified = std::move(admission.admission);
  // Whatever permissions the handler filled in are overwritten here.
  verified.permissions = custody->permissions;
  auto admitting =
      admission.admissions.admit_with_presentation(std::move(verified), admission.startup, custody->presentation);
  auto provisional = co_await std::move(admitting);
  if (!provisional) {
    // Tells an admission that never reached the actor from one it turned down; the actor's other
    // refusals all become RefusedAtRuntime, so their detail ends here.
    const bool undelivered = std::holds_alternative<handles::NotDelivered>(provisional.error());
    (void)admission.authz->release_custody(std::move(*custody));
    co_return std::unexpected(
        AdmitRefusal{undelivered ? authz::BridgeRefusal::NotDelivered : authz::BridgeRefusal::RefusedAtRuntime});
  }

  // Copied out before the next statement moves the custody away.
  std::shared_ptr<authz::PrincipalAuthority> state = custody->state;
  auto bridged = admission.authz->release_bridge(std::move(*custody), std::move(*provisional));
  if (!bridged) co_return std::unexpected(AdmitRefusal{bridged.error()});
  // The revocation handle names the admitted session for its root.
  co_return Admitted{SessionMonitor::authorised(std::move(bridged->monitor), std::move(bridged->revocation)),
                     std::move(admission.roles), std::move(state), std::move(bridged->activation),
                     std::move(bridged->reply)};
}

}  // namespace tavric_host::actor_session
