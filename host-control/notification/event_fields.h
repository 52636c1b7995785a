// The field tables of the backend events, in declaration order: the debug
// printers read them, and the diagnostics dump writes an event from its
// table as {"ChainPausedProducing":{"secure_epoch":5}}, or "ChainProducing"
// for an event without members.
#pragma once

#include "host-control/debug/print.h"
#include "host-control/notification/notification.h"

namespace tavric_host_control::notification {

constexpr auto describe(debug::Of<ChainPauseStateChanged>) {
  return debug::table("ChainPauseStateChanged", debug::member("activity", &ChainPauseStateChanged::activity));
}
constexpr auto describe(debug::Of<ChainKeyframeObserved>) {
  return debug::table("ChainKeyframeObserved", debug::member("provenance", &ChainKeyframeObserved::provenance));
}
constexpr auto describe(debug::Of<ChainProducing>) { return debug::table("ChainProducing"); }
constexpr auto describe(debug::Of<ChainPausedProducing>) {
  return debug::table("ChainPausedProducing", debug::member("secure_epoch", &ChainPausedProducing::secure_epoch));
}
constexpr auto describe(debug::Of<PrimarySourceRegistered>) {
  return debug::table("PrimarySourceRegistered", debug::member("actual", &PrimarySourceRegistered::actual),
                      debug::member("label", &PrimarySourceRegistered::label));
}
constexpr auto describe(debug::Of<ChainTerminated>) {
  return debug::table("ChainTerminated", debug::member("reason", &ChainTerminated::reason));
}
constexpr auto describe(debug::Of<EgressLaneTerminated>) {
  return debug::table("EgressLaneTerminated", debug::member("reason", &EgressLaneTerminated::reason));
}
constexpr auto describe(debug::Of<TransportEnded>) { return debug::table("TransportEnded"); }
constexpr auto describe(debug::Of<SessionTaskExited>) { return debug::table("SessionTaskExited"); }
constexpr auto describe(debug::Of<NotificationSourceLost>) { return debug::table("NotificationSourceLost"); }
constexpr auto describe(debug::Of<EgressObserverLost>) { return debug::table("EgressObserverLost"); }
constexpr auto describe(debug::Of<TransportObserverLost>) { return debug::table("TransportObserverLost"); }

}  // namespace tavric_host_control::notification
