#include "host/viewer_control/control/control_rate.h"

#include <algorithm>
#include <chrono>

namespace tavric_host::control {

namespace rt = platform::runtime;

ControlRate ControlRate::control_lane() { return ControlRate(1024.0, 5000.0, 1024.0, rt::now()); }

bool ControlRate::allow() {
  std::optional<rt::Instant> substitute;
  if (clock_) {
    const std::lock_guard lock(clock_->mutex);
    substitute = clock_->now;
  }
  return allow_at(substitute ? *substitute : rt::now());
}

bool ControlRate::allow_at(rt::Instant now) {
  const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  last_ = now;
  tokens_ = std::min(tokens_ + (elapsed * rate_), burst_);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

}  // namespace tavric_host::control
