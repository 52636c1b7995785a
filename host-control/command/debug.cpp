// Debug forms of the records declared in command.h, each from one field table
// (debug/print.h), and the kind names those tables give.
#include "host-control/command/command.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::command {

// GrantBinding has no field table. When another record holds one, value() falls through to its
// last branch and finds this operator by argument-dependent lookup, which is how VerifiedAdmission
// prints its grant_binding.
std::ostream& operator<<(std::ostream& out, const GrantBinding& binding) {
  if (!binding.durable) return out << "Direct";
  // Reached only once durable is known to be set, so the dereference depends on the early return
  // above. The quotes are added here: a held value that streams as k1 gives Durable("k1").
  return out << "Durable(\"" << *binding.durable << "\")";
}

// A table without members is accepted only for an empty record. Giving ClaimControl a field stops
// the build in member_addresses until the table names it. With no fields, record() leaves out the
// braces as well.
constexpr auto describe(debug::Of<ClaimControl>) { return debug::table("ClaimControl"); }
// Each describe stands before its operator, because print requires the table at this call and an
// auto return type can be used only after its body has been seen. value() reaches this operator
// through its final branch, so nested records and to_string give the same text.
std::ostream& operator<<(std::ostream& out, const ClaimControl& v) { return debug::print(out, v); }
// The function must stay in this namespace: Of<T> brings in the namespace of T for the lookup, and
// that is the only way print finds the table.
constexpr auto describe(debug::Of<SessionVisibilityChanged>) {
  return debug::table("SessionVisibilityChanged", debug::member("visible", &SessionVisibilityChanged::visible));
}
std::ostream& operator<<(std::ostream& out, const SessionVisibilityChanged& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<StreamVisibilityChanged>) {
  return debug::table("StreamVisibilityChanged", debug::member("sid", &StreamVisibilityChanged::sid),
                      debug::member("generation", &StreamVisibilityChanged::generation),
                      debug::member("visible", &StreamVisibilityChanged::visible));
}
std::ostream& operator<<(std::ostream& out, const StreamVisibilityChanged& v) { return debug::print(out, v); }
// Integers pass through unary plus in value(), so even a one-byte count of 5 would print as the
// digit 5 and not as a character.
constexpr auto describe(debug::Of<CapabilityLatched>) {
  return debug::table("CapabilityLatched",
                      debug::member("wire_multistream_latched", &CapabilityLatched::wire_multistream_latched),
                      debug::member("advertised_max_streams", &CapabilityLatched::advertised_max_streams));
}
std::ostream& operator<<(std::ostream& out, const CapabilityLatched& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<ListCatalog>) { return debug::table("ListCatalog"); }
std::ostream& operator<<(std::ostream& out, const ListCatalog& v) { return debug::print(out, v); }
// The source prints as a complete nested record, with its own name and braces inside those of this
// one.
constexpr auto describe(debug::Of<SetPrimarySource>) {
  return debug::table("SetPrimarySource", debug::member("source", &SetPrimarySource::source));
}
std::ostream& operator<<(std::ostream& out, const SetPrimarySource& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<AddStream>) {
  return debug::table("AddStream", debug::member("op", &AddStream::op), debug::member("source", &AddStream::source));
}
std::ostream& operator<<(std::ostream& out, const AddStream& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<SwapStream>) {
  return debug::table("SwapStream", debug::member("op", &SwapStream::op), debug::member("sid", &SwapStream::sid),
                      debug::member("source", &SwapStream::source));
}
std::ostream& operator<<(std::ostream& out, const SwapStream& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<RemoveStream>) {
  return debug::table("RemoveStream", debug::member("op", &RemoveStream::op), debug::member("sid", &RemoveStream::sid));
}
std::ostream& operator<<(std::ostream& out, const RemoveStream& v) { return debug::print(out, v); }
// A list prints in square brackets in its own iteration order, without sorting or removing
// duplicates, and an empty one prints as [].
constexpr auto describe(debug::Of<SetSubscription>) {
  return debug::table("SetSubscription", debug::member("op", &SetSubscription::op),
                      debug::member("raw_sids", &SetSubscription::raw_sids));
}
std::ostream& operator<<(std::ostream& out, const SetSubscription& v) { return debug::print(out, v); }
// The sid here is a plain identifier and not an optional one, so a value-initialised command
// prints StreamId(0) and not None.
constexpr auto describe(debug::Of<SetFocus>) {
  return debug::table("SetFocus", debug::member("op", &SetFocus::op), debug::member("sid", &SetFocus::sid));
}
std::ostream& operator<<(std::ostream& out, const SetFocus& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<SetPrimaryCapture>) {
  return debug::table("SetPrimaryCapture", debug::member("op", &SetPrimaryCapture::op),
                      debug::member("enabled", &SetPrimaryCapture::enabled));
}
std::ostream& operator<<(std::ostream& out, const SetPrimaryCapture& v) { return debug::print(out, v); }
// A variant adds nothing of its own to the text, since value() visits it and prints the
// alternative it holds. An envelope around ListCatalog therefore reads "command: ListCatalog",
// with no mention of SessionCommand.
constexpr auto describe(debug::Of<SessionCommandEnvelope>) {
  return debug::table("SessionCommandEnvelope", debug::member("session", &SessionCommandEnvelope::session),
                      debug::member("received_at", &SessionCommandEnvelope::received_at),
                      debug::member("command", &SessionCommandEnvelope::command),
                      debug::member("outcome", &SessionCommandEnvelope::outcome));
}
std::ostream& operator<<(std::ostream& out, const SessionCommandEnvelope& v) { return debug::print(out, v); }
// A new member has to be added here at the same position as in the record. The structured binding
// in member_addresses takes its count from this table, so six entries match a record of exactly
// six members.
constexpr auto describe(debug::Of<VerifiedAdmission>) {
  return debug::table("VerifiedAdmission", debug::member("connection", &VerifiedAdmission::connection),
                      debug::member("authorization_incarnation", &VerifiedAdmission::authorization_incarnation),
                      debug::member("authorization_revision", &VerifiedAdmission::authorization_revision),
                      debug::member("principal", &VerifiedAdmission::principal),
                      debug::member("permissions", &VerifiedAdmission::permissions),
                      debug::member("grant_binding", &VerifiedAdmission::grant_binding));
}
std::ostream& operator<<(std::ostream& out, const VerifiedAdmission& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<NativeCaptureStartup>) {
  return debug::table("NativeCaptureStartup", debug::member("reservation", &NativeCaptureStartup::reservation),
                      debug::member("initial_bps", &NativeCaptureStartup::initial_bps));
}
std::ostream& operator<<(std::ostream& out, const NativeCaptureStartup& v) { return debug::print(out, v); }
// The startup field prints through the operator of NativeCaptureStartup above, so a change to that
// table also changes this form and the forms that contain it.
constexpr auto describe(debug::Of<NativeSelectedSource>) {
  return debug::table("NativeSelectedSource", debug::member("startup", &NativeSelectedSource::startup));
}
std::ostream& operator<<(std::ostream& out, const NativeSelectedSource& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<SelectedSource>) { return debug::table("SelectedSource"); }
std::ostream& operator<<(std::ostream& out, const SelectedSource& v) { return debug::print(out, v); }
// The printed name is Revoked and not the type name, because print and record_name both take the
// name from the table. Text such as "transition: Revoked { reason: Expired }" in a log leads back
// to this type.
constexpr auto describe(debug::Of<AuthorizationTransition>) {
  return debug::table("Revoked", debug::member("reason", &AuthorizationTransition::reason));
}
std::ostream& operator<<(std::ostream& out, const AuthorizationTransition& v) { return debug::print(out, v); }
// The whole admission is printed inline, so this form grows with the table of VerifiedAdmission.
// An empty startup prints as None, and a set one is wrapped in Some( ).
constexpr auto describe(debug::Of<AdmitSession>) {
  return debug::table("AdmitSession", debug::member("session", &AdmitSession::session),
                      debug::member("admission", &AdmitSession::admission),
                      debug::member("startup", &AdmitSession::startup), debug::member("slot", &AdmitSession::slot),
                      debug::member("task", &AdmitSession::task));
}
std::ostream& operator<<(std::ostream& out, const AdmitSession& v) { return debug::print(out, v); }
// The two revisions print with the same identifier type, so swapping their entries would still
// type-check. The order check in print tells them apart by address, while swapping only the quoted
// names is caught by the expected text in the test.
constexpr auto describe(debug::Of<AuthorizationChanged>) {
  return debug::table("AuthorizationChanged", debug::member("session", &AuthorizationChanged::session),
                      debug::member("authorization_incarnation", &AuthorizationChanged::authorization_incarnation),
                      debug::member("expected_revision", &AuthorizationChanged::expected_revision),
                      debug::member("next_revision", &AuthorizationChanged::next_revision),
                      debug::member("transition", &AuthorizationChanged::transition));
}
std::ostream& operator<<(std::ostream& out, const AuthorizationChanged& v) { return debug::print(out, v); }
// The cause prints as a bare word, for example TransportEnded, without the name of its type.
constexpr auto describe(debug::Of<SessionEnded>) {
  return debug::table("SessionEnded", debug::member("session", &SessionEnded::session),
                      debug::member("cause", &SessionEnded::cause));
}
std::ostream& operator<<(std::ostream& out, const SessionEnded& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<HostStop>) { return debug::table("HostStop"); }
std::ostream& operator<<(std::ostream& out, const HostStop& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<PrimaryMaintenance>) { return debug::table("PrimaryMaintenance"); }
std::ostream& operator<<(std::ostream& out, const PrimaryMaintenance& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<SecureDesktopChanged>) {
  return debug::table("SecureDesktopChanged", debug::member("active", &SecureDesktopChanged::active));
}
std::ostream& operator<<(std::ostream& out, const SecureDesktopChanged& v) { return debug::print(out, v); }
// The epoch carries its identifier type as well as its field name, as in "authority_epoch:
// AuthorityEpoch(0)", so the number cannot be mistaken for another kind of counter.
constexpr auto describe(debug::Of<InputAuthorityQuarantined>) {
  return debug::table("InputAuthorityQuarantined",
                      debug::member("authority_epoch", &InputAuthorityQuarantined::authority_epoch),
                      debug::member("cause", &InputAuthorityQuarantined::cause));
}
std::ostream& operator<<(std::ostream& out, const InputAuthorityQuarantined& v) { return debug::print(out, v); }
// HostStop and HostShutdown both print as a bare name, so the name given to table() is all that
// tells them apart in a log.
constexpr auto describe(debug::Of<HostShutdown>) { return debug::table("HostShutdown"); }
std::ostream& operator<<(std::ostream& out, const HostShutdown& v) { return debug::print(out, v); }

// Kind names are the record names of the tables above.
std::string_view kind_name(const SessionCommand& command) noexcept { return debug::alternative_name(command); }
// The view points at the string literal in the table, so it stays valid after the command is gone.
// Every alternative needs a describe, or this does not compile. A variant left valueless by an
// exception makes std::visit throw, which ends the program because the function is noexcept.
std::string_view kind_name(const LifecycleCommand& command) noexcept { return debug::alternative_name(command); }

}  // namespace tavric_host_control::command
