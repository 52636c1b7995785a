#include "host/web/authz/actor_bridge.h"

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

std::string AbandonedBridge::debug() const {
  return std::string("AbandonedBridge { lease_released: ") + (lease_released ? "true" : "false") + " }";
}

}  // namespace tavric_host::authz
