#include "host-control/journal/dump/internal/json_support.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavric_host_control::journal::dump::internal {

void dump_text(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void dump_target(Writer& out, const OutcomeTargetKind& target) {
  if (target) {
    write_json(out, *target);
  } else {
    out.string("None");
  }
}

std::string_view dump_class(model::resources::EffectClass effect_class) {
  return effect_class == model::resources::EffectClass::Optional ? "Optional" : "Lifecycle";
}

void dump_ready(Writer& out, const std::optional<TaskReadyMark>& mark) {
  dump_maybe(out, mark, [&out](TaskReadyMark m) { out.string(dump_name(m, kReadyMarks)); });
}

void dump_slots(Writer& out, const effect::EffectSlotRequest& slots) {
  out.begin_object();
  out.key("optional").number(slots.optional);
  out.key("lifecycle").number(slots.lifecycle);
  out.end_object();
}

void dump_lane(Writer& out, const AppliedLaneSummary& lane) {
  out.begin_array().value(lane.sid).value(lane.generation).value(lane.lane_epoch).end_array();
}

void dump_pair(Writer& out, const StreamGeneration& pair) {
  out.begin_array().value(pair.first).value(pair.second).end_array();
}

}  // namespace tavric_host_control::journal::dump::internal
