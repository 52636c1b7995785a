/*
 * Sleeps toward a deadline and works it out again on each wake, because a pause that starts or
 * grows during the sleep moves it later.
 */
#include "host/capture/pump_b3/chroma_lane.h"

namespace tavric_host::pump_b3::chroma_lane::internal {

namespace rt = platform::runtime;

rt::Task<void> planned_deadline(rt::Instant deadline, std::shared_ptr<MediaWritePause> pause) {
  for (;;) {
    const rt::Instant now = rt::now();
    rt::Instant effective = deadline;
    if (pause) effective = bounded_deadline(deadline, pause->paused_for(now));
    if (now >= effective) co_return;
    co_await rt::sleep_until(effective);
  }
}

}  // namespace tavric_host::pump_b3::chroma_lane::internal
