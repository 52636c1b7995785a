#include "host-control/ports/dispatch/outcomes.h"

#include <array>

namespace tavric_host_control::ports::dispatch {

std::string_view name_of(DeadlineOutcome outcome) noexcept {
  return outcome == DeadlineOutcome::Elapsed ? "Elapsed" : "Cancelled";
}

std::string_view name_of(KeyframeReason reason) noexcept {
  static constexpr std::array<std::string_view, 16> kNames = {
      "SecureExit", "VisibilityResume",    "PrimaryStartup", "SubscriberJoin", "ClientRequest", "CarrierOutage",
      "BaseLag",    "FullKeyDecodeFailed", "HostLaneDamage", "ChromaLag",      "NativeStartup", "NativeClientRequest",
      "NativeLag",  "NativeCadence",       "StaleNack",      "RtcpPli",
  };
  return kNames[static_cast<std::size_t>(reason)];
}

std::ostream& operator<<(std::ostream& out, const KeyframeRequest& request) {
  return out << "KeyframeRequest { reason: " << name_of(request.reason) << ", sid: " << request.sid
             << ", generation: " << request.generation << ", lease: " << request.lease
             << ", secure_epoch: " << request.secure_epoch << " }";
}

}  // namespace tavric_host_control::ports::dispatch
