/*
 * Writes an outcome target through the journal's own write_json, or as a fixed string when it is
 * absent, and a slot request from a form that names its two members.
 */
#include "host-control/journal/dump/internal/json_support.h"

#include "host-control/debug/print.h"
#include "host-control/journal/internal/json_fields.h"

namespace tavric_host_control::journal::dump::internal {

void dump_target(Writer& out, const OutcomeTargetKind& target) {
  if (target) {
    // The qualified name picks the journal namespace's overloads rather than the dump's.
    journal::write_json(out, *target);
  } else {
    out.string("None");
  }
}

namespace {

constexpr auto kSlots =
    debug::table("EffectSlotRequest", debug::member("optional", &effect::EffectSlotRequest::optional),
                 debug::member("lifecycle", &effect::EffectSlotRequest::lifecycle));

}  // namespace

void dump_slots(Writer& out, const effect::EffectSlotRequest& slots) {
  journal::internal::write_form(out, kSlots, slots);
}

}  // namespace tavric_host_control::journal::dump::internal
