/*
 * Decides from numbers the caller passes in whether a capacity probe may add load, and builds the
 * plan for a running one. Only the switches come from outside, read from the environment on
 * request; nothing is kept between calls. The byte sums and products go through sat_add and
 * sat_mul, so huge counts cannot wrap into a wrong comparison.
 */
#include "host/viewer_feedback/link_tick/capacity.h"

#include "host/viewer_feedback/link_tick/tick_common.h"
#include "platform/env/env.h"

namespace tavric_host::link_tick {

ProbeSwitches ProbeSwitches::read() {
  return {platform::env::read("TAVRIC_WT_CAPACITY_PROBE").text() != "0",
          platform::env::read("TAVRIC_DC_CAPACITY_PROBE").text() == "1",
          platform::env::read("TAVRIC_WT_FRAME_CAPACITY_PROBE").text() == "1"};
}

bool demand_ready(const ProbeSwitches& switches, const DemandFlags& flags,
                  std::span<const media_core::ladder::RateSecond> window, std::uint64_t undelivered_ms,
                  std::uint32_t rung_bps, std::uint64_t now_us) noexcept {
  bool ready = !switches.wt_single || !flags.wt_probe_capable || (switches.dc && flags.dc_probe_capable) ||
               (switches.wt_frame && flags.frame_probe_capable);
  if (!ready && flags.single_mixed_tracking && flags.wt_probe_capable && flags.mixed_receipts_seen) ready = true;
  if (!ready) {
    // Testing `at <= now_us` first keeps the unsigned subtraction from wrapping, so activity
    // stamped in the future counts as none.
    const std::uint64_t at = flags.latest_activity_us;
    ready = at <= now_us && now_us - at <= kDemandActivityUs;
  }
  // The size test must come before last(3), which is undefined on a shorter span.
  if (window.size() < 3 || undelivered_ms > kDemandUndeliveredMs) return false;
  std::uint64_t offered = 0;
  std::uint64_t delivered = 0;
  for (const auto& s : window.last(3)) {
    offered = sat_add(offered, s.offered_bytes);
    delivered = sat_add(delivered, s.delivered_bytes);
  }
  // At a rung of 6 Mbit/s, 750000 bytes a second, light means under 1800000 bytes offered over the
  // three seconds.
  const bool light = sat_mul(offered, 100) < sat_mul(rung_bps / 8, 240);
  const bool delivering = sat_mul(delivered, 100) >= sat_mul(offered, 90);
  return ready && (light || delivering);
}

std::optional<feedback::CapacityPlan> capacity_plan(bool topology_active,
                                                    const std::optional<media_core::ladder::CapacityProbe>& probe,
                                                    std::uint32_t probe_rung_bps, std::uint64_t evidence_age_us,
                                                    std::uint64_t undelivered_ms) noexcept {
  // An evidence age of 0 gives no plan, just as one of 2 s or more does.
  if (!topology_active || !probe || evidence_age_us == 0 || evidence_age_us >= kPlanEvidenceAgeUs ||
      undelivered_ms > kPlanUndeliveredMs) {
    return std::nullopt;
  }
  return feedback::CapacityPlan{probe->id, probe_rung_bps};
}

}  // namespace tavric_host::link_tick
