/*
 * Settles under one mutex whether a lease is live or ended, and keeps its first terminal code.
 */
#include "velid-transport-core/lease/lease.h"

namespace velid_transport_core::lease {

std::uint8_t Shared::live_terminal() {
  {
    std::lock_guard lock(mu_);
    if (state_.terminal) return *state_.terminal;
    const std::optional<clock::Reading> now = clock_->now();
    if (now && *now < state_.deadline) return kLive;
    state_.terminal = kExpired;
  }
  // Sent after the lock is released, so a woken task can take mu_ at once.
  notify_.notify_one();
  return kExpired;
}

void Shared::terminate(std::uint8_t code) {
  std::lock_guard lock(mu_);
  if (!state_.terminal) state_.terminal = code;
}

}  // namespace velid_transport_core::lease
