// Debug forms of the records declared in outcome.h, each from one field table
// (debug/print.h).
#include "host-control/outcome/outcome.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::outcome {

constexpr auto describe(debug::Of<AdmissionAccepted>) {
  return debug::table("AdmissionAccepted", debug::member("session", &AdmissionAccepted::session));
}
std::ostream& operator<<(std::ostream& out, const AdmissionAccepted& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<AdmissionRefused>) {
  return debug::table("AdmissionRefused", debug::member("refusal", &AdmissionRefused::refusal));
}
std::ostream& operator<<(std::ostream& out, const AdmissionRefused& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<StopFinished>) {
  return debug::table("StopFinished", debug::member("operation", &StopFinished::operation),
                      debug::member("stopped", &StopFinished::stopped),
                      debug::member("remaining", &StopFinished::remaining));
}
std::ostream& operator<<(std::ostream& out, const StopFinished& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<StreamAck>) {
  return debug::table("StreamAck", debug::member("op", &StreamAck::op), debug::member("ok", &StreamAck::ok),
                      debug::member("sids", &StreamAck::sids), debug::member("reason", &StreamAck::reason));
}
std::ostream& operator<<(std::ostream& out, const StreamAck& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<WorkspaceAck>) {
  return debug::table("WorkspaceAck", debug::member("ok", &WorkspaceAck::ok),
                      debug::member("sids", &WorkspaceAck::sids), debug::member("reason", &WorkspaceAck::reason));
}
std::ostream& operator<<(std::ostream& out, const WorkspaceAck& v) { return debug::print(out, v); }

}  // namespace tavric_host_control::outcome
