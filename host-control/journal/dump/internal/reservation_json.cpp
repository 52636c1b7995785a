// The dump's JSON form: reservations, deadlines and fences.
#include "host-control/journal/dump/internal/json_sections.h"

#include <array>
#include <string_view>

namespace tavric_host_control::journal::dump::internal {

void dump_reservations(Writer& out, const ReservationProjection& r) {
  static constexpr std::array<std::string_view, 4> kTasks = {"Inert", "Active", "Stopping", "Joined"};
  out.begin_object();
  out.key("optional_by_effect");
  dump_list(out, r.optional_by_effect, [&out](ids::EffectId e) { out.value(e); });
  out.key("lifecycle_by_effect");
  dump_list(out, r.lifecycle_by_effect, [&out](ids::EffectId e) { out.value(e); });
  out.key("secondary_by_row");
  dump_list(out, r.secondary_by_row, [&out](ids::StreamId sid) { out.value(sid); });
  out.key("session_slots_by_task");
  dump_list(out, r.session_slots_by_task, [&out](const SessionSlotHolder& h) {
    out.begin_object();
    out.key("task").value(h.task);
    out.key("session").value(h.session);
    out.key("state").string(dump_name(h.state, kTasks));
    out.key("root_ready");
    dump_ready(out, h.root_ready);
    out.key("monitor_ready");
    dump_ready(out, h.monitor_ready);
    out.end_object();
  });
  out.end_object();
}

void dump_deadline(Writer& out, const DeadlineProjection& d) {
  static constexpr std::array<std::string_view, 5> kOwners = {"remove bound", "host stop", "control transfer",
                                                              "subscription", "retarget confirm"};
  out.begin_object();
  out.key("deadline").value(d.deadline);
  out.key("owner").string(kOwners[d.owner_identity.index()]);
  out.key("owner_identity").raw(effect::to_json(d.owner_identity));
  out.key("effect").value(d.effect);
  out.key("stored_in_state").boolean(d.stored_in_state);
  out.key("cancelling").boolean(d.cancelling);
  out.key("ready");
  dump_ready(out, d.ready);
  out.end_object();
}

void dump_fences(Writer& out, const FenceProjection& f) {
  out.begin_object();
  out.key("input_recovery");
  if (f.input_recovery.quarantined) {
    out.begin_object().key("Quarantined").begin_object();
    out.key("authority_epoch").value(f.input_recovery.authority_epoch);
    out.key("cause").string(dump_name(f.input_recovery.cause, kQuarantineCauses));
    out.key("recovery").value(f.input_recovery.recovery);
    out.end_object().end_object();
  } else {
    out.string("Healthy");
  }
  out.key("input_revision").value(f.input_revision);
  out.key("input_epoch").value(f.input_epoch);
  out.key("input_controller").value(f.input_controller);
  out.key("input_aimable");
  dump_list(out, f.input_aimable, [&out](const auto& pair) { dump_pair(out, pair); });
  out.key("ingress");
  dump_list(out, f.ingress, [&out](const IngressFence& i) {
    out.begin_object();
    out.key("session").value(i.session);
    out.key("task").value(i.task);
    out.key("authorization_incarnation").value(i.authorization_incarnation);
    out.key("authorization_revision").value(i.authorization_revision);
    out.key("state").string(dump_name(i.state, kFenceTags));
    out.end_object();
  });
  out.key("egress");
  dump_list(out, f.egress, [&out](const EgressFenceEntry& e) {
    out.begin_array().value(e.session).value(e.sid).value(e.generation).value(e.epoch).boolean(e.flag).end_array();
  });
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
