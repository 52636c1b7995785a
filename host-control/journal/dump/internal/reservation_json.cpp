// The dump's JSON form: deadlines, the input recovery fence and egress
// fence entries; the reservations and the other fences are written from
// their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <string_view>

namespace tavric_host_control::journal::dump {

// The owner's label comes before its identity, which is the one member.
void write_json(internal::Writer& out, const DeadlineProjection& d) {
  static constexpr std::array<std::string_view, 5> kOwners = {"remove bound", "host stop", "control transfer",
                                                              "subscription", "retarget confirm"};
  out.begin_object();
  out.key("deadline").value(d.deadline);
  out.key("owner").string(kOwners[d.owner_identity.index()]);
  out.key("owner_identity");
  jf::write_value(out, d.owner_identity);
  out.key("effect").value(d.effect);
  out.key("stored_in_state").boolean(d.stored_in_state);
  out.key("cancelling").boolean(d.cancelling);
  out.key("ready");
  jf::write_value(out, d.ready);
  out.end_object();
}

void write_json(internal::Writer& out, const InputRecoveryProjection& recovery) {
  if (!recovery.quarantined) {
    out.string("Healthy");
    return;
  }
  out.begin_object().key("Quarantined").begin_object();
  out.key("authority_epoch").value(recovery.authority_epoch);
  out.key("cause").string(command::name_of(recovery.cause));
  out.key("recovery").value(recovery.recovery);
  out.end_object().end_object();
}

void write_json(internal::Writer& out, const EgressFenceEntry& e) {
  out.begin_array().value(e.session).value(e.sid).value(e.generation).value(e.epoch).boolean(e.flag).end_array();
}

}  // namespace tavric_host_control::journal::dump
