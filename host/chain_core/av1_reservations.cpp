#include "host/chain_core/av1_reservations.h"

#include <mutex>
#include <utility>

namespace tavric_host::chain_core {

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<Av1Reservations> reservations;
};

// Never destroyed: a chain retired at exit may still ask.
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

}  // namespace

void install_av1_reservations(std::shared_ptr<Av1Reservations> reservations) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.reservations = std::move(reservations);
}

std::shared_ptr<Av1Reservations> av1_reservations() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.reservations;
}

}  // namespace tavric_host::chain_core
