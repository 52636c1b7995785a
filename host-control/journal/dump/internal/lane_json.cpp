// The dump's JSON form: lanes, deferred work and blockers.
#include "host-control/journal/dump/internal/json_sections.h"

namespace tavric_host_control::journal::dump::internal {

void dump_lanes(Writer& out, const LaneProjection& l) {
  const auto triple = [&out](const auto& t) {
    out.begin_array().value(std::get<0>(t)).value(std::get<1>(t)).value(std::get<2>(t)).end_array();
  };
  out.begin_object();
  out.key("applied");
  dump_list(out, l.applied, triple);
  out.key("provisional");
  dump_list(out, l.provisional, triple);
  out.key("inflight_reconciles");
  dump_list(out, l.inflight_reconciles,
            [&out](const auto& p) { out.begin_array().value(p.first).value(p.second).end_array(); });
  out.end_object();
}

void dump_deferred(Writer& out, const DeferredProjection& d) {
  out.begin_object();
  out.key("session_commands").number(d.session_commands);
  out.key("refused_session_commands").number(d.refused_session_commands);
  out.key("admissions").number(d.admissions);
  out.key("local_policy").number(d.local_policy);
  out.key("input_authority_fact");
  dump_maybe(out, d.input_authority_fact,
             [&out](command::InputQuarantineCause cause) { out.string(dump_name(cause, kQuarantineCauses)); });
  out.key("completions_parked").number(d.completions_parked);
  out.key("single_flight");
  dump_list(out, d.single_flight, [&out](const SingleFlight& s) {
    switch (s.kind) {
      case SingleFlight::Kind::DirtyDelivery:
        out.begin_object().key("DirtyDelivery").begin_object().key("session").value(s.session);
        break;
      case SingleFlight::Kind::PendingSubscription:
        out.begin_object().key("PendingSubscription").begin_object().key("session").value(s.session);
        break;
      case SingleFlight::Kind::PendingCatalog:
        out.begin_object().key("PendingCatalog").begin_object();
        out.key("operation").value(s.operation);
        out.key("effect").value(s.effect);
        break;
    }
    out.end_object().end_object();
  });
  out.end_object();
}

void dump_blocker(Writer& out, const Blocker& b) {
  if (b.stop) {
    out.begin_object().key("Stop").begin_object();
    out.key("pending_rows");
    dump_list(out, b.pending_rows, [&out](ids::StreamId sid) { out.value(sid); });
    out.key("waiters").number(b.waiters);
  } else {
    out.begin_object().key("Finalization").begin_object();
    out.key("session").value(b.session);
    out.key("blocker").string(b.blocker);
    out.key("sid").value(b.sid);
  }
  out.end_object().end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
