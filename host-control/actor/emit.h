// Small helpers the domain reducers share to write effects into a decision.
#pragma once

#include <utility>

#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor {

inline void emit(outcome::Decision& decision, ids::EffectId id, model::resources::EffectRegistration registration,
                 effect::EffectRequest request) {
  decision.effects.push_back(effect::Effect{id, registration, std::move(request)});
}

// Every lifecycle effect takes a registration the prepare step counted.
inline void emit_lifecycle(outcome::Decision& decision, ReservedRegistrations& reserved, ids::EffectId id,
                           effect::EffectRequest request) {
  emit(decision, id, reserved.take_lifecycle(), std::move(request));
}

}  // namespace tavric_host_control::actor
