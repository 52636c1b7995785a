// The link tick's side of explicit capacity probing: which probe kinds are
// switched on, whether the viewer's demand leaves room for a probe, and the
// capacity plan the lanes follow while a probe runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "media-core/ladder/controller.h"
#include "media-core/ladder/ladder.h"

namespace tavric_host::link_tick {

struct ProbeSwitches {
  bool wt_single = true;  // TAVRIC_WT_CAPACITY_PROBE: on unless exactly "0"
  bool dc = false;        // TAVRIC_DC_CAPACITY_PROBE: exactly "1"
  bool wt_frame = false;  // TAVRIC_WT_FRAME_CAPACITY_PROBE: exactly "1"
  bool any() const noexcept { return wt_single || dc || wt_frame; }
  // Reads the three switches now.
  static ProbeSwitches read();
};

// What the book says about the viewer's probe support and activity.
struct DemandFlags {
  bool wt_probe_capable = false;
  bool dc_probe_capable = false;
  bool frame_probe_capable = false;
  bool single_mixed_tracking = false;  // mixed single-stream tracking is on
  bool mixed_receipts_seen = false;
  std::uint64_t latest_activity_us = 0;  // wall µs; 0: none
};

inline constexpr std::uint64_t kDemandActivityUs = 3'000'000;
inline constexpr std::uint64_t kDemandUndeliveredMs = 299;

// Whether a probe may add load now: the viewer either cannot be probed on
// WebTransport, takes an explicit probe kind, or was active within 3 s; and
// the last 3 seconds (there must be 3) were either well below the rung (the
// offered bytes under 2.4 times a second at the rung) or delivered at least
// 90 %, with no more than 299 ms undelivered.
bool demand_ready(const ProbeSwitches& switches, const DemandFlags& flags,
                  std::span<const media_core::ladder::RateSecond> window, std::uint64_t undelivered_ms,
                  std::uint32_t rung_bps, std::uint64_t now_us) noexcept;

inline constexpr std::uint64_t kPlanEvidenceAgeUs = 2'000'000;
inline constexpr std::uint64_t kPlanUndeliveredMs = 1'000;

// The plan for the lanes while a probe runs on a fresh, drained link.
std::optional<feedback::CapacityPlan> capacity_plan(bool topology_active,
                                                    const std::optional<media_core::ladder::CapacityProbe>& probe,
                                                    std::uint32_t probe_rung_bps, std::uint64_t evidence_age_us,
                                                    std::uint64_t undelivered_ms) noexcept;

}  // namespace tavric_host::link_tick
