/*
 * Turns the figures of a link-tick pass into decisions on chroma, codec, limiter, headroom and the
 * seconds to read. Apart from evaluate_chroma_gate, which advances a gate the caller keeps between
 * calls, the functions depend on their arguments alone. Extreme clocks, rates and frame counts are
 * clamped or saturated instead of wrapping.
 */
#include "host/viewer_feedback/link_tick/publication.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/viewer_feedback/link_tick/tick_common.h"

namespace tavric_host::link_tick {

bool chroma_rate_condition(bool producer_chroma444, std::optional<media_core::ladder::Tier> tier,
                           std::uint32_t rung_bps, bool prefers_hevc) noexcept {
  if (!producer_chroma444) return false;
  if (!tier) return rung_bps > 1'500'000 && !prefers_hevc;
  if (*tier == media_core::ladder::Tier::Main) return rung_bps > 2'999'999;
  return false;
}

std::uint8_t ladder_codec_choice(std::optional<media_core::ladder::Tier> tier, bool prefers_hevc,
                                 std::uint8_t source_codec_policy, bool hevc_built) noexcept {
  std::uint8_t choice = 0;
  if (tier) {
    choice = *tier == media_core::ladder::Tier::Av1 ? 2 : 0;
  } else {
    choice = prefers_hevc ? 1 : 0;
  }
  switch (source_codec_policy) {
    case 2: return hevc_built ? 1 : 0;
    case 1: return 2;
    // Policy 0 rewrites only choice 0, so an AV1 tier keeps 2 even where HEVC is built.
    case 0: return choice == 0 && hevc_built ? 1 : choice;
    default: return choice;
  }
}

std::string_view budget_limiter(std::uint64_t ack_age_ms, std::uint64_t encode_submit_us) noexcept {
  if (ack_age_ms >= kLinkLimitedAckMs) return "link";
  if (encode_submit_us > kEncodeLimitedSubmitUs) return "encode";
  return "none";
}

std::uint64_t link_headroom_pct(std::uint64_t delivery_bytes_per_s, std::uint32_t rung_bps) noexcept {
  // Bytes become bits, then percent: 750,000 bytes/s against 6,000,000 bit/s gives 100. A wrapped
  // product could report tiny headroom for a huge rate, hence the saturating steps.
  const std::uint64_t pct = sat_mul(sat_mul(delivery_bytes_per_s, 8), 100) / std::max<std::uint64_t>(rung_bps, 1);
  return std::min<std::uint64_t>(pct, 999);
}

void evaluate_chroma_gate(ChromaGate& gate, bool& open, const std::optional<GateSample>& sample,
                          std::uint64_t now_us) noexcept {
  if (gate.state == kGateOpen || !sample) return;
  const std::uint64_t age = now_us > sample->at_us ? now_us - sample->at_us : 0;
  // A window too large for microseconds is always fresh.
  const bool fresh = gate.fresh_ms > std::numeric_limits<std::uint64_t>::max() / 1'000 || age <= gate.fresh_ms * 1'000;
  if (!fresh) return;
  // Clamped because a plain narrowing would turn 4,294,967,296 frames into 0.
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(sample->frames, UINT32_MAX));
  if (gate.state == kGateWaiting) {
    gate.state = kGateCounting;
    // The first fresh sample only sets the baseline, whatever its count, so opening a waiting gate
    // takes at least two calls.
    gate.baseline = std::max(gate.baseline_floor, frames);
    return;
  }
  const std::uint32_t beyond = frames > gate.baseline ? frames - gate.baseline : 0;
  if (beyond >= gate.frames_required) {
    open = true;
    gate.state = kGateOpen;
  }
}

PassWindow pass_window(std::uint64_t now_us, bool capacity_pass, std::uint64_t previous_full_end) noexcept {
  const std::uint64_t to = now_us / 1'000'000;
  // The second in progress is left out: at 60.5 s `to` is 60, and a capacity pass reads seconds
  // 57, 58 and 59.
  if (capacity_pass) return {to >= 3 ? to - 3 : 0, to};
  const std::uint64_t ten = to >= 10 ? to - 10 : 0;
  return {std::max(ten, previous_full_end), to};
}

std::uint64_t median_of(std::span<const std::uint64_t> values) {
  if (values.empty()) return 0;
  std::vector<std::uint64_t> sorted(values.begin(), values.end());
  std::ranges::sort(sorted);
  return sorted[sorted.size() / 2];
}

}  // namespace tavric_host::link_tick
