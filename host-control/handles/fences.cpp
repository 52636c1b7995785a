#include "host-control/handles/fences.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

namespace {

template <typename T>
typename platform::runtime::PoisonMutex<T>::Guard lock_named(platform::runtime::PoisonMutex<T>& mutex,
                                                             const char* name) {
  auto guard = mutex.lock();
  if (!guard) fault::fatal(name);
  return std::move(*guard);
}

}  // namespace

// ---- session ingress ----------------------------------------------------------

SessionIngressFence::SessionIngressFence(ids::SessionId session, ids::SessionTaskLease task,
                                         ids::AuthorizationIncarnation authorization_incarnation,
                                         ids::AuthorizationRevision authorization_revision)
    : session_(session), task_(task), incarnation_(authorization_incarnation), revision_(authorization_revision) {}

IngressState SessionIngressFence::state() {
  if (closed_.load(std::memory_order_seq_cst)) return IngressState::Revoked;
  return *lock_named(state_, "fence lock");
}

SessionIngressFence::Guard SessionIngressFence::lock() {
  auto guard = lock_named(state_, "fence lock");
  if (closed_.load(std::memory_order_seq_cst)) *guard = IngressState::Revoked;
  return guard;
}

void SessionIngressFence::revoke() { *lock_named(state_, "fence lock") = IngressState::Revoked; }

// ---- input admission ------------------------------------------------------------

platform::runtime::PoisonMutex<InputFenceState>::Guard InputAdmissionFence::lock() {
  return lock_named(state_, "input fence lock");
}

void InputAdmissionFence::advance(InputFenceState next) { *lock() = std::move(next); }

InputFenceState InputAdmissionFence::observe() { return *lock(); }

bool InputAdmissionFence::advance_recovered(InputFenceState next) {
  auto recovered = state_.lock_recovered();
  *recovered.guard = std::move(next);
  return recovered.was_poisoned;
}

std::pair<InputFenceState, bool> InputAdmissionFence::observe_recovered() {
  auto recovered = state_.lock_recovered();
  return {*recovered.guard, recovered.was_poisoned};
}

bool InputRouteApplyCheck::matches(const InputFenceState& installed) const { return *fence_->lock() == installed; }

bool InputApplyGuard::is_controller() const {
  {
    auto input = input_->lock();
    if (input->controller != session_->session()) return false;
  }
  return session_->state() == IngressState::Open;
}

InputAdmission InputApplyGuard::admits(const InputStamp& stamp) const {
  bool same_route = false;
  bool aimable = false;
  {
    auto input = input_->lock();
    if (stamp.session != session_->session() || input->controller != stamp.session) {
      return InputAdmission::NotController;
    }
    same_route = stamp.revision == input->revision && stamp.authority_epoch == input->authority_epoch;
    const auto found = input->aimable.find(stamp.sid);
    aimable = found != input->aimable.end() && found->second == stamp.generation;
  }
  if (session_->state() != IngressState::Open) return InputAdmission::SessionNotOpen;
  if (!same_route) return InputAdmission::StaleRoute;
  if (!aimable) return InputAdmission::NotAimable;
  return InputAdmission::Admitted;
}

std::variant<InputApplyGuard, std::pair<InputApplyGuard, InputApplyGuard>> InputApplyGuard::joined(InputApplyGuard a,
                                                                                                   InputApplyGuard b) {
  if (a.input_ == b.input_ && a.session_ == b.session_) return a;
  return std::pair{std::move(a), std::move(b)};
}

// ---- egress admission ---------------------------------------------------------------

platform::runtime::PoisonMutex<EgressAdmissionFence::State>::Guard EgressAdmissionFence::lock() {
  return lock_named(state_, "egress fence lock");
}

void EgressAdmissionFence::advance(LaneMap lanes, WithheldSet withheld) {
  auto state = lock();
  state->lanes = std::move(lanes);
  state->withheld = std::move(withheld);
}

bool EgressAdmissionFence::advance_recovered(LaneMap lanes, WithheldSet withheld) {
  auto recovered = state_.lock_recovered();
  recovered.guard->lanes = std::move(lanes);
  recovered.guard->withheld = std::move(withheld);
  return recovered.was_poisoned;
}

std::pair<LaneMap, WithheldSet> EgressAdmissionFence::observe() {
  auto state = lock();
  return {state->lanes, state->withheld};
}

bool EgressApplyCheck::admits(ids::StreamId sid, ids::Generation generation, ids::EgressLaneEpoch lane_epoch) const {
  auto state = fence_->lock();
  if (state->withheld.contains(sid)) return false;
  const auto found = state->lanes.find(sid);
  return found != state->lanes.end() && found->second == LaneEntry{generation, lane_epoch};
}

bool EgressApplyCheck::retains(ids::StreamId sid, ids::Generation generation, ids::EgressLaneEpoch lane_epoch) const {
  auto state = fence_->lock();
  const auto found = state->lanes.find(sid);
  return found != state->lanes.end() && found->second == LaneEntry{generation, lane_epoch};
}

}  // namespace tavric_host_control::handles
