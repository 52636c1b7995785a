/*
 * Adds up what a session's primary video, secondary lanes, audio and control need at the IP level,
 * and stages the result as a maximum rate in a shared atomic word. requested_network_ceiling turns
 * payload demand into wire rates through two projections and returns the total with a copy of the
 * inputs behind it. StagedCeiling::restage compares those inputs with the ones it last stored, so
 * the caller computes first and restages second. Sums are checked or widened, since a wrapped
 * 32-bit total would look like a small valid rate.
 */
#include "host/policy/native_googcc_root/ceiling.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "host/policy/native_policy/switches.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_root {
namespace {

constexpr const char* kCeilingTarget = "tavric_host::native_googcc_root";
constexpr std::uint32_t kPpm = 1'000'000;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const char* codec_name(native_policy::NativeCodec codec) {
  switch (codec) {
    case native_policy::NativeCodec::H264: return "H264";
    case native_policy::NativeCodec::Hevc: return "Hevc";
    case native_policy::NativeCodec::Av1: return "Av1";
  }
  return "?";
}

// Tests for room before adding, because unsigned addition would wrap silently: with b = 16,000, an
// a above 4,294,951,295 gives none.
std::optional<std::uint32_t> add_u32(std::uint32_t a, std::uint32_t b) {
  if (a > kU32Max - b) return std::nullopt;
  return a + b;
}

}  // namespace

std::string debug_text(const CeilingInputs& in) {
  std::ostringstream out;
  out << "CeilingInputs { base_top_bps: " << in.base_top_bps << ", chroma_top_bps: " << in.chroma_top_bps
      << ", chroma_allowed: " << (in.chroma_allowed ? "true" : "false") << ", codec: " << codec_name(in.codec)
      << ", protection_shaped: " << (in.protection_shaped ? "true" : "false") << ", audio_ip_bps: " << in.audio_ip_bps
      << ", control_ip_bps: " << in.control_ip_bps << ", lanes: [";
  for (std::size_t i = 0; i < in.lanes.size(); ++i) {
    out << (i ? ", " : "") << "(" << in.lanes[i].index << ", " << in.lanes[i].identity << ", "
        << in.lanes[i].base_payload_bps << ")";
  }
  out << "], secondary_geometry: ";
  if (const auto& g = in.secondary_geometry) {
    out << "Some(" << g->protection_numerator << "/" << g->protection_denominator << ", " << g->payload_numerator << "/"
        << g->payload_denominator << (g->dc ? ", dc" : "") << ")";
  } else {
    out << "None";
  }
  out << ", explicit_max_bps: ";
  if (in.explicit_max_bps) {
    out << "Some(" << *in.explicit_max_bps << ")";
  } else {
    out << "None";
  }
  out << " }";
  return out.str();
}

ladder_alloc::network::VideoProjection primary_projection(native_policy::ReservedPolicy& policy) {
  ladder_alloc::network::VideoProjection p;
  // An unprotected or ended policy, or another codec, keeps the projection's default protection
  // fraction. A share of 1/8 means wire = payload × 8/7, so 7,000,000 becomes 8,000,000; 4/19
  // means payload × 19/15.
  if (policy.protection_enabled() && !policy.ended()) {
    if (policy.codec() == native_policy::NativeCodec::H264) {
      p.protection_numerator = 1;
      p.protection_denominator = 8;
    } else if (policy.codec() == native_policy::NativeCodec::Hevc) {
      p.protection_numerator = 4;
      p.protection_denominator = 19;
    }
  }
  p.payload_numerator = policy.share_ppm();
  p.payload_denominator = kPpm;
  return p;
}

std::uint32_t lane_demand(const ladder_alloc::NativeLaneIntent& lane) noexcept {
  return lane.sid == 0 ? lane.primary_share : lane.bps;
}

// The same lane's primary_share is not part of this figure; it reaches the total through
// lane_demand, in the secondary sum.
std::uint32_t primary_payload_demand(const ladder_alloc::NativeSourceIntent& intent) noexcept {
  const auto it = std::ranges::find_if(intent.lanes, [](const auto& lane) { return lane.sid == 0; });
  return it == intent.lanes.end() ? 0 : it->bps;
}

std::optional<ladder_alloc::network::VideoProjection> secondary_geometry(const ladder_alloc::NativeSourceIntent& intent,
                                                                         const SecondaryGeometry& source) {
  std::uint32_t frame_rate_sum = 0;
  for (const auto& lane : intent.lanes) {
    // A lane that asks for nothing may lack a frame rate and adds nothing to the sum.
    if (lane_demand(lane) == 0) continue;
    if (lane.frame_rate == 0) return std::nullopt;
    const auto sum = add_u32(frame_rate_sum, lane.frame_rate);
    if (!sum) return std::nullopt;
    frame_rate_sum = *sum;
  }
  if (!source) return std::nullopt;
  return source(frame_rate_sum, intent.lanes);
}

