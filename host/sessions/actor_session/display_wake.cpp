/*
 * Checks and creates under one lock, so concurrent callers share one assertion; the weak reference
 * keeps nothing alive, and a failed creation is retried.
 */
#include "host/sessions/actor_session/display_wake.h"

namespace tavric_host::actor_session {

std::shared_ptr<DisplayAssertion> SharedDisplayWake::acquire() {
  std::lock_guard lock(mutex_);
  if (auto live = live_.lock()) return live;
  std::unique_ptr<DisplayAssertion> made = create_ ? create_() : nullptr;
  if (!made) return nullptr;
  std::shared_ptr<DisplayAssertion> shared(std::move(made));
  live_ = shared;
  return shared;
}

}  // namespace tavric_host::actor_session
