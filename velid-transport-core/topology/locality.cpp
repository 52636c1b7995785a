/*
 * Turns two nodes' declared regions and zones into a locality level, where a higher number means
 * farther apart. The overload taking a current bound holds the rules; the one taking a bare
 * measured level wraps it as an undeclared bound and calls the first.
 */
#include "velid-transport-core/topology/locality.h"

namespace velid_transport_core::topology::locality {

std::optional<LocalityBound> bound_level(const std::optional<LocalityBound>& current,
                                         const std::optional<CoreDeclaredLocality>& own,
                                         const std::optional<CoreDeclaredLocality>& peer) {
  auto undeclared = [&]() -> std::optional<LocalityBound> {
    if (!current) return std::nullopt;
    LocalityBound kept = *current;
    kept.declared = false;
    return kept;
  };
  if (!own || !peer) return undeclared();
  if (own->region != peer->region) return LocalityBound{4, "declared different region", true};
  if (own->zone && peer->zone && *own->zone != *peer->zone) {
    return LocalityBound{3, "declared same region, different zone", true};
  }
  LocalityBound candidate = own->zone && peer->zone ? LocalityBound{2, "declared same zone", true}
                                                    : LocalityBound{3, "declared same region", true};
  // Only a strictly closer current level wins: a measured 1 beats a candidate of 2, while a
  // measured 2 gives way to the declared bound.
  if (current && current->level < candidate.level) return undeclared();
  return candidate;
}

std::optional<Bound> bound_level(std::uint8_t measured, const std::optional<CoreDeclaredLocality>& own,
                                 const std::optional<CoreDeclaredLocality>& peer) {
  auto b = bound_level(LocalityBound{measured, {}, false}, own, peer);
  // A kept measurement comes back with declared false, so it turns into none and the caller leaves
  // its own level and reason alone.
  if (!b || !b->declared) return std::nullopt;
  return b;
}

}  // namespace velid_transport_core::topology::locality
