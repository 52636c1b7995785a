// Diagnostic rows the allocation side appends to a session's native recovery
// timeline (scope checks, headroom verdicts, allowance projections, and the
// chain source plans' budget and lease changes). The
// recovery side installs the recorder; without one rows go nowhere. Rows
// never change a decision.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

namespace tavric_host::ladder_alloc {

using TimelineRecorder =
    std::function<void(std::uint64_t root, std::uint8_t kind, std::uint8_t code, std::span<const std::uint64_t>)>;

// Replaces the process-wide recorder (an empty one drops rows). The recorder
// runs under the allocation registry's lock or the chain ladder table's and
// must not call back into either.
void install_timeline(TimelineRecorder recorder);

void record_timeline(std::uint64_t root, std::uint8_t kind, std::uint8_t code,
                     std::initializer_list<std::uint64_t> values);

}  // namespace tavric_host::ladder_alloc
