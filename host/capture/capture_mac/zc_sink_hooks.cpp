/*
 * Answers the sink's questions about time, target bitrate and frame-rate cap from the wall clock,
 * the hints and the ladders.
 */
#include "host/capture/capture_mac/zc_sink_hooks.h"

#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac::zc_sink {

std::uint64_t SinkHooks::now_us() { return media_core::frame::wallclock_us(); }

std::uint32_t SinkHooks::effective_target_bps(std::uint32_t /*sid*/) {
  // Without hints the target reads as 0.
  return hints_ ? hints_->target_bitrate.load(std::memory_order_relaxed) : 0;
}

std::uint32_t SinkHooks::fps_cap(std::uint32_t sid) { return ladders_.fps_cap(sid); }

}  // namespace tavric_host::capture_mac::zc_sink
