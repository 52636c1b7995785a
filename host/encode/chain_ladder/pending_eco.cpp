/*
 * Keeps the latest eco cap per chain with its owner, and judges on reading or sweeping whether
 * that owner still holds. The mutex guards the map in all of these calls.
 */
#include "host/encode/chain_ladder/pending_eco.h"

#include <utility>

namespace tavric_host::chain_ladder {

bool PendingEcoCaps::holds(std::uint32_t sid, const Held& held, std::uint64_t gen) {
  // A claimed cap ignores the generation, and an empty claim never holds.
  if (const auto* claim = std::get_if<ladder_alloc::ClaimRef>(&held.owner)) return *claim && (*claim)->owns_cap(sid);
  return std::get<std::uint64_t>(held.owner) == gen;
}

void PendingEcoCaps::hold(std::uint32_t sid, std::uint32_t cap, Owner owner) {
  std::lock_guard lock(mutex_);
  held_[sid] = Held{cap, std::move(owner)};
}

void PendingEcoCaps::forget(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  held_.erase(sid);
}

void PendingEcoCaps::sweep(std::uint64_t gen) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [gen](const auto& e) { return !holds(e.first, e.second, gen); });
}

std::optional<PendingEcoCaps::Held> PendingEcoCaps::valid(std::uint32_t sid, std::uint64_t gen) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(sid);
  // A stale cap is hidden here but stays in the map until `sweep`, `forget` or a new `hold`.
  if (it == held_.end() || !holds(sid, it->second, gen)) return std::nullopt;
  return it->second;
}

}  // namespace tavric_host::chain_ladder
