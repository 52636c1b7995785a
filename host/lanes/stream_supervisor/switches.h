// Process switches of the session media supervisor.
#pragma once

#include "platform/env/env.h"

namespace tavric_host::stream_supervisor {

// Multi-stream is on exactly when TAVRIC_MULTISTREAM is "1"; read at every
// call.
bool enabled();
// Lane trace lines are on when TAVRIC_LANE_TRACE is present, whatever its
// value; read once per process.
bool lane_trace();
// The parse behind `lane_trace`: present means on.
bool lane_trace_from(const platform::env::Value& value);

}  // namespace tavric_host::stream_supervisor
