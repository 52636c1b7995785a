// Debug forms of the records declared in outcome.h.
#include "host-control/outcome/outcome.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::outcome {

std::ostream& operator<<(std::ostream& out, const AdmissionAccepted& v) {
  return debug::record(out, "AdmissionAccepted", debug::field("session", v.session));
}
std::ostream& operator<<(std::ostream& out, const AdmissionRefused& v) {
  return debug::record(out, "AdmissionRefused", debug::field("refusal", v.refusal));
}
std::ostream& operator<<(std::ostream& out, const StopFinished& v) {
  return debug::record(out, "StopFinished", debug::field("operation", v.operation), debug::field("stopped", v.stopped),
                       debug::field("remaining", v.remaining));
}
std::ostream& operator<<(std::ostream& out, const StreamAck& v) {
  return debug::record(out, "StreamAck", debug::field("op", v.op), debug::field("ok", v.ok),
                       debug::field("sids", v.sids), debug::field("reason", v.reason));
}
std::ostream& operator<<(std::ostream& out, const WorkspaceAck& v) {
  return debug::record(out, "WorkspaceAck", debug::field("ok", v.ok), debug::field("sids", v.sids),
                       debug::field("reason", v.reason));
}

}  // namespace tavric_host_control::outcome
