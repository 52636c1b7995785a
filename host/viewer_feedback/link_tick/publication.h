// The decisions a link-tick pass makes after the ladder has stepped, before
// the step becomes visible: whether the 4:4:4 chroma lane may run (its rate
// condition and the start-up gate), the codec choice the lanes' ladder state
// carries, whether the publication counts for the chains' ceilings, and the
// window of whole seconds a pass reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/viewer_feedback/link_tick/watchdogs.h"
#include "media-core/ladder/ladder.h"

namespace tavric_host::link_tick {

// The rate half of the chroma permission. Without a tier the rung must be
// above 1,500,000 bit/s and HEVC not preferred; `Main` needs 3,000,000 bit/s;
// `Av1` never; a producer without 4:4:4 chroma never.
bool chroma_rate_condition(bool producer_chroma444, std::optional<media_core::ladder::Tier> tier,
                           std::uint32_t rung_bps, bool prefers_hevc) noexcept;

// The codec choice of the ladder state (0 H.264, 1 HEVC, 2 AV1) from the
// step's tier, overridden by the primary chain's source codec policy: 2
// gives HEVC when it is built (else H.264), 1 gives AV1, 0 keeps the choice
// but turns H.264 into HEVC when HEVC is built.
std::uint8_t ladder_codec_choice(std::optional<media_core::ladder::Tier> tier, bool prefers_hevc,
                                 std::uint8_t source_codec_policy, bool hevc_built) noexcept;

inline constexpr std::uint64_t kAckAgeLiveMs = 10'000;
// A publication counts for the ceilings while the viewer acknowledged within
// 10 s or the estimate's signal flag is set.
constexpr bool publication_live(std::uint64_t ack_age_ms, bool signal_flag) noexcept {
  return ack_age_ms <= kAckAgeLiveMs || signal_flag;
}

inline constexpr std::uint64_t kLinkLimitedAckMs = 251;
inline constexpr std::uint64_t kEncodeLimitedSubmitUs = 8'000;
// What limits the session's rate, for the "budget" row: "link" once the
// viewer's acknowledgement is 251 ms old, else "encode" when a submission
// takes over 8 ms, else "none".
std::string_view budget_limiter(std::uint64_t ack_age_ms, std::uint64_t encode_submit_us) noexcept;
// The delivered rate as a percentage of the published rate (a rate of 0
// counts as 1), at most 999.
std::uint64_t link_headroom_pct(std::uint64_t delivery_bytes_per_s, std::uint32_t rung_bps) noexcept;

// One delivery sample of a live lane: when it was taken and how many frames
// the viewer had received by then.
struct GateSample {
  std::uint64_t at_us = 0;
  std::uint64_t frames = 0;
};
inline constexpr std::uint32_t kGateWaiting = 0;
inline constexpr std::uint32_t kGateCounting = 1;
inline constexpr std::uint32_t kGateOpen = 2;  // also: not gating

// Advances the start-up chroma gate with the first live lane's fresh sample:
// waiting takes the baseline (at least the gate's floor); counting opens the
// gate (`open` := true) once the frames beyond the baseline reach the count
// required. A stale sample (older than the freshness window) or none changes
// nothing.
void evaluate_chroma_gate(ChromaGate& gate, bool& open, const std::optional<GateSample>& sample,
                          std::uint64_t now_us) noexcept;

// A measured lane as a probe started on it: its stream and the value the
// book lists with it (the generation of its chain's targets it had seen).
struct ProbedLane {
  std::uint32_t sid = 0;
  std::uint64_t value = 0;
  bool operator==(const ProbedLane&) const = default;
};
// A chain's published targets as the probed-lanes check reads them.
struct ChainTargetsView {
  std::uint64_t generation = 0;
  std::optional<std::uint8_t> codec_choice;  // none on the AV1 tier
};
// Whether the lanes a running probe started on now carry its step: without
// a snapshot, yes; else every snapshotted lane's chain has targets newer than
// the lane's value, with a codec choice exactly when the tier is not AV1.
template <typename TargetsOf>
bool probed_lanes_at_target(const std::optional<std::vector<ProbedLane>>& snapshot, TargetsOf&& targets_of,
                            media_core::ladder::Tier tier) {
  if (!snapshot) return true;
  for (const ProbedLane& lane : *snapshot) {
    const std::optional<ChainTargetsView> targets = targets_of(lane.sid);
    if (!targets || lane.value >= targets->generation) return false;
    if (targets->codec_choice.has_value() == (tier == media_core::ladder::Tier::Av1)) return false;
  }
  return true;
}

// The whole seconds a pass reads, [from, to): a capacity pass the last 3
// seconds, a full pass the last 10 but not before the previous full window's
// end; never before 0.
struct PassWindow {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const PassWindow&) const = default;
};
PassWindow pass_window(std::uint64_t now_us, bool capacity_pass, std::uint64_t previous_full_end) noexcept;

// The element at half the sorted length; 0 for none.
std::uint64_t median_of(std::span<const std::uint64_t> values);

}  // namespace tavric_host::link_tick
