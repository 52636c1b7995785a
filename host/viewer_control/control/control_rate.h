// The token bucket that limits how fast a viewer's control frames are taken.
// Every frame costs one token whatever its kind or size; tokens refill at
// `rate` per second up to `burst`.
//
//   ControlRate lane = ControlRate::control_lane();   // 1024 now, 5000/s, burst 1024
//   if (!lane.allow()) drop_frame();
//
// The current time is the runtime's clock, or a substitute clock when one is
// given (tests and the reference authority's limiters share one).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/clock.h"

namespace tavric_host::control {

// A replaceable source of the current time.
struct RateClock {
  std::mutex mutex;
  std::optional<platform::runtime::Instant> now;
};

class ControlRate {
 public:
  ControlRate(double tokens, double rate, double burst, platform::runtime::Instant last,
              std::shared_ptr<RateClock> clock = nullptr)
      : tokens_(tokens), rate_(rate), burst_(burst), clock_(std::move(clock)), last_(last) {}

  // The control lane's limiter, full, starting now on the runtime's clock.
  static ControlRate control_lane();

  // Refills, then takes one token if there is one.
  bool allow();
  // The same at a given instant; an instant not later than the last refill
  // adds nothing.
  bool allow_at(platform::runtime::Instant now);

  double tokens() const noexcept { return tokens_; }

 private:
  double tokens_;
  double rate_;
  double burst_;
  std::shared_ptr<RateClock> clock_;
  platform::runtime::Instant last_;
};

}  // namespace tavric_host::control
