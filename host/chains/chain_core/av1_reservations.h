// What a run's exclusive AV1 audience asks of the native path's AV1
// reservations. A primary run started for a native AV1 start-up may hand its
// base units to one exclusive AV1 audience (the reservation's lane) instead of
// ordinary subscribers; while the native path holds the primary for an AV1
// exclusive publication, ordinary subscriptions to the primary are refused.
//
// The native path builds the real reservations and hands them to each run it
// constructs; a run given none sees no reservation, so it admits no exclusive
// audience and excludes nothing.
#pragma once

#include <cstdint>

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

}  // namespace tavric_host::chain_core
