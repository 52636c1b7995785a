#include "velid-transport-core/topology/locality.h"

namespace velid_transport_core::topology::locality {

std::optional<Bound> bound_level(std::uint8_t measured, const std::optional<CoreDeclaredLocality>& own,
                                 const std::optional<CoreDeclaredLocality>& peer) {
  if (!own || !peer) return std::nullopt;
  if (own->region != peer->region) return Bound{4, "declared different region", true};
  if (own->zone && peer->zone && *own->zone != *peer->zone)
    return Bound{3, "declared same region, different zone", true};
  const Bound proposal =
      own->zone && peer->zone ? Bound{2, "declared same zone", true} : Bound{3, "declared same region", true};
  if (measured < proposal.level) return std::nullopt;
  return proposal;
}

}  // namespace velid_transport_core::topology::locality
