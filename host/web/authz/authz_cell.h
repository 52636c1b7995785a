// The shared slot that holds the live authorisation state once the
// remote-access side has started it. The serving loop creates it empty and
// hands it to the router and the remote-access side; the first state put in
// stays for the slot's life.
//
//   auto cell = std::make_shared<AuthzCell>();
//   controls.actor_authz(cell);                // the host's local controls
//   cell->set(AuthzState::create());      // true; a second set is refused
//   if (auto state = cell->get()) ...     // none until set
#pragma once

#include <memory>
#include <mutex>

namespace tavric_host::authz {

class AuthzState;

// A slot set once: the first value put in stays for the slot's life.
template <typename T>
class FirstSetCell {
 public:
  // The first state set wins; false (and `state` dropped) when one is already held.
  bool set(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    if (state_ || !state) return false;
    state_ = std::move(state);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> state_;
};

using AuthzCell = FirstSetCell<AuthzState>;

}  // namespace tavric_host::authz
