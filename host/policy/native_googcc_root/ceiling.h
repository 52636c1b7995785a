// The rate ceiling a native session's congestion controller works under: the
// primary video at its top rate with its protection overhead, the secondary
// streams, audio and control, all at the IP level.
//
//   CeilingSources in{.demand = negotiated_demand, .policy = policy, .intent = allocator.native_source_intent(now_us),
//                     .secondary_geometry = geometry};
//   auto ceiling = requested_network_ceiling(in);          // error, none, or (total, inputs)
//   if (ceiling && *ceiling) staged.restage(**ceiling, explicit_top);
//
// The staged constraints cross to the pacer in one 64-bit word: the minimum
// rate in the high 32 bits, the staged maximum in the low 32.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/ladder_alloc/network/projection.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/native_policy/book.h"

namespace tavric_host::native_googcc_root {

inline constexpr std::uint32_t kMinNativeBps = 400'000;
inline constexpr std::uint32_t kDefaultMaxNativeBps = 24'000'000;

// The audio and control demand of a negotiated session, IP bit/s.
struct AudioControlDemand {
  std::uint32_t audio_ip_bps = 0;
  std::uint32_t control_ip_bps = 0;
};

struct CeilingLane {
  std::uint32_t index = 0;
  std::uint32_t identity = 0;
  std::uint32_t base_payload_bps = 0;
  bool operator==(const CeilingLane&) const = default;
};

// What a ceiling was computed from; a restage needs one of these to move.
struct CeilingInputs {
  std::uint32_t base_top_bps = 0;
  std::uint32_t chroma_top_bps = 0;
  bool chroma_allowed = false;
  native_policy::NativeCodec codec = native_policy::NativeCodec::H264;
  bool protection_shaped = false;
  std::uint32_t audio_ip_bps = 0;
  std::uint32_t control_ip_bps = 0;
  std::vector<CeilingLane> lanes;
  std::optional<ladder_alloc::network::VideoProjection> secondary_geometry;
  std::optional<std::uint32_t> explicit_max_bps;
  bool operator==(const CeilingInputs&) const = default;
};

// "CeilingInputs { base_top_bps: …, … }", the fields in order.
std::string debug_text(const CeilingInputs& inputs);

// Given the secondary lanes' frame-rate sum and the lanes, their projection.
using SecondaryGeometry = std::function<std::optional<ladder_alloc::network::VideoProjection>(
    std::uint32_t frame_rate_sum, const std::vector<ladder_alloc::NativeLaneIntent>& lanes)>;

struct CeilingSources {
  // None: no negotiated audio demand yet.
  std::optional<AudioControlDemand> demand;
  // The installed native policy; none or ended gives no ceiling.
  std::shared_ptr<native_policy::ReservedPolicy> policy;
  std::optional<ladder_alloc::NativeSourceIntent> intent;
  SecondaryGeometry secondary_geometry;
  std::optional<std::uint32_t> explicit_max_bps;
};

// The primary video's projection: the codec's protection share while the
// policy is protected and live, and its payload share.
ladder_alloc::network::VideoProjection primary_projection(native_policy::ReservedPolicy& policy);

// The demand a lane asks of the network: its chroma demand for the primary
// lane, its base demand for every other.
std::uint32_t lane_demand(const ladder_alloc::NativeLaneIntent& lane) noexcept;
// The base demand of the first primary lane, 0 without one.
std::uint32_t primary_payload_demand(const ladder_alloc::NativeSourceIntent& intent) noexcept;
// The secondary lanes' projection, none when a lane with demand has no frame
// rate, the sum overflows or the source gives none.
std::optional<ladder_alloc::network::VideoProjection> secondary_geometry(const ladder_alloc::NativeSourceIntent& intent,
                                                                         const SecondaryGeometry& source);

using Ceiling = std::pair<std::uint32_t, CeilingInputs>;
// An error when a part does not fit 32 bits; none when an input is absent.
std::expected<std::optional<Ceiling>, std::string> requested_network_ceiling(const CeilingSources& in);

// The network-level cap the primary source plan implies: its admission base
// turned back into the wire rate that yields it. `native_base_bps` is none
// when there is no plan or it serves no native viewer.
std::optional<std::uint64_t> source_plan_network_cap(std::optional<std::uint32_t> native_base_bps,
                                                     const native_policy::ReservedPolicy* policy);

// The controller's staged rate constraints for one session.
class StagedCeiling {
 public:
  explicit StagedCeiling(std::shared_ptr<std::atomic<std::uint64_t>> cell) : cell_(std::move(cell)) {}

  // Restages when an input really moved (a new total alone never does);
  // true when it stored a new maximum.
  bool restage(const Ceiling& ceiling, std::optional<std::uint32_t> explicit_max_bps);
  const std::optional<CeilingInputs>& inputs() const noexcept { return inputs_; }
  std::uint32_t staged_max_bps() const noexcept;

  static std::uint64_t word(std::uint32_t max_bps) noexcept { return (std::uint64_t{kMinNativeBps} << 32) | max_bps; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> cell_;
  std::optional<CeilingInputs> inputs_;
};

}  // namespace tavric_host::native_googcc_root
