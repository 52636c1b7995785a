// The source of one build: the display or window the chain chose, found in
// the capture service's snapshot, and its geometry published to the chain.
#pragma once

#include <cstdint>

#include "host/capture/capture_mac/internal/run_parts.h"

namespace tavric_host::capture_mac::zc_base_run::internal {

// Fills `out` (its `sel` already chosen) from a fresh snapshot; waits and
// asks for a rebuild when the source is missing from it, or stops the run
// when the source is gone for good. `window_miss` counts consecutive
// snapshots without the chosen window.
Next resolve_source(const RunParts& run, std::uint32_t& window_miss, Source& out);

// Publishes the build's geometry and, on the primary chain, the label of
// what it captures.
void publish_source(const RunParts& run, const Source& src, std::uint64_t built_gen);

}  // namespace tavric_host::capture_mac::zc_base_run::internal
