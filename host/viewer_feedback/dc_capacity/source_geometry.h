// The data-channel writer's description of the source it is sending, as it
// offers it to the session's feedback hub for a capacity trial: what size it
// sends, on which route, for which lane, and whether that still holds.
#pragma once

#include <cstdint>
#include <functional>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"

namespace tavric_host::dc_capacity {

struct DcSourceGeometry {
  bool present = false;
  bool partial = false;
  std::uint64_t size_a = 0;  // the writer's two size figures, opaque here
  std::uint64_t size_b = 0;
  // The route the geometry was noted on (the association's session value,
  // association and route); a probe compares the first two, the noting all
  // three.
  std::uint64_t route_a = 0;
  std::uint64_t route_b = 0;
  std::uint64_t route_c = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  // The writer's own test that the geometry is still what it sends.
  std::function<bool()> current;
};

}  // namespace tavric_host::dc_capacity
