#include "host/viewer_feedback/link_tick/start_rung.h"

#include <limits>

#include "host/encode/chain_ladder/targets.h"
#include "host/viewer_feedback/link_tick/watchdogs.h"
#include "platform/env/env.h"

namespace tavric_host::link_tick {

std::uint32_t bootstrap_megabits() {
  const platform::env::Value v = platform::env::read("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS");
  const auto text = v.text();
  if (!text) return kBootstrapMbpsDefault;
  const auto parsed = parse_decimal_switch(*text, std::numeric_limits<std::uint32_t>::max());
  return parsed ? static_cast<std::uint32_t>(*parsed) : kBootstrapMbpsDefault;
}

std::size_t bootstrap_index(const std::vector<std::uint32_t>& rungs, std::uint32_t megabits) noexcept {
  const std::uint64_t bps = std::uint64_t{megabits} * 1'000'000;
  if (bps > std::numeric_limits<std::uint32_t>::max()) return 0;
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (rungs[i] <= bps) return i;
  }
  return 0;
}

bool startup_promotion_enabled() { return platform::env::read("TAVRIC_DC_STARTUP_PROMOTION").text() == "1"; }

std::size_t session_start_index(std::uint32_t top_bps, bool promotion, std::size_t bootstrap_index) {
  std::size_t start = promotion ? bootstrap_index : 0;
  if (const auto wt = chain_ladder::startup_bootstrap_from_env(top_bps)) start = wt->start_index;
  if (const auto first = chain_ladder::first_key_budget_from_env(top_bps); first && first->start_index >= start) {
    start = first->start_index;
  }
  return start;
}

}  // namespace tavric_host::link_tick
