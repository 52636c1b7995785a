/*
 * Writers change the atomic flags under the waiters' mutex, because a store between a waiter's
 * check and its sleep would otherwise lose the wake.
 */
#include "host/capture/capture_mac/chain_run_gate.h"

namespace tavric_host::capture_mac::chain {

void RunGate::request_stop() noexcept {
  {
    std::lock_guard lock(idle_mu_);
    stop_.store(true);
  }
  idle_cv_.notify_all();
}

void RunGate::set_idle(bool idle) noexcept {
  {
    std::lock_guard lock(idle_mu_);
    idle_.store(idle);
  }
  if (!idle) idle_cv_.notify_all();
}

bool RunGate::wait_while_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(idle_mu_);
  ++idle_waiters_;
  // At the deadline this returns the predicate's value, so a zero bound just tests the flags.
  const bool woke = idle_cv_.wait_for(lock, bound, [&] { return !idle_.load() || stop_.load(); });
  --idle_waiters_;
  return woke;
}

std::size_t RunGate::idle_waiters() const {
  std::lock_guard lock(idle_mu_);
  return idle_waiters_;
}

}  // namespace tavric_host::capture_mac::chain
