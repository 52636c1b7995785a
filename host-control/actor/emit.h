// Small helpers the domain reducers share to write effects into a decision.
#pragma once

#include <utility>

#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor {

// The request is built straight into the decision's new effect: a request
// of one kind is moved once, into its place.
template <typename Request>
void emit(outcome::Decision& decision, ids::EffectId id, model::resources::EffectRegistration registration,
          Request&& request) {
  decision.effects.emplace_back(id, registration, std::forward<Request>(request));
}

// Every lifecycle effect takes a registration the prepare step counted.
template <typename Request>
void emit_lifecycle(outcome::Decision& decision, ReservedRegistrations& reserved, ids::EffectId id, Request&& request) {
  emit(decision, id, reserved.take_lifecycle(), std::forward<Request>(request));
}

}  // namespace tavric_host_control::actor
