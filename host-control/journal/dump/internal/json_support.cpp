#include "host-control/journal/dump/internal/json_support.h"

namespace tavric_host_control::journal::dump::internal {

void dump_target(Writer& out, const OutcomeTargetKind& target) {
  if (target) {
    journal::write_json(out, *target);
  } else {
    out.string("None");
  }
}

void dump_slots(Writer& out, const effect::EffectSlotRequest& slots) {
  out.begin_object();
  out.key("optional").number(slots.optional);
  out.key("lifecycle").number(slots.lifecycle);
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
