// Debug forms of the records declared in notification.h.
#include "host-control/notification/notification.h"

#include "host-control/debug/print.h"

namespace tavric_host_control::notification {

std::ostream& operator<<(std::ostream& out, const ChainPauseStateChanged& v) {
  return debug::record(out, "ChainPauseStateChanged", debug::field("activity", v.activity));
}
std::ostream& operator<<(std::ostream& out, const ChainKeyframeObserved& v) {
  return debug::record(out, "ChainKeyframeObserved", debug::field("provenance", v.provenance));
}
std::ostream& operator<<(std::ostream& out, const ChainProducing& /*v*/) {
  return debug::record(out, "ChainProducing");
}
std::ostream& operator<<(std::ostream& out, const ChainPausedProducing& v) {
  return debug::record(out, "ChainPausedProducing", debug::field("secure_epoch", v.secure_epoch));
}
std::ostream& operator<<(std::ostream& out, const PrimarySourceRegistered& v) {
  return debug::record(out, "PrimarySourceRegistered", debug::field("actual", v.actual),
                       debug::field("label", v.label));
}
std::ostream& operator<<(std::ostream& out, const ChainTerminated& v) {
  return debug::record(out, "ChainTerminated", debug::field("reason", v.reason));
}
std::ostream& operator<<(std::ostream& out, const EgressLaneTerminated& v) {
  return debug::record(out, "EgressLaneTerminated", debug::field("reason", v.reason));
}
std::ostream& operator<<(std::ostream& out, const TransportEnded& /*v*/) {
  return debug::record(out, "TransportEnded");
}
std::ostream& operator<<(std::ostream& out, const SessionTaskExited& /*v*/) {
  return debug::record(out, "SessionTaskExited");
}
std::ostream& operator<<(std::ostream& out, const NotificationSourceLost& /*v*/) {
  return debug::record(out, "NotificationSourceLost");
}
std::ostream& operator<<(std::ostream& out, const EgressObserverLost& /*v*/) {
  return debug::record(out, "EgressObserverLost");
}
std::ostream& operator<<(std::ostream& out, const TransportObserverLost& /*v*/) {
  return debug::record(out, "TransportObserverLost");
}
std::ostream& operator<<(std::ostream& out, const ChainBinding& v) {
  return debug::record(out, "Chain", debug::field("sid", v.sid), debug::field("generation", v.generation),
                       debug::field("lease", v.lease));
}
std::ostream& operator<<(std::ostream& out, const TransportBinding& v) {
  return debug::record(out, "Transport", debug::field("session", v.session));
}
std::ostream& operator<<(std::ostream& out, const EgressLaneBinding& v) {
  return debug::record(out, "EgressLane", debug::field("session", v.session), debug::field("sid", v.sid),
                       debug::field("generation", v.generation), debug::field("lane_epoch", v.lane_epoch));
}
std::ostream& operator<<(std::ostream& out, const SessionTaskBinding& v) {
  return debug::record(out, "SessionTask", debug::field("session", v.session), debug::field("task", v.task));
}
std::ostream& operator<<(std::ostream& out, const BackendNotificationEnvelope& v) {
  return debug::record(out, "BackendNotificationEnvelope", debug::field("source", v.source),
                       debug::field("sequence", v.sequence), debug::field("binding", v.binding),
                       debug::field("episode", v.episode), debug::field("event", v.event));
}

}  // namespace tavric_host_control::notification
