// The dump's JSON form: activation positions, the releasing turn and the unexpected-exit seal.
#include "host-control/journal/dump/internal/json_sections.h"

#include <array>
#include <string>
#include <string_view>

namespace tavric_host_control::journal::dump::internal {

void dump_activation(Writer& out, const ActivationPositionSummary& a) {
  static constexpr std::array<std::string_view, 7> kActivationPositions = {
      "Pending", "Runnable", "Servicing", "Staged", "Fatal", "PendingActivation", "Undelivered"};
  out.begin_object();
  out.key("position");
  if (a.position.kind == ActivationPosition::Kind::Servicing) {
    out.begin_object().key("Servicing").string(name_of(a.position.phase)).end_object();
  } else {
    out.string(dump_name(a.position.kind, kActivationPositions));
  }
  out.key("reserved");
  dump_reserved(out, a.reserved);
  out.key("endpoint_open").boolean(a.endpoint_open);
  out.key("envelope_retained").boolean(a.envelope_retained);
  out.end_object();
}

void dump_releasing(Writer& out, const ReleasingTurnProjection& r) {
  static constexpr std::array<std::string_view, 4> kReleasePhases = {"Held", "Dispatching", "OutputsReleased",
                                                                     "RetirementPending"};
  static constexpr std::array<std::string_view, 4> kPreparations = {"Exhausted", "NotRequired", "SecureResume",
                                                                    "Chain"};
  out.begin_object();
  out.key("phase").string(dump_name(r.phase, kReleasePhases));
  out.key("pending");
  dump_list(out, r.pending, [&out](const PendingDispatchSummary& p) {
    out.begin_object();
    out.key("effect").value(p.effect);
    out.key("custody_started_at").number(p.custody_started_at);
    out.key("preparation");
    dump_maybe(out, p.preparation, [&out](PreparationClassTag tag) { out.string(dump_name(tag, kPreparations)); });
    out.key("lane_sinks").number(p.lane_sinks);
    out.end_object();
  });
  out.key("retirement_replies").number(r.retirement_replies);
  out.key("retirement_receipts").number(r.retirement_receipts);
  out.key("retirement_deadlines").number(r.retirement_deadlines);
  out.key("retirement_effects").number(r.retirement_effects);
  out.end_object();
}

void dump_unexpected(Writer& out, const UnexpectedSealProjection& u) {
  out.begin_object();
  out.key("raw_admissions").number(u.raw_admissions);
  out.key("session_commands").number(u.session_commands);
  out.key("policy").number(u.policy);
  out.key("observe_dropped").number(u.observe_dropped);
  out.key("sealed_activations").number(u.sealed_activations);
  out.key("signalled_input_recovery_commits").number(u.signalled_input_recovery_commits);
  out.key("signalled_effects").number(u.signalled_effects);
  out.key("signalled_chain_workers").number(u.signalled_chain_workers);
  out.key("signalled_deadlines").number(u.signalled_deadlines);
  out.key("signalled_session_tasks").number(u.signalled_session_tasks);
  out.key("poisoned_doors");
  dump_list(out, u.poisoned_doors, [&out](const std::string& door) { out.string(door); });
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
