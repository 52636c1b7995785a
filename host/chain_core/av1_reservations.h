// What a run's exclusive AV1 audience asks of the native path's AV1
// reservations. A primary run started for a native AV1 start-up may hand its
// base units to one exclusive AV1 audience (the reservation's lane) instead of
// ordinary subscribers; while the native path holds the primary for an AV1
// exclusive publication, ordinary subscriptions to the primary are refused.
//
// The native path installs the real reservations; with none installed no
// reservation exists, so no exclusive audience is admitted and nothing is
// excluded.
#pragma once

#include <cstdint>
#include <memory>

namespace tavric_host::chain_core {

class Av1Reservations {
 public:
  virtual ~Av1Reservations() = default;
  virtual bool exists(std::uint64_t reservation) = 0;
  virtual bool live(std::uint64_t reservation) = 0;
  // Each true when the reservation took the step.
  virtual bool mark_audience_claimed(std::uint64_t reservation) = 0;
  virtual bool bind_exclusive_audience(std::uint64_t reservation) = 0;
  virtual void unbind_exclusive_audience(std::uint64_t reservation) = 0;
  // The primary is held for an AV1 exclusive publication.
  virtual bool exclusion_active() = 0;
};

// Replaces the process's reservations; null removes them.
void install_av1_reservations(std::shared_ptr<Av1Reservations> reservations);
// The installed reservations, or none.
std::shared_ptr<Av1Reservations> av1_reservations();

}  // namespace tavric_host::chain_core
