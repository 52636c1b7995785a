#include "host-control/handles/clock.h"

#include <utility>

#include "host-control/fault/fault.h"

namespace tavric_host_control::handles {

SharedClock::SharedClock(std::shared_ptr<ClockSource> source, std::shared_ptr<RuntimeWake> wake)
    : source_(std::move(source)), wake_(std::move(wake)) {}

platform::runtime::PoisonMutex<SharedClock::State>::Guard SharedClock::lock() {
  auto guard = state_.lock();
  if (!guard) fault::fatal("clock lock");
  return std::move(*guard);
}

std::optional<ids::Timestamp> SharedClock::sample() {
  {
    auto state = lock();
    if (state->poison) return std::nullopt;
    const ids::Timestamp reading = source_->sample();
    if (!state->last || reading >= *state->last) {
      state->last = reading;
      return reading;
    }
    state->poison = ClockRegression{*state->last, reading};
  }
  wake_->signal();
  return std::nullopt;
}

std::optional<ids::Timestamp> SharedClock::observe() {
  auto state = lock();
  if (state->poison) return std::nullopt;
  return source_->observe();
}

std::optional<ClockRegression> SharedClock::poisoned() { return lock()->poison; }

}  // namespace tavric_host_control::handles
