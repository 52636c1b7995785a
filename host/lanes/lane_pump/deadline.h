// The deadline of a bounded wait: now plus the bound, saturated at the
// clock's last instant. A bound too large for the clock still bounds the
// wait; it never turns into "no deadline", so a wedged lane or child cannot
// hold its session forever through an oversized setting.
#pragma once

#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump {

inline platform::runtime::Instant bounded_deadline(platform::runtime::Instant now,
                                                   platform::runtime::Duration bound) noexcept {
  if (bound <= platform::runtime::Duration::zero()) return now;
  auto at = platform::runtime::checked_add(now, bound);
  return at ? *at : platform::runtime::Instant::max();
}

}  // namespace tavric_host::lane_pump
