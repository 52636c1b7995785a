// The identifier check every reducer runs before it mutates anything.
//
// A transition that will mint identifiers first asks each counter whether
// it has room for all of them. If one has none, the transition must not
// half-apply: it changes nothing and its decision is fatal, naming what ran
// out, so the runtime halts instead of reusing or wrapping an identifier.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "host-control/ids/monotonic.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor {

struct IdentityNeed {
  bool has_room;
  std::string_view what;  // "EffectId", "route revision", "deadline Timestamp", ...

  template <typename T>
  static IdentityNeed of(const ids::Monotonic<T>& counter, typename ids::Monotonic<T>::rep_type count,
                         std::string_view what) {
    return {counter.has_room(count), what};
  }
};

// The first need without room, as the fatal reason of the decision.
std::optional<outcome::FatalReason> first_exhausted(std::initializer_list<IdentityNeed> needs) noexcept;

// A decision that changes nothing and halts the actor.
outcome::Decision exhausted_decision(outcome::FatalReason reason);

}  // namespace tavric_host_control::actor
