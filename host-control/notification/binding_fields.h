// The field tables of the notification bindings, in declaration order: the
// debug printers read them, and the diagnostics dump writes each binding from
// its table as {"Chain":{"sid":1,"generation":2,"lease":3}}.
#pragma once

#include "host-control/debug/print.h"
#include "host-control/notification/notification.h"

namespace tavric_host_control::notification {

constexpr auto describe(debug::Of<ChainBinding>) {
  return debug::table("Chain", debug::member("sid", &ChainBinding::sid),
                      debug::member("generation", &ChainBinding::generation),
                      debug::member("lease", &ChainBinding::lease));
}
constexpr auto describe(debug::Of<TransportBinding>) {
  return debug::table("Transport", debug::member("session", &TransportBinding::session));
}
constexpr auto describe(debug::Of<EgressLaneBinding>) {
  return debug::table("EgressLane", debug::member("session", &EgressLaneBinding::session),
                      debug::member("sid", &EgressLaneBinding::sid),
                      debug::member("generation", &EgressLaneBinding::generation),
                      debug::member("lane_epoch", &EgressLaneBinding::lane_epoch));
}
constexpr auto describe(debug::Of<SessionTaskBinding>) {
  return debug::table("SessionTask", debug::member("session", &SessionTaskBinding::session),
                      debug::member("task", &SessionTaskBinding::task));
}

}  // namespace tavric_host_control::notification
