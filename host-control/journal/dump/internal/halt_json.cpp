// The dump's JSON form: the halt (shutdown, or the fatal cause).
#include "host-control/journal/dump/internal/dump_fields.h"

namespace tavric_host_control::journal::dump {

void write_json(internal::Writer& out, const HaltSummary& halt) {
  if (halt.shutdown) {
    out.string("Shutdown");
    return;
  }
  out.begin_object().key("Fatal");
  switch (halt.cause) {
    case HaltCause::Disposition:
      out.begin_object().key("Disposition");
      jf::write_value(out, halt.reason);
      out.end_object();
      break;
    case HaltCause::ClockRegression:
      out.begin_object().key("ClockRegression").begin_object();
      out.key("last").number(halt.last);
      out.key("observed").number(halt.observed);
      out.end_object().end_object();
      break;
    case HaltCause::LifecycleReserveExhausted: out.string("LifecycleReserveExhausted"); break;
    case HaltCause::RuntimeIdentityExhausted:
      out.begin_object().key("RuntimeIdentityExhausted").string(halt.identity).end_object();
      break;
    case HaltCause::TrustedIngressDefect: out.string("TrustedIngressDefect"); break;
    case HaltCause::NotificationTerminalUnplaceable: out.string("NotificationTerminalUnplaceable"); break;
  }
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump
