// Whether the session's link estimator may run an explicit capacity probe on
// the session's current lane topology.
//
// A probe kind counts only when the estimator wants it and the viewer can
// take it. Data-channel and WebTransport frame probes are explicit; a
// WebTransport single-stream probe is explicit only while mixed single-stream
// tracking is on with its receipts, and otherwise needs the single lane to
// carry base video alone. Audio readiness is asked only after the topology
// passed, and never when `topology_only` is set. Game mode refuses all.
//
//   if (!capacity_event_allowed(book, open_event, wt, dc, frame, trial_running, game)) withdraw_trial();
#pragma once

#include <chrono>
#include <cstdint>

#include "host/viewer_feedback/dc_capacity/source_geometry.h"

namespace tavric_host::link_tick {

// What the predicates read of the session feedback book.
class CapacityBook {
 public:
  virtual ~CapacityBook() = default;
  // The viewer's probe capabilities (acquire loads).
  virtual bool wt_probe_capable() const = 0;
  virtual bool dc_probe_capable() const = 0;
  virtual bool wt_frame_probe_capable() const = 0;
  virtual bool wt_single_mixed_receipts() const = 0;
  // TAVRIC_WT_SINGLE_MIXED_CAPACITY is exactly "1" (once per process).
  virtual bool wt_single_mixed_tracking_enabled() const = 0;
  // The explicit capacity topology (lanes, audio, chroma) is as when probing
  // was planned.
  virtual bool explicit_capacity_topology_current() = 0;
  // The WebTransport single lane carries base video only.
  virtual bool wt_single_base_only() = 0;
  // Audio will not disturb a capacity window now.
  virtual bool explicit_audio_ready(std::chrono::steady_clock::time_point now) = 0;
  virtual bool wt_single_audio_ready(std::chrono::steady_clock::time_point now) = 0;
};

struct CapacityWants {
  bool wt_single = false;
  bool dc = false;
  bool wt_frame = false;
};

bool capacity_topology_active(CapacityBook& book, CapacityWants wants, bool topology_only, bool game_mode);
// As `capacity_topology_active`, and false while an event is already open
// (`open_event` not 0).
bool capacity_event_allowed(CapacityBook& book, std::uint32_t open_event, CapacityWants wants, bool topology_only,
                            bool game_mode);

// A capacity outcome is judged only on the source geometry its probe was
// offered: with data-channel probing capable and a geometry recorded, the
// geometry's source must still be attached (its test present) and report the
// same geometry now. Without either there is nothing to hold it to.
bool dc_source_geometry_current(bool dc_probe_capable, const dc_capacity::DcSourceGeometry* geometry);

}  // namespace tavric_host::link_tick
