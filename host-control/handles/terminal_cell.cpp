#include "host-control/handles/terminal_cell.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

platform::runtime::PoisonMutex<TerminalCell::State>::Guard TerminalCell::lock() {
  auto guard = state_.lock();
  if (!guard) fault::fatal("terminal cell lock");
  return std::move(*guard);
}

OfferResult TerminalCell::offer(TerminalCause cause) {
  OfferResult result;
  {
    auto state = lock();
    switch (state->phase) {
      case TerminalPhase::Empty:
        state->primary = cause;
        state->phase = TerminalPhase::Offered;
        result.outcome = OfferOutcome::Stored;
        break;
      case TerminalPhase::Offered:
      case TerminalPhase::Taken:
        if (!state->follow_up) {
          state->follow_up = cause;
          result.outcome = OfferOutcome::Queued;
          break;
        }
        [[fallthrough]];
      case TerminalPhase::Spent: ++state->dropped; return {OfferOutcome::Dropped, cause};
      case TerminalPhase::Closed: return {OfferOutcome::Closed, cause};
    }
  }
  wake_->signal();
  return result;
}

std::optional<TerminalCause> TerminalCell::take() {
  auto state = lock();
  if (state->phase != TerminalPhase::Offered) return std::nullopt;
  state->phase = TerminalPhase::Taken;
  return std::exchange(state->primary, std::nullopt);
}

void TerminalCell::rearm() {
  auto state = lock();
  if (state->phase != TerminalPhase::Taken) return;
  if (state->follow_up) {
    state->primary = std::exchange(state->follow_up, std::nullopt);
    state->phase = TerminalPhase::Offered;
  } else {
    state->phase = TerminalPhase::Empty;
  }
}

void TerminalCell::spend() {
  auto state = lock();
  if (state->follow_up) ++state->dropped;
  state->primary.reset();
  state->follow_up.reset();
  state->phase = TerminalPhase::Spent;
}

bool TerminalCell::holds_cause() {
  auto state = lock();
  return state->phase == TerminalPhase::Offered || state->phase == TerminalPhase::Taken || state->follow_up.has_value();
}

std::vector<TerminalCause> TerminalCell::drain(State& state) {
  std::vector<TerminalCause> out;
  if (state.primary) out.push_back(*state.primary);
  if (state.follow_up) out.push_back(*state.follow_up);
  state.primary.reset();
  state.follow_up.reset();
  state.phase = TerminalPhase::Closed;
  return out;
}

std::vector<TerminalCause> TerminalCell::close_and_drain() {
  auto state = lock();
  return drain(*state);
}

std::pair<std::vector<TerminalCause>, bool> TerminalCell::close_and_drain_recovered() {
  auto recovered = state_.lock_recovered();
  return {drain(*recovered.guard), recovered.was_poisoned};
}

TerminalPhase TerminalCell::phase() { return lock()->phase; }

std::uint64_t TerminalCell::dropped() { return lock()->dropped; }

}  // namespace tavric_host_control::handles
