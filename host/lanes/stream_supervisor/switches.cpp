#include "host/lanes/stream_supervisor/switches.h"

#include "platform/env/env.h"

namespace tavric_host::stream_supervisor {

namespace env = platform::env;

namespace {
constinit env::Switch<bool> kLaneTrace("TAVRIC_LANE_TRACE", lane_trace_from);
}  // namespace

bool enabled() { return env::read("TAVRIC_MULTISTREAM").text() == std::optional<std::string_view>("1"); }

bool lane_trace_from(const env::Value& value) { return value.is_set(); }

bool lane_trace() { return kLaneTrace.get(); }

}  // namespace tavric_host::stream_supervisor
