#include "host-control/actor/identity.h"

namespace tavric_host_control::actor {

std::optional<outcome::FatalReason> first_exhausted(std::initializer_list<IdentityNeed> needs) noexcept {
  for (const IdentityNeed& need : needs) {
    if (!need.has_room) return outcome::FatalReason::identity_space_exhausted(need.what);
  }
  return std::nullopt;
}

outcome::Decision exhausted_decision(outcome::FatalReason reason) {
  outcome::Decision decision;
  decision.fatal = reason;
  return decision;
}

}  // namespace tavric_host_control::actor
