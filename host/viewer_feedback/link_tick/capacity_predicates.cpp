/*
 * Answers whether a capacity probe fits the current lanes, putting the questions to the book in a
 * fixed order: capabilities, then topology, then audio. capacity_event_allowed adds the open-event
 * test in front, and the geometry test stands alone. No state is held here, so an answer counts
 * only for the moment of the call.
 */
#include "host/viewer_feedback/link_tick/capacity_predicates.h"

#include "platform/runtime/clock.h"

namespace tavric_host::link_tick {

bool capacity_topology_active(CapacityBook& book, CapacityWants wants, bool topology_only, bool game_mode) {
  const bool wt_single = wants.wt_single && book.wt_probe_capable();
  const bool dc = wants.dc && book.dc_probe_capable();
  const bool wt_frame = wants.wt_frame && book.wt_frame_probe_capable();
  if (game_mode || !(wt_single || dc || wt_frame)) return false;

  // A single-stream probe wanted beside a capable explicit kind is judged by the explicit tests
  // alone; base-only is then not asked.
  bool explicit_probe = dc || wt_frame;
  if (!explicit_probe) {
    explicit_probe =
        book.wt_single_mixed_tracking_enabled() && book.wt_probe_capable() && book.wt_single_mixed_receipts();
  }
  if (topology_only) return explicit_probe ? book.explicit_capacity_topology_current() : book.wt_single_base_only();
  const auto now = platform::runtime::now();
  if (explicit_probe) return book.explicit_capacity_topology_current() && book.explicit_audio_ready(now);
  return book.wt_single_base_only() && book.wt_single_audio_ready(now);
}

bool capacity_event_allowed(CapacityBook& book, std::uint32_t open_event, CapacityWants wants, bool topology_only,
                            bool game_mode) {
  if (open_event != 0) return false;
  return capacity_topology_active(book, wants, topology_only, game_mode);
}

bool dc_source_geometry_current(bool dc_probe_capable, const dc_capacity::DcSourceGeometry* geometry) {
  if (!dc_probe_capable || geometry == nullptr || !geometry->present) return true;
  // An empty test means the source has detached, so it counts as changed and is not called.
  return geometry->current && geometry->current();
}

}  // namespace tavric_host::link_tick