std::expected<std::optional<Ceiling>, std::string> requested_network_ceiling(const CeilingSources& in) {
  // The null test has to come before ended(). This nullopt is a successful result holding no
  // ceiling, not the error branch.
  if (!in.demand || !in.policy || in.policy->ended() || !in.intent) return std::nullopt;
  const auto primary = primary_projection(*in.policy);
  const auto primary_ip = primary.ip_bps_for_payload(primary_payload_demand(*in.intent));
  if (!primary_ip) return std::unexpected(std::string("native primary ceiling exceeds representable wire rate"));
  const auto geometry = secondary_geometry(*in.intent, in.secondary_geometry);
  std::uint64_t secondary_sum = 0;
  // Runs over the primary lane too, which adds its primary_share here. Summing in 64 bits and
  // clamping keeps large demands from wrapping to a small one.
  for (const auto& lane : in.intent->lanes) secondary_sum += lane_demand(lane);
  const auto secondary_demand = static_cast<std::uint32_t>(std::min<std::uint64_t>(secondary_sum, kU32Max));
  std::uint32_t secondary_ip = 0;
  // Without demand a missing geometry does not matter and the secondary part stays 0; with demand
  // it leaves the ceiling unknown, so none is returned.
  if (secondary_demand != 0) {
    if (!geometry) return std::nullopt;
    const auto ip = geometry->ip_bps_for_payload(secondary_demand);
    if (!ip) return std::unexpected(std::string("native secondary ceiling exceeds representable wire rate"));
    secondary_ip = *ip;
  }
  std::optional<std::uint32_t> total = add_u32(in.demand->audio_ip_bps, in.demand->control_ip_bps);
  if (total) total = add_u32(*total, *primary_ip);
  if (total) total = add_u32(*total, secondary_ip);
  if (!total) return std::unexpected(std::string("aggregate native ceiling exceeds representable wire rate"));

  // explicit_max_bps does not lower the total. It is recorded so that a changed limit counts as a
  // moved input when restage compares.
  CeilingInputs inputs{.base_top_bps = in.intent->nominal_bps,
                       .chroma_top_bps = in.intent->primary_share,
                       .chroma_allowed = in.intent->flag,
                       .codec = in.policy->codec(),
                       .protection_shaped = in.policy->protection_enabled() && !in.policy->ended() &&
                                            in.policy->codec() != native_policy::NativeCodec::Av1,
                       .audio_ip_bps = in.demand->audio_ip_bps,
                       .control_ip_bps = in.demand->control_ip_bps,
                       .lanes = {},
                       .secondary_geometry = geometry,
                       .explicit_max_bps = in.explicit_max_bps};
  for (const auto& lane : in.intent->lanes) inputs.lanes.push_back({lane.sid, lane.epoch, lane.bps});
  return Ceiling{*total, std::move(inputs)};
}

std::optional<std::uint64_t> source_plan_network_cap(std::optional<std::uint32_t> native_base_bps,
                                                     const native_policy::ReservedPolicy* policy) {
  if (!native_base_bps || policy == nullptr) return std::nullopt;
  const std::uint64_t share = native_policy::clamp_payload_share(policy->share_ppm());
  // Rounds up, so the cap does not fall short of the base: 1,000,001 at 800,000 ppm is
  // 1,250,001.25 and gives 1,250,002. The product is formed in 64 bits, where a 32-bit rate times
  // 1,000,000 fits.
  return (std::uint64_t{*native_base_bps} * kPpm + share - 1) / share;
}

std::uint32_t StagedCeiling::staged_max_bps() const noexcept {
  return static_cast<std::uint32_t>(cell_->load(std::memory_order_acquire) & 0xffff'ffffU);
}

bool StagedCeiling::restage(const Ceiling& ceiling, std::optional<std::uint32_t> explicit_max_bps) {
  // Equality covers the lanes in their order as well. The explicit_max_bps argument is not
  // compared, so a change to it takes effect only along with a change in the inputs.
  if (inputs_ && *inputs_ == ceiling.second) return false;
  std::uint32_t staged = std::max(ceiling.first, kMinNativeBps);
  // The floor is applied to both sides, so the result is at least 400,000: a total of 9,000,000
  // with a limit of 100,000 stages 400,000.
  if (explicit_max_bps) staged = std::min(staged, std::max(*explicit_max_bps, kMinNativeBps));
  const std::uint64_t before = cell_->exchange(word(staged), std::memory_order_acq_rel);
  // Has to be taken before inputs_ is overwritten below.
  const std::string inputs_before = inputs_ ? debug_text(*inputs_) : std::string("none");
  inputs_ = ceiling.second;
  TAVRIC_INFO(kCeilingTarget, "native ceiling restaged: a real ceiling input moved", {"staged_max_bps", staged},
              {"previous_max_bps", static_cast<std::uint32_t>(before & 0xffff'ffffU)},
              {"inputs_before", inputs_before});
  return true;
}

}  // namespace tavric_host::native_googcc_root
