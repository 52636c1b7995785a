// The handle of an admitted remote session: the connection id it came in on
// and the generation it was admitted under, so that a handle left over from
// an earlier occupant of the same id never matches a newer one.
#pragma once

#include <cstdint>
#include <string>

namespace tavric_host::authz {

struct SessionHandle {
  std::uint64_t connection_id = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const SessionHandle&, const SessionHandle&) = default;
  // "SessionHandle { connection_id: 7, generation: 1 }"
  std::string debug() const;
};

}  // namespace tavric_host::authz
