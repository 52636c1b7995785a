// The field tables of the journal's records, in their declaration order:
// the member names are the JSON members the journal writes. A disposition
// or a measurement is the arm of its variant its table names.
#pragma once

#include <string_view>

#include "host-control/debug/print.h"
#include "host-control/journal/internal/field_entries.h"
#include "host-control/journal/record.h"

namespace tavric_host_control::journal {

// When a value has no write_json overload and no table, write_value ends by writing name_of's
// result as a JSON string, so each text returned here is document content as well as a label.
// Changing one changes what readers of the journal must match.
inline std::string_view name_of(RequestedSource::Kind kind) noexcept {
  switch (kind) {
    case RequestedSource::Kind::Display: return "Display";
    case RequestedSource::Kind::Window: return "Window";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    // With no default label, a compiler can still warn when a new kind has no case.
    case RequestedSource::Kind::Unrecognized: break;
  }
  return "Unrecognized";
}

constexpr auto describe(debug::Of<RequestedSource>) {
  using S = RequestedSource;
  return debug::table("RequestedSource", debug::member("kind", &S::kind), debug::member("id", &S::id));
}

constexpr auto describe(debug::Of<AppliedLaneSummary>) {
  using S = AppliedLaneSummary;
  return debug::table("AppliedLaneSummary", debug::member("sid", &S::sid), debug::member("generation", &S::generation),
                      debug::member("lane_epoch", &S::lane_epoch));
}

constexpr auto describe(debug::Of<CompletionSummary>) {
  using S = CompletionSummary;
  // write_fields on this table would emit every entry, with an empty optional as null rather than
  // left out. Naming only the members that one kind carries takes a separate form passed to
  // write_arm.
  return debug::table(
      "CompletionSummary", debug::member("kind", &S::kind), debug::member("effect", &S::effect),
      debug::member("sid", &S::sid), debug::member("session", &S::session), debug::member("task", &S::task),
      debug::member("generation", &S::generation), debug::member("from_generation", &S::from_generation),
      debug::member("lease", &S::lease), debug::member("applied", &S::applied),
      debug::member("operation", &S::operation), debug::member("subscription", &S::subscription),
      debug::member("deadline", &S::deadline), debug::member("deadline_owner", &S::deadline_owner),
      debug::member("authority_epoch", &S::authority_epoch), debug::member("route_revision", &S::route_revision),
      debug::member("source", &S::source), debug::member("provenance", &S::provenance),
      debug::member("quality_revision", &S::quality_revision), debug::member("episode", &S::episode),
      debug::member("activity", &S::activity), debug::member("stop_epoch", &S::stop_epoch),
      debug::member("secure_epoch", &S::secure_epoch), debug::member("outcome", &S::outcome));
}

constexpr auto describe(debug::Of<DispatchSummary>) {
  using S = DispatchSummary;
  return debug::table("DispatchSummary", debug::member("kind", &S::kind), debug::member("session", &S::session),
                      debug::member("task", &S::task),
                      debug::member("authorization_revision", &S::authorization_revision));
}

constexpr auto describe(debug::Of<EffectSummary>) {
  using S = EffectSummary;
  // Many names are shared with CompletionSummary's table, but the order is not: from_generation
  // follows secure_epoch here and generation there. Each table keeps to its own struct, because
  // write_members checks declaration order while compiling and writes the entries in that same
  // order.
  return debug::table(
      "EffectSummary", debug::member("effect", &S::effect), debug::member("family", &S::family),
      debug::member("dispatch", &S::dispatch), debug::member("slot", &S::slot), debug::member("sid", &S::sid),
      debug::member("session", &S::session), debug::member("deadline", &S::deadline),
      debug::member("generation", &S::generation), debug::member("lease", &S::lease),
      debug::member("operation", &S::operation), debug::member("route_revision", &S::route_revision),
      debug::member("authority_epoch", &S::authority_epoch), debug::member("subscription", &S::subscription),
      debug::member("source", &S::source), debug::member("stop_epoch", &S::stop_epoch),
      debug::member("secure_epoch", &S::secure_epoch), debug::member("from_generation", &S::from_generation),
      debug::member("task", &S::task), debug::member("deadline_owner", &S::deadline_owner),
      debug::member("due_at", &S::due_at), debug::member("quality_revision", &S::quality_revision));
}

constexpr auto describe(debug::Of<PolicyEpochs>) {
  using S = PolicyEpochs;
  return debug::table("PolicyEpochs", debug::member("stop", &S::stop), debug::member("secure", &S::secure),
                      debug::member("authority", &S::authority), debug::member("input_route", &S::input_route));
}

constexpr auto describe(debug::Of<TurnCounts>) {
  using S = TurnCounts;
  // A value is read through the pointer and labelled by the string beside it. Keep the two
  // together when moving entries, or one count appears under another's key.
  return debug::table("TurnCounts", debug::member("sessions", &S::sessions), debug::member("streams", &S::streams),
                      debug::member("optional_free", &S::optional_free),
                      debug::member("lifecycle_free", &S::lifecycle_free),
                      debug::member("result_cells_free", &S::result_cells_free),
                      debug::member("result_cells_ready", &S::result_cells_ready),
                      debug::member("session_slots_free", &S::session_slots_free),
                      debug::member("secondary_permits_free", &S::secondary_permits_free),
                      debug::member("deferred_session_commands", &S::deferred_session_commands),
                      debug::member("single_flight", &S::single_flight), debug::member("owned_tasks", &S::owned_tasks));
}

// The lists come from the table; the fatal reason and the shutdown commit
// are written together as the decision's "disposition".
constexpr auto describe(debug::Of<OutcomeSummary>) {
  using S = OutcomeSummary;
  // decision_form relies on the last two places. With five entries it finds "fatal" at index 3,
  // where 3 + 2 equals the field count, and "shutdown_requested" at 4; it then keeps the first
  // three entries and appends "disposition". A member added after these two, or a renamed "fatal"
  // (field_index then gives 5), stops that form from compiling.
  return debug::table("OutcomeSummary", debug::member("replies", &S::replies), debug::member("receipts", &S::receipts),
                      debug::member("catalog_deliveries", &S::catalog_deliveries), debug::member("fatal", &S::fatal),
                      debug::member("shutdown_requested", &S::shutdown_requested));
}

// The settlement's kind is written as its "disposition".
constexpr auto describe(debug::Of<SettlementSummary>) {
  using S = SettlementSummary;
  return debug::table("SettlementSummary", debug::member("effect", &S::effect), debug::member("disposition", &S::kind));
}

constexpr auto describe(debug::Of<DecisionRecord>) {
  using S = DecisionRecord;
  // The "disposition" here is an arm from the disposition namespace below, such as "Shutdown". It
  // is separate from the one written inside "outcome", which is made from the fatal reason and the
  // shutdown commit.
  return debug::table("DecisionRecord", debug::member("sequence", &S::sequence), debug::member("at", &S::at),
                      debug::member("disposition", &S::disposition), debug::member("command", &S::command),
                      debug::member("outcome", &S::outcome), debug::member("effects", &S::effects),
                      debug::member("settlements", &S::settlements),
                      debug::member("workspace_before", &S::workspace_before),
                      debug::member("workspace_after", &S::workspace_after), debug::member("policy", &S::policy),
                      debug::member("queue_delay", &S::queue_delay), debug::member("reduce", &S::reduce),
                      debug::member("counts", &S::counts));
}

namespace disposition {

// The tables for these alternatives sit in the types' own namespace so that argument-dependent
// lookup through debug::Of finds them. A table without entries makes write_arm emit the bare
// string "ReleaseAuthorized"; adding an entry would turn it into an object.
constexpr auto describe(debug::Of<ReleaseAuthorized>) { return debug::table("ReleaseAuthorized"); }
constexpr auto describe(debug::Of<SuppressedByCapture>) {
  // The violation becomes the arm's contents directly, without a "violation" key. This holds only
  // while it is the sole entry: with a second one, write_arm writes an object with both under
  // their names.
  return debug::table("SuppressedByCapture", internal::unwrapped("violation", &SuppressedByCapture::violation));
}
constexpr auto describe(debug::Of<SuppressedByReleasePreflight>) {
  return debug::table("SuppressedByReleasePreflight",
                      internal::unwrapped("violation", &SuppressedByReleasePreflight::violation));
}
constexpr auto describe(debug::Of<ReducerFatal>) { return debug::table("ReducerFatal"); }
constexpr auto describe(debug::Of<Shutdown>) { return debug::table("Shutdown"); }
constexpr auto describe(debug::Of<SuppressedByShutdown>) { return debug::table("SuppressedByShutdown"); }
// write_variant is chosen only if every alternative of a variant is described. One alternative
// without a table sends the whole variant to write_value's last branch, name_of.
constexpr auto describe(debug::Of<StateCheckViolation>) {
  return debug::table("StateCheckViolation", internal::unwrapped("violation", &StateCheckViolation::violation));
}

}  // namespace disposition

namespace measured {

// As an arm, a value of 250 gives {"Micros":250}. Passed to write_fields on its own, the same
// record gives {"value":250}, since unwrapping happens only in write_arm.
constexpr auto describe(debug::Of<Micros>) {
  return debug::table("Micros", internal::unwrapped("value", &Micros::value));
}
// The arms without a value are plain strings, so a measured zero, {"Micros":0}, stays distinct
// from no measurement. A reader has to accept both a string and an object in this position.
constexpr auto describe(debug::Of<NoIngressStamp>) { return debug::table("NoIngressStamp"); }
constexpr auto describe(debug::Of<ClockWentBackwards>) { return debug::table("ClockWentBackwards"); }
constexpr auto describe(debug::Of<ClockPoisoned>) { return debug::table("ClockPoisoned"); }

}  // namespace measured

}  // namespace tavric_host_control::journal
