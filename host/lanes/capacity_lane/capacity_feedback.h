// What a capacity lane asks of its session's feedback book: the current
// capacity plan and its version watch, the reservation that lets one lane of
// the session run a train, the probe windows it registers and finishes, the
// unit bookings of a running window, and the book's capability flags. The
// session's real book implements it; tests use a scripted one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media-core/ladder/probe_window_evidence.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/watch.h"

namespace tavric_host::capacity_lane {

struct ProbeIdentity {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  friend bool operator==(const ProbeIdentity&, const ProbeIdentity&) = default;
};

// A capacity unit as the book keys it: a media frame by its frame id, a
// probe marker by its sequence (the marker kind above the low 32 bits), so
// the two never collide.
using UnitKey = std::uint64_t;
inline constexpr UnitKey media_unit(std::uint32_t fid) noexcept { return fid; }
inline constexpr UnitKey marker_unit(std::uint16_t seq) noexcept { return (UnitKey{2} << 32) | seq; }
inline constexpr bool is_marker_unit(UnitKey unit) noexcept { return (unit >> 32) == 2; }
inline constexpr std::uint32_t unit_payload(UnitKey unit) noexcept { return static_cast<std::uint32_t>(unit); }

struct CapacityPlan {
  std::uint64_t trial_id = 0;
  std::uint32_t rate_bps = 0;
  friend bool operator==(const CapacityPlan&, const CapacityPlan&) = default;
};

// Receipts of a single-stream diagnostic probe train.
struct ProbeReceipts {
  ProbeIdentity probe;
  std::uint64_t sent_units = 0;
  std::uint64_t received_units = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t receive_span_us = 0;
  std::vector<std::uint32_t> missing_units;
};

class CapacityFeedback {
 public:
  virtual ~CapacityFeedback() = default;

  virtual std::optional<CapacityPlan> wt_capacity_plan() = 0;
  // A receiver that has seen the version current now.
  virtual platform::runtime::watch::Receiver<std::uint64_t> subscribe_plan() = 0;

  virtual bool explicit_capacity_topology_current() = 0;
  virtual bool wt_single_base_only() = 0;
  virtual bool explicit_audio_ready(platform::runtime::Instant now) = 0;
  virtual bool wt_single_audio_ready(platform::runtime::Instant now) = 0;
  virtual bool wt_capacity_blocked() = 0;
  // The viewer's latest acknowledged frame on the lane at `epoch` (none
  // before its first acknowledgement): a block that a probe with missing
  // receipts left is lifted once the acknowledgements move past it.
  virtual void observe_wt_capacity_feedback(std::uint32_t epoch, std::optional<std::uint32_t> acked_fid) = 0;
  // The egress side's video permission for the lane; none when never
  // installed.
  virtual std::optional<bool> video_permission(std::uint32_t sid, std::uint32_t epoch) = 0;
  virtual bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t rate_bps) = 0;
  // The next value of the session-wide probe counter; none once exhausted.
  virtual std::optional<std::uint32_t> next_probe_id() = 0;
  virtual bool begin_explicit_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id, std::uint32_t rate_bps,
                                             platform::runtime::Instant start, bool frame, bool mixed) = 0;
  virtual bool begin_wt_capacity_probe(const ProbeIdentity& id, std::uint64_t trial_id, std::uint32_t rate_bps) = 0;
  // Releases the session's capacity reservation.
  virtual void settle_wt_capacity(std::uint64_t probe_framed_bytes) = 0;
  virtual void clear_dc_capacity_probe(const ProbeIdentity& id) = 0;
  virtual void clear_wt_probe(const ProbeIdentity& id) = 0;
  virtual std::optional<media_core::ladder::ProbeWindowEvidence> finish_explicit_capacity_probe(
      const ProbeIdentity& id, std::uint32_t v0, std::uint32_t v1, bool frame, bool mixed) = 0;
  virtual std::optional<media_core::ladder::ProbeWindowEvidence> finish_wt_capacity_probe(const ProbeIdentity& id,
                                                                                          std::uint32_t v0,
                                                                                          std::uint32_t v1) = 0;
  virtual std::optional<ProbeReceipts> finish_wt_probe() = 0;

  virtual bool reserve_wt_frame_capacity_unit(const ProbeIdentity& id, UnitKey unit, std::uint64_t len) = 0;
  virtual bool reserve_dc_capacity_unit(const ProbeIdentity& id, UnitKey unit, std::uint64_t len,
                                        platform::runtime::Instant now) = 0;
  // False when the booked unit could not be completed.
  virtual bool complete_dc_capacity_unit(const ProbeIdentity& id, UnitKey unit, platform::runtime::Instant now) = 0;
  virtual void abandon_dc_capacity_unit(const ProbeIdentity& id, UnitKey unit) = 0;

  // Marker sends.
  virtual bool lane_admitted(std::uint32_t sid, std::uint32_t epoch) = 0;
  // Mixed chroma capacity is active for the session.
  virtual bool mixed_chroma_capacity() = 0;
  // Media bytes offered into the explicit probe's window; none without an
  // explicit book entry.
  virtual std::optional<std::uint64_t> explicit_capacity_offered_bytes(const ProbeIdentity& id) = 0;
  virtual bool wt_frame_marker_ready(const ProbeIdentity& id) = 0;
  virtual bool reserve_wt_capacity_marker(const ProbeIdentity& id, std::uint16_t seq, std::uint64_t framed,
                                          std::uint64_t train_total) = 0;
  // The marker's write began at `sent` and was taken at `received`.
  virtual void complete_wt_capacity_probe(const ProbeIdentity& id, std::uint16_t seq, platform::runtime::Instant sent,
                                          platform::runtime::Instant received) = 0;
  virtual void abandon_wt_probe(const ProbeIdentity& id, std::uint16_t seq) = 0;

  // The single-stream diagnostic probe train of a lane.
  virtual bool begin_wt_probe(std::uint32_t sid, std::uint32_t epoch) = 0;
  virtual bool reserve_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq, std::uint64_t framed) = 0;
  virtual void complete_wt_probe(std::uint32_t sid, std::uint32_t epoch, std::uint16_t seq) = 0;

  // Mixed tracking switches and the book's capability flags.
  virtual bool mixed_chroma_tracking() = 0;
  virtual bool wt_single_mixed_tracking() = 0;
  virtual bool probe_capable() = 0;
  virtual bool dc_probe_capable() = 0;
  virtual bool frame_probe_capable() = 0;
  virtual bool mixed_chroma_receipts() = 0;
  virtual bool wt_single_mixed_receipts() = 0;
};

}  // namespace tavric_host::capacity_lane
