// Declared locality: the region and zone a node states about itself, and
// the bound such statements put on a measured level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velid_transport_core::topology::locality {

struct CoreDeclaredLocality {
  std::string region;
  std::optional<std::string> zone;
};

struct Bound {
  std::uint8_t level = 4;
  std::string reason;
  bool declared = true;
  friend bool operator==(const Bound&, const Bound&) = default;
};

// With both declarations: different regions give 4 "declared different
// region" and two different zones 3 "declared same region, different zone",
// whatever was measured; otherwise the same region proposes 3 "declared
// same region" (2 "declared same zone" with equal zones), which applies only
// when the measured level is not closer. None when nothing applies.
std::optional<Bound> bound_level(std::uint8_t measured, const std::optional<CoreDeclaredLocality>& own,
                                 const std::optional<CoreDeclaredLocality>& peer);

}  // namespace velid_transport_core::topology::locality
