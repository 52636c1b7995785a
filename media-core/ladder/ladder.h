// The quality ladder: the rates a stream steps through, highest first, and the
// values a ladder controller reads and reports (controller.h holds the
// controller itself).
//
// Rung index 0 is the top rate; a larger index is a lower rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace media_core::ladder {

// `top`, then each standard rung below it.
inline std::vector<std::uint32_t> build_ladder(std::uint32_t top) {
  std::vector<std::uint32_t> rungs{top};
  for (const std::uint32_t r : {12'000'000u, 6'000'000u, 3'000'000u, 1'500'000u, 750'000u, 400'000u}) {
    if (r < top) rungs.push_back(r);
  }
  return rungs;
}

// Index of the first (highest) rung at or below `percent` % of the delivered
// rate in bits; the last index when none is. `ladder` must not be empty.
inline std::size_t rung_at_or_below_delivery(const std::vector<std::uint32_t>& ladder, std::uint64_t delivered_bytes,
                                             std::uint64_t percent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto mul = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  const std::uint64_t bits = mul(mul(delivered_bytes, 8), percent) / 100;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i] <= bits) return i;
  }
  return ladder.size() - 1;
}

enum class Tier : std::uint8_t { Av1 = 0, Main = 1 };
inline const char* tier_name(Tier t) noexcept { return t == Tier::Av1 ? "Av1" : "Main"; }

// How the first step-up after start-up is made.
enum class StartupFirstProbe : std::uint8_t {
  Ordinary = 0,   // like any other
  SkipHold = 1,   // the first trial starts on the first healthy tick
  TargetTop = 2,  // the first trial aims at the cap rung
};

// The codec a desktop tick prefers; 1 is never produced.
enum class LadderCodec : std::uint8_t { H264 = 0, Av1 = 2 };

// One second of one chain's media.
struct RateSecond {
  std::uint64_t offered_bytes = 0;
  std::uint64_t delivered_bytes = 0;
  bool operator==(const RateSecond&) const = default;
};

// How long the local send queue would take to drain, and what it may hold.
struct LocalQueuePressure {
  std::uint64_t pending_ms = 0;
  std::uint64_t budget_ms = 0;
};

// Over the last three seconds (fewer if fewer exist): d = min(delivered sum,
// offered sum minus the undelivered bytes) / 3, always divided by 3. Returns
// (max(d, floor), d).
inline std::pair<std::uint64_t, std::uint64_t> desktop_jump_rate_from(std::uint64_t floor,
                                                                      std::uint64_t undelivered_bytes,
                                                                      std::span<const RateSecond> seconds) {
  const std::size_t from = seconds.size() > 3 ? seconds.size() - 3 : 0;
  std::uint64_t offered = 0;
  std::uint64_t delivered = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = from; i < seconds.size(); ++i) {
    offered = seconds[i].offered_bytes > kMax - offered ? kMax : offered + seconds[i].offered_bytes;
    delivered = seconds[i].delivered_bytes > kMax - delivered ? kMax : delivered + seconds[i].delivered_bytes;
  }
  const std::uint64_t net = offered > undelivered_bytes ? offered - undelivered_bytes : 0;
  const std::uint64_t d = (delivered < net ? delivered : net) / 3;
  return {d > floor ? d : floor, d};
}

// What a tick reports about step-up trials and capacity probes.
struct ProbeNone {
  bool operator==(const ProbeNone&) const = default;
};
struct ProbeStarted {
  std::uint32_t from_bps = 0;
  std::uint32_t to_bps = 0;
  Tier tier = Tier::Main;
  bool restrained = false;
  bool operator==(const ProbeStarted&) const = default;
};
struct ProbeConfirmed {
  std::uint32_t bps = 0;
  bool operator==(const ProbeConfirmed&) const = default;
};
struct ProbePartial {
  Tier tier = Tier::Main;
  std::uint32_t capacity_bps = 0;
  std::uint32_t trial_bps = 0;
  bool operator==(const ProbePartial&) const = default;
};
struct ProbeInconclusive {
  std::uint32_t bps = 0;
  std::uint32_t offered_pct = 0;
  bool operator==(const ProbeInconclusive&) const = default;
};
struct ProbeFailed {
  std::uint32_t bps = 0;
  const char* why = "";  // static text
  bool operator==(const ProbeFailed& o) const { return bps == o.bps && std::string_view(why) == o.why; }
};
using ProbeEvent = std::variant<ProbeNone, ProbeStarted, ProbeConfirmed, ProbePartial, ProbeInconclusive, ProbeFailed>;

// "Started from_bps=... to_bps=... tier=Main restrained=false": the variant,
// then its fields in order.
std::string probe_event_text(const ProbeEvent& event);

}  // namespace media_core::ladder
