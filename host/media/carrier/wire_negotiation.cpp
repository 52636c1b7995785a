#include "host/media/carrier/wire_negotiation.h"

#include "platform/log/log.h"

namespace tavric_host::carrier {

void WireNegotiation::advertise(bool on) {
  std::lock_guard lock(mu_);
  if (!latched_) {
    value_ = on;
    return;
  }
  if (on != value_) {
    TAVRIC_WARN("tavric_host::carrier",
                "caps changed the multistream advertisement after the wire format was latched — ignoring; the "
                "framing may not change mid-session",
                {"on", on});
  }
}

bool WireNegotiation::latch() {
  std::lock_guard lock(mu_);
  latched_ = true;
  return value_;
}

std::optional<bool> WireNegotiation::latched() const {
  std::lock_guard lock(mu_);
  if (!latched_) return std::nullopt;
  return value_;
}

}  // namespace tavric_host::carrier
