#include "host-control/notification/notification.h"

#include <array>

namespace tavric_host_control::notification {

std::string_view kind_name(const BackendNotification& event) noexcept {
  static constexpr std::array<std::string_view, std::variant_size_v<BackendNotification>> kNames = {
      "ChainPauseStateChanged",  "ChainKeyframeObserved",  "ChainProducing",       "ChainPausedProducing",
      "PrimarySourceRegistered", "ChainTerminated",        "EgressLaneTerminated", "TransportEnded",
      "SessionTaskExited",       "NotificationSourceLost", "EgressObserverLost",   "TransportObserverLost",
  };
  return kNames[event.index()];
}

}  // namespace tavric_host_control::notification
