// The capture source and source generation a native unit was produced for
// (`Identity`), and whether the primary capture chain still shows exactly
// that (`admits`). A repair that resends an old unit asks first: a unit of
// another source, or of a source the chain has since rebuilt, would paint
// the wrong picture.
//
//   const Identity made = Identity::of(*primary);        // when the unit is produced
//   ...
//   if (made.admits(*primary)) repair_with(unit);
//
// `admits` reads the chain's source under the chain's own lock and its
// generation with a relaxed load; it never holds a lock across both, so a
// switch in between is caught by the generation on the next ask.
#pragma once

#include <cstdint>
#include <optional>

#include "host/media/chain_api/chain_port.h"

namespace tavric_host::native_capture_source {

struct Identity {
  // Absent when the chain showed nothing.
  std::optional<chain_api::SourceSel> source;
  std::uint64_t generation = 0;

  // What `primary` shows now.
  static Identity of(const chain_api::ChainPort& primary);
  // True while `primary` still shows this source at this generation (two
  // absent sources are equal; a display never equals a window).
  bool admits(const chain_api::ChainPort& primary) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace tavric_host::native_capture_source
