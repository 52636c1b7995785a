#include "host-control/handles/input_authority.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

platform::runtime::PoisonMutex<InputAuthorityFactCell::State>::Guard InputAuthorityFactCell::lock() {
  auto guard = state_.lock();
  if (!guard) fault::fatal("input authority fact lock");
  return std::move(*guard);
}

ReportOutcome InputAuthorityFactCell::report(command::InputQuarantineCause cause) {
  {
    auto state = lock();
    if (state->closed) return ReportOutcome::Closed;
    if (state->reported) return ReportOutcome::AlreadyReported;
    state->reported = cause;
  }
  wake_->signal();
  return ReportOutcome::Stored;
}

bool InputAuthorityFactCell::owns_recovery_epoch(ids::AuthorityEpoch epoch) {
  auto state = lock();
  return !state->closed && state->recovery_epoch == epoch;
}

void InputAuthorityFactCell::own_recovery_epoch_unless_reported(ids::AuthorityEpoch epoch) {
  auto recovered = state_.lock_recovered();
  if (!recovered.guard->reported) recovered.guard->recovery_epoch = epoch;
}

std::optional<command::InputQuarantineCause> InputAuthorityFactCell::take_report() {
  return std::exchange(lock()->reported, std::nullopt);
}

std::optional<InputAuthorityFactCell::Pending> InputAuthorityFactCell::peek_report() {
  auto state = lock();
  if (!state->reported) return std::nullopt;
  return Pending{*state->reported, state->recovery_epoch};
}

bool InputAuthorityFactCell::close_recovered() {
  auto recovered = state_.lock_recovered();
  recovered.guard->closed = true;
  return recovered.was_poisoned;
}

}  // namespace tavric_host_control::handles
