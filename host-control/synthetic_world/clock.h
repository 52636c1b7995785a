// The actor's clock in production: microseconds since one shared origin
// instant, read from the runtime's monotonic clock (virtual on a
// virtual-time runtime), so the actor's stamps and the deadline owner's
// "now" are on one scale.
#pragma once

#include <chrono>

#include "platform/runtime/clock.h"

#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::synthetic_world {

class MonotonicClock final : public tavric_host_control::ports::Clock {
 public:
  explicit MonotonicClock(platform::runtime::Instant origin) : origin_(origin) {}

  tavric_host_control::ids::Timestamp sample() override { return observe(); }
  tavric_host_control::ids::Timestamp observe() override {
    const auto since = platform::runtime::now() - origin_;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return tavric_host_control::ids::Timestamp{micros < 0 ? 0U : static_cast<std::uint64_t>(micros)};
  }

 private:
  platform::runtime::Instant origin_;
};

}  // namespace tavric_host_control::synthetic_world
