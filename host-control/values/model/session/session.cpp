#include "host-control/values/model/session/session.h"

namespace tavric_host_control::model::session {

std::string_view name_of(SessionRootEndReason reason) noexcept {
  switch (reason) {
    case SessionRootEndReason::ControlEnded: return "ControlEnded";
    case SessionRootEndReason::MediaEnded: return "MediaEnded";
    case SessionRootEndReason::SupervisorLost: return "SupervisorLost";
  }
  return "?";
}

std::string_view name_of(AuthorizationEndReason reason) noexcept {
  switch (reason) {
    case AuthorizationEndReason::Expired: return "Expired";
    case AuthorizationEndReason::GrantRevoked: return "GrantRevoked";
    case AuthorizationEndReason::GrantReissued: return "GrantReissued";
    case AuthorizationEndReason::PermissionChanged: return "PermissionChanged";
    case AuthorizationEndReason::Quarantined: return "Quarantined";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const PermissionSet& p) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return out << "PermissionSet { may_receive_media: " << flag(p.may_receive_media) << ", may_act: " << flag(p.may_act)
             << ", may_enumerate_catalog: " << flag(p.may_enumerate_catalog)
             << ", may_claim_control: " << flag(p.may_claim_control) << " }";
}

std::string to_json(AuthorizationEndReason reason) { return "\"" + std::string(name_of(reason)) + "\""; }

std::string_view name_of(SessionEndCause::Kind kind) noexcept {
  switch (kind) {
    case SessionEndCause::Kind::TransportEnded: return "TransportEnded";
    case SessionEndCause::Kind::SessionRoot: return "SessionRoot";
    case SessionEndCause::Kind::Logout: return "Logout";
    case SessionEndCause::Kind::Authorization: return "Authorization";
    case SessionEndCause::Kind::HostShutdown: return "HostShutdown";
    case SessionEndCause::Kind::Abusive: return "Abusive";
  }
  return "?";
}

namespace {
std::string_view reason_name(const SessionEndCause& cause) {
  if (cause.kind() == SessionEndCause::Kind::SessionRoot) return name_of(cause.root_reason());
  return name_of(cause.authorization_reason());
}
bool has_reason(const SessionEndCause& cause) {
  return cause.kind() == SessionEndCause::Kind::SessionRoot || cause.kind() == SessionEndCause::Kind::Authorization;
}
}  // namespace

std::string SessionEndCause::to_json() const {
  std::string name(name_of(kind_));
  if (!has_reason(*this)) return "\"" + name + "\"";
  return "{\"" + name + "\":\"" + std::string(reason_name(*this)) + "\"}";
}

std::string SessionEndCause::diagnostic() const {
  std::string name(name_of(kind_));
  if (!has_reason(*this)) return name;
  return name + "(" + std::string(reason_name(*this)) + ")";
}

double TokenBucket::level_at(std::uint64_t now) const noexcept {
  const std::uint64_t elapsed = now > refilled_at ? now - refilled_at : 0;
  const double level = tokens + rate * (static_cast<double>(elapsed) / 1'000'000.0);
  return level < burst ? level : burst;
}

bool TokenBucket::draw(std::uint64_t now) noexcept {
  tokens = level_at(now);
  refilled_at = now;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

}  // namespace tavric_host_control::model::session
