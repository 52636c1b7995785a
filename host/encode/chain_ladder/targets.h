// What a chain's ladder publishes for its encoder, and the two optional
// start-up records read from the environment when a ladder is armed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace tavric_host::chain_ladder {

struct ChainTargets {
  std::uint64_t step = 0;         // rung index in force; 0 is the top
  std::uint64_t bottom_step = 0;  // index of the last rung
  std::uint32_t bitrate_bps = 0;
  std::uint32_t chroma_bps = 0;
  std::uint32_t fps_cap = 0;  // 0: none
  std::uint8_t codec = 0;     // 0 the base codec (H.264 or HEVC), 2 AV1
  bool operator==(const ChainTargets&) const = default;
};

inline constexpr std::uint8_t kCodecBase = 0;
inline constexpr std::uint8_t kCodecAv1 = 2;

// The data-channel first-key budget: a start rung whose key frame fits the
// bytes TCP slow start delivers in the first second.
struct FirstKeyBudget {
  std::uint64_t start_index = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t rtt_us = 0;
  std::uint64_t window_us = 1'000'000;
  std::uint32_t rung_bps = 0;
  std::uint32_t target_bps = 0;
  bool operator==(const FirstKeyBudget&) const = default;
};

// The WebTransport start-up bootstrap: the chain starts at a fixed rung and
// stays clamped there until feedback has flowed for 5 seconds.
struct WtStartupBootstrap {
  enum class Phase : std::uint8_t { Waiting, Armed, Released };
  Phase phase = Phase::Released;  // released also stands for no bootstrap
  std::uint64_t armed_at_us = 0;
  std::uint64_t start_index = 0;
  std::uint32_t bps = 0;
  bool operator==(const WtStartupBootstrap&) const = default;
};

// `TAVRIC_WT_STARTUP_BOOTSTRAP` = "1" enables it; `TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS`
// (default 6) picks the first rung at or below that rate. Read at every call.
std::optional<WtStartupBootstrap> startup_bootstrap_from_env(std::uint32_t top_bps);
// `TAVRIC_DC_FIRST_KEY_BUDGET` = "1" enables it; `TAVRIC_DC_FIRST_KEY_RTT_MS`
// (default 240) sets the assumed round trip.
std::optional<FirstKeyBudget> first_key_budget_from_env(std::uint32_t top_bps);
// The data-channel start-up rung: `TAVRIC_DC_STARTUP_PROMOTION` = "1" and
// `TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS` (default 6). None when not enabled.
std::optional<std::uint64_t> dc_promotion_index_from_env(std::uint32_t top_bps);

}  // namespace tavric_host::chain_ladder
