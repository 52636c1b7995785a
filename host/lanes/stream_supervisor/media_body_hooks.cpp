#include "host/lanes/stream_supervisor/media_body_hooks.h"

#include <string>

#include "platform/log/log.h"

namespace tavric_host::stream_supervisor {

std::string_view media_kind_name(MediaKind kind) noexcept {
  return kind == MediaKind::Native ? "Native" : "DataChannel";
}

std::expected<MediaPathClaim, Error> claim_media_path(MediaPathCounters& counters, MediaKind requested) {
  const MediaKind other = requested == MediaKind::Native ? MediaKind::DataChannel : MediaKind::Native;
  counters.of(requested).fetch_add(1, std::memory_order_seq_cst);
  if (counters.of(other).load(std::memory_order_acquire) == 0) return MediaPathClaim(counters, requested);
  counters.of(requested).fetch_sub(1, std::memory_order_seq_cst);
  TAVRIC_WARN("tavric_host", "refusing session: the other media path is already live (they cannot share the encoder)",
              {"requested", media_kind_name(requested)}, {"incumbent", media_kind_name(other)});
  return fail("a " + std::string(media_kind_name(other)) +
              " session is already active; native RTP and datachannel video cannot run at the same time");
}

std::unique_ptr<RouteSession> track_reference_session(RouteSessions& routes, std::optional<std::uint8_t> route,
                                                      const platform::runtime::CancellationToken& shutdown) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return routes.track_session(route, [shutdown, fired] {
    if (!fired->exchange(true)) shutdown.cancel();
  });
}

}  // namespace tavric_host::stream_supervisor
