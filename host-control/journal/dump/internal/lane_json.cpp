// The dump's JSON form: single flights and blockers; the lanes and the
// deferred work are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

namespace tavric_host_control::journal::dump {

void write_json(internal::Writer& out, const SingleFlight& s) {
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
}

void write_json(internal::Writer& out, const Blocker& b) {
  if (b.stop) {
    out.begin_object().key("Stop").begin_object();
    out.key("pending_rows");
    jf::write_value(out, b.pending_rows);
    out.key("waiters").number(b.waiters);
  } else {
    out.begin_object().key("Finalization").begin_object();
    out.key("session").value(b.session);
    out.key("blocker").string(b.blocker);
    out.key("sid").value(b.sid);
  }
  out.end_object().end_object();
}

}  // namespace tavric_host_control::journal::dump
