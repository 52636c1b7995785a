// Debug forms of the records declared in command.h.
#include "host-control/command/command.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::command {

std::ostream& operator<<(std::ostream& out, const GrantBinding& binding) {
  if (!binding.durable) return out << "Direct";
  return out << "Durable(\"" << *binding.durable << "\")";
}

std::ostream& operator<<(std::ostream& out, const ClaimControl& /*v*/) { return debug::record(out, "ClaimControl"); }
std::ostream& operator<<(std::ostream& out, const SessionVisibilityChanged& v) {
  return debug::record(out, "SessionVisibilityChanged", debug::field("visible", v.visible));
}
std::ostream& operator<<(std::ostream& out, const StreamVisibilityChanged& v) {
  return debug::record(out, "StreamVisibilityChanged", debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("visible", v.visible));
}
std::ostream& operator<<(std::ostream& out, const CapabilityLatched& v) {
  return debug::record(out, "CapabilityLatched", debug::field("wire_multistream_latched", v.wire_multistream_latched),
                       debug::field("advertised_max_streams", v.advertised_max_streams));
}
std::ostream& operator<<(std::ostream& out, const ListCatalog& /*v*/) { return debug::record(out, "ListCatalog"); }
std::ostream& operator<<(std::ostream& out, const SetPrimarySource& v) {
  return debug::record(out, "SetPrimarySource", debug::field("source", v.source));
}
std::ostream& operator<<(std::ostream& out, const AddStream& v) {
  return debug::record(out, "AddStream", debug::field("op", v.op), debug::field("source", v.source));
}
std::ostream& operator<<(std::ostream& out, const SwapStream& v) {
  return debug::record(out, "SwapStream", debug::field("op", v.op), debug::field("sid", v.sid),
                       debug::field("source", v.source));
}
std::ostream& operator<<(std::ostream& out, const RemoveStream& v) {
  return debug::record(out, "RemoveStream", debug::field("op", v.op), debug::field("sid", v.sid));
}
std::ostream& operator<<(std::ostream& out, const SetSubscription& v) {
  return debug::record(out, "SetSubscription", debug::field("op", v.op), debug::field("raw_sids", v.raw_sids));
}
std::ostream& operator<<(std::ostream& out, const SetFocus& v) {
  return debug::record(out, "SetFocus", debug::field("op", v.op), debug::field("sid", v.sid));
}
std::ostream& operator<<(std::ostream& out, const SetPrimaryCapture& v) {
  return debug::record(out, "SetPrimaryCapture", debug::field("op", v.op), debug::field("enabled", v.enabled));
}
std::ostream& operator<<(std::ostream& out, const SessionCommandEnvelope& v) {
  return debug::record(out, "SessionCommandEnvelope", debug::field("session", v.session),
                       debug::field("received_at", v.received_at), debug::field("command", v.command),
                       debug::field("outcome", v.outcome));
}
std::ostream& operator<<(std::ostream& out, const VerifiedAdmission& v) {
  return debug::record(out, "VerifiedAdmission", debug::field("connection", v.connection),
                       debug::field("authorization_incarnation", v.authorization_incarnation),
                       debug::field("authorization_revision", v.authorization_revision),
                       debug::field("principal", v.principal), debug::field("permissions", v.permissions),
                       debug::field("grant_binding", v.grant_binding));
}
std::ostream& operator<<(std::ostream& out, const NativeCaptureStartup& v) {
  return debug::record(out, "NativeCaptureStartup", debug::field("reservation", v.reservation),
                       debug::field("initial_bps", v.initial_bps));
}
std::ostream& operator<<(std::ostream& out, const NativeSelectedSource& v) {
  return debug::record(out, "NativeSelectedSource", debug::field("startup", v.startup));
}
std::ostream& operator<<(std::ostream& out, const SelectedSource& /*v*/) {
  return debug::record(out, "SelectedSource");
}
std::ostream& operator<<(std::ostream& out, const AuthorizationTransition& v) {
  return debug::record(out, "Revoked", debug::field("reason", v.reason));
}
std::ostream& operator<<(std::ostream& out, const AdmitSession& v) {
  return debug::record(out, "AdmitSession", debug::field("session", v.session), debug::field("admission", v.admission),
                       debug::field("startup", v.startup), debug::field("slot", v.slot), debug::field("task", v.task));
}
std::ostream& operator<<(std::ostream& out, const AuthorizationChanged& v) {
  return debug::record(out, "AuthorizationChanged", debug::field("session", v.session),
                       debug::field("authorization_incarnation", v.authorization_incarnation),
                       debug::field("expected_revision", v.expected_revision),
                       debug::field("next_revision", v.next_revision), debug::field("transition", v.transition));
}
std::ostream& operator<<(std::ostream& out, const SessionEnded& v) {
  return debug::record(out, "SessionEnded", debug::field("session", v.session), debug::field("cause", v.cause));
}
std::ostream& operator<<(std::ostream& out, const HostStop& /*v*/) { return debug::record(out, "HostStop"); }
std::ostream& operator<<(std::ostream& out, const PrimaryMaintenance& /*v*/) {
  return debug::record(out, "PrimaryMaintenance");
}
std::ostream& operator<<(std::ostream& out, const SecureDesktopChanged& v) {
  return debug::record(out, "SecureDesktopChanged", debug::field("active", v.active));
}
std::ostream& operator<<(std::ostream& out, const InputAuthorityQuarantined& v) {
  return debug::record(out, "InputAuthorityQuarantined", debug::field("authority_epoch", v.authority_epoch),
                       debug::field("cause", v.cause));
}
std::ostream& operator<<(std::ostream& out, const HostShutdown& /*v*/) { return debug::record(out, "HostShutdown"); }

}  // namespace tavric_host_control::command
