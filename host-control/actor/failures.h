// What an effect that could not be carried out leaves behind. Every failed
// effect names the piece of host state it served; the failures reducer
// brings that state back into agreement so that no waiter is left owed:
// a failed enumeration refuses its request, a failed retarget stops or
// restores its row, a failed stop answers its Remove waiters TeardownFailed
// while the row keeps its chain, a failed egress reconcile ends its session
// as a reconcile failure does, a failed grant restarts its transfer as a
// revocation without destination, a failed start or deadline is committed as
// the start failure or the elapse it stands for. A failed revocation or
// neutralisation leaves nothing to fall back to: the actor halts.
#pragma once

#include <string_view>

#include "host-control/actor/arm.h"
#include "host-control/actor/domains.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::failures {

using model::host::HostState;

std::string_view failure_note(effect::EffectFailureReason reason) noexcept;
// Whether a failed retarget certainly left the chain on its current source.
bool no_move(effect::EffectFailureReason reason) noexcept;

Prepared prepare(const HostState& state, const effect::completion::EffectFailed& done, DomainReducers& domains);
outcome::Decision commit(HostState& state, const effect::completion::EffectFailed& done,
                         ReservedRegistrations& reserved, ids::Timestamp now, DomainReducers& domains);

// Appends a nested decision's answers, effects, directives, publications and
// notes to `into`; its fatal reason, when it has one, replaces the outer one.
void merge(outcome::Decision& into, outcome::Decision&& nested);

}  // namespace tavric_host_control::actor::failures
