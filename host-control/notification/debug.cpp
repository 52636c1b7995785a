// Debug forms of the records declared in notification.h, each from one field table
// (debug/print.h), and the kind names those tables give.
#include "host-control/notification/notification.h"

#include "host-control/debug/print.h"
#include "host-control/notification/binding_fields.h"
#include "host-control/notification/event_fields.h"

namespace tavric_host_control::notification {

std::ostream& operator<<(std::ostream& out, const ChainPauseStateChanged& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const ChainKeyframeObserved& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const ChainProducing& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const ChainPausedProducing& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const PrimarySourceRegistered& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const ChainTerminated& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const EgressLaneTerminated& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const TransportEnded& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const SessionTaskExited& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const NotificationSourceLost& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const EgressObserverLost& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const TransportObserverLost& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const ChainBinding& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const TransportBinding& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const EgressLaneBinding& v) { return debug::print(out, v); }
std::ostream& operator<<(std::ostream& out, const SessionTaskBinding& v) { return debug::print(out, v); }
constexpr auto describe(debug::Of<BackendNotificationEnvelope>) {
  return debug::table("BackendNotificationEnvelope", debug::member("source", &BackendNotificationEnvelope::source),
                      debug::member("sequence", &BackendNotificationEnvelope::sequence),
                      debug::member("binding", &BackendNotificationEnvelope::binding),
                      debug::member("episode", &BackendNotificationEnvelope::episode),
                      debug::member("event", &BackendNotificationEnvelope::event));
}
std::ostream& operator<<(std::ostream& out, const BackendNotificationEnvelope& v) { return debug::print(out, v); }

// Kind names are the record names of the tables above.
std::string_view kind_name(const BackendNotification& event) noexcept { return debug::alternative_name(event); }

}  // namespace tavric_host_control::notification
