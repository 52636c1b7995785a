// The eco frame-rate caps asked for the chains, kept beside their ladders so
// a ladder armed later (or armed again) starts from a cap that still holds:
// a plain cap while the controller generation it was asked under is
// current, a claimed one while its claim still owns the chain's cap. Its
// lock comes after the table's in the table's lock order.
//
//   caps.hold(sid, 15, controller_gen.current());
//   if (auto held = caps.valid(sid, controller_gen.current())) ladder.eco_cap = held->cap;
//   caps.sweep(controller_gen.current());
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "host/media/ladder_alloc/quality_policy.h"

namespace tavric_host::chain_ladder {

class PendingEcoCaps {
 public:
  // The controller generation a plain cap was asked under, or its claim.
  using Owner = std::variant<std::uint64_t, ladder_alloc::ClaimRef>;
  struct Held {
    std::uint32_t cap = 0;
    Owner owner{};
  };

  void hold(std::uint32_t sid, std::uint32_t cap, Owner owner);
  void forget(std::uint32_t sid);
  // Drops every cap that no longer holds under generation `gen`.
  void sweep(std::uint64_t gen);
  // The chain's cap when it still holds under generation `gen`.
  std::optional<Held> valid(std::uint32_t sid, std::uint64_t gen) const;

 private:
  static bool holds(std::uint32_t sid, const Held& held, std::uint64_t gen);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Held> held_;
};

}  // namespace tavric_host::chain_ladder
