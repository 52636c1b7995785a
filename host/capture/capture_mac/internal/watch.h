// The watchdog of a live stream.
#pragma once

#include <memory>

#include "host/capture/capture_mac/internal/run_parts.h"
#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::zc_base_run::internal {

// The watchdog of a live stream: nothing else notices a stream that errored,
// stalled or whose source moved on. Returns when the stream must be rebuilt
// or the run must stop; swaps the full-resolution session in place when the
// rate crosses the low-latency threshold; logs the run's health every few
// ticks.
Next watch_stream(const RunParts& run, const Source& src, const std::shared_ptr<zc_sink::ZcSink>& sink, Built built,
                  RunWatch& rw, bool resumed);

}  // namespace tavric_host::capture_mac::zc_base_run::internal
