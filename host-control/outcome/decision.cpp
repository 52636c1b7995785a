#include "host-control/outcome/decision.h"

#include <algorithm>

namespace tavric_host_control::outcome {

bool Decision::settles(ids::EffectId effect) const noexcept {
  return std::any_of(settlements.begin(), settlements.end(), [&](const Settlement& s) { return s.effect == effect; });
}

}  // namespace tavric_host_control::outcome
