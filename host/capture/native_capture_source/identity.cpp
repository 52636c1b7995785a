#include "host/capture/native_capture_source/identity.h"

namespace tavric_host::native_capture_source {

Identity Identity::of(const chain_api::ChainPort& primary) {
  return Identity{.source = primary.source(), .generation = primary.generation()};
}

bool Identity::admits(const chain_api::ChainPort& primary) const {
  return generation == primary.generation() && source == primary.source();
}

}  // namespace tavric_host::native_capture_source
