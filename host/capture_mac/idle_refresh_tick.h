// The idle-refresh tick of a capture sink: on a still screen no callback
// carries the sink's maintenance, so the capture thread's watchdog (and a
// granted native receipt) queue this tick on the capture queue instead.
//
//   if (zc_sink::native_idle_refresh_on()) zc_sink::queue_idle_refresh_tick(sink);
//
// At most one tick is queued per sink: the flag is swapped on queueing and
// cleared when the tick starts, so a request during its work queues the next
// one. A tick whose sink is gone does nothing. The tick runs the sink's idle
// maintenance (a pending install, the idle trial's claim, a lost held frame,
// the stashed frame). Staging a retained required key or an unchanged idle
// delta from the tick is not built: the run has no fences that would let such
// a tagged copy through the stash flush.
#pragma once

#include "host/capture_mac/zc_sink.h"

namespace tavric_host::capture_mac::zc_sink {

// `TAVRIC_NATIVE_IDLE_REFRESH`: on unless exactly "0"; read once.
bool native_idle_refresh_on();

void queue_idle_refresh_tick(ZcSink& sink);

}  // namespace tavric_host::capture_mac::zc_sink
