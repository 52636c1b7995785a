#include "host/capture/capture_mac/zero_copy_sink_hooks.h"

#include "host/capture/capture_mac/zero_copy_sink.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac::zc_sink {

std::uint64_t SinkHooks::now_us() { return media_core::frame::wallclock_us(); }

std::uint32_t SinkHooks::effective_target_bps(std::uint32_t /*sid*/) {
  return hints_ ? hints_->target_bitrate.load(std::memory_order_relaxed) : 0;
}

std::uint32_t SinkHooks::fps_cap(std::uint32_t sid) { return ladders_.fps_cap(sid); }

SourceReservation SinkHooks::reserve_source_work(ZcSink& sink, bool /*structural*/) {
  if (!source_admission_) return {};
  const auto sid = static_cast<std::uint32_t>(sink.stream_id);
  const auto interval = native_source_admission::estimated_frame_interval(fps_cap(sid));
  // The recovery selection is taken on the encode path, after admission.
  auto admitted = native_source_admission::reserve_source(source_admission_, sid, sink.built_gen, interval, nullptr);
  return {std::move(admitted.decision), std::nullopt};
}

}  // namespace tavric_host::capture_mac::zc_sink
