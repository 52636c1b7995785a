// The key-frame policy an AV1 encoder is created with, and the rule that
// keeps a finite period fixed while the same native reservation changes
// rates live (so a new frame rate is a live change, not a new encoder).
//
//   const GopPolicy gop = keep_creation_gop(previous, GopPolicy::native_finite(7, 149), true);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavric_host::av1_worker {

// The key-frame policy of an encoder.
struct GopPolicy {
  enum class Kind : std::uint8_t { Default = 0, AdaptiveNoPeriodic = 1, NativeFinite = 2 };
  Kind kind = Kind::Default;
  // NativeFinite only: the claimed native AV1 reservation and its key period.
  std::uint64_t reservation = 0;
  std::int32_t period = 0;

  static GopPolicy default_policy() { return {}; }
  static GopPolicy adaptive_no_periodic() { return {Kind::AdaptiveNoPeriodic, 0, 0}; }
  static GopPolicy native_finite(std::uint64_t reservation, std::int32_t period) {
    return {Kind::NativeFinite, reservation, period};
  }
  // The encoder's intra period: none for SVT-AV1's own, -1 for keys only on
  // request, else the finite period.
  std::optional<std::int32_t> intra_period() const;
  // A settle refresh asks for a key under every policy but AdaptiveNoPeriodic.
  bool settle_asks_key() const { return kind != Kind::AdaptiveNoPeriodic; }
  // AV1 output passes the output fence under every policy but NativeFinite.
  bool fenced() const { return kind != Kind::NativeFinite; }
  // The same kind, and for NativeFinite the same reservation: what an idle
  // key armed under one policy must still find in force.
  bool same_owner(const GopPolicy& o) const {
    return kind == o.kind && (kind != Kind::NativeFinite || reservation == o.reservation);
  }
  bool operator==(const GopPolicy&) const = default;
};
// "Default", "AdaptiveNoPeriodic" or "NativeFinite { reservation: R, period: P }".
std::string debug_string(const GopPolicy& gop);

// The previous encoder's policy and whether its config changed rates live.
struct CreationGop {
  GopPolicy gop;
  bool live_rates = false;
};

// The requested policy, unless the previous and requested policies are both
// NativeFinite for the same reservation and both configs change rates live:
// then the previous period stays.
GopPolicy keep_creation_gop(const std::optional<CreationGop>& previous, const GopPolicy& requested, bool live_rates);

}  // namespace tavric_host::av1_worker
