#include "host/capture_mac/idle_refresh_tick.h"

#include <atomic>

namespace tavric_host::capture_mac::zc_sink {

void queue_idle_refresh_tick(ZcSink& sink) {
  if (sink.idle_refresh_tick_pending.exchange(true, std::memory_order_acq_rel)) return;
  sink.queue->async([weak = sink.me] {
    const auto live = weak.lock();
    if (!live) return;
    // Cleared before the work: a request arriving meanwhile queues the next tick.
    live->idle_refresh_tick_pending.store(false, std::memory_order_release);
    live->idle_maintenance();
  });
}

}  // namespace tavric_host::capture_mac::zc_sink
