/*
 * Supplies the text names of bridge refusals and abandoned bridges, and the default wait for
 * monitors that do not override ended_now.
 */
#include "host/web/authz/actor_bridge.h"

#include "platform/runtime/time.h"

namespace tavric_host::authz {

std::string_view name_of(BridgeRefusal refusal) noexcept {
  switch (refusal) {
    case BridgeRefusal::NotLive: return "NotLive";
    case BridgeRefusal::AlreadyBridged: return "AlreadyBridged";
    case BridgeRefusal::NotDelivered: return "NotDelivered";
    case BridgeRefusal::RefusedAtRuntime: return "RefusedAtRuntime";
  }
  return "?";
}

platform::runtime::Task<std::uint8_t> AuthzMonitor::ended_now() {
  // An override is needed to report an immediate end; this default only waits.
  co_await platform::runtime::sleep_forever();
  co_return 0;
}

std::string AbandonedBridge::debug() const {
  return std::string("AbandonedBridge { lease_released: ") + (lease_released ? "true" : "false") + " }";
}

}  // namespace tavric_host::authz
