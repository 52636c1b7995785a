// Process settings of the zero-copy base and 4:4:4 chroma pipeline, read from
// the environment.
//
// The server configuration builds its `B3Knobs` with `from_env` and then
// puts in the desktop settings' two rates; the constant-quality values and
// the zero-copy flag stay the environment's. A value that does not parse
// gives the default, silently.
//
//   B3Knobs k = B3Knobs::from_env();
//   log("{}", k.summary());   // "ZERO-COPY base 24Mbps (IOSurface→VideoToolbox, no readback) + ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::lane_pump {

struct B3Knobs {
  std::optional<std::uint32_t> base_cq;    // absent: constant bit rate
  std::optional<std::uint32_t> chroma_cq;  // absent: constant bit rate
  std::uint32_t base_mbps = 24;
  std::uint32_t chroma_mbps = 16;
  bool zero_copy = true;

  // Reads TAVRIC_B3_ZEROCOPY, TAVRIC_B3_BASE_MBPS, TAVRIC_B3_CHROMA_MBPS,
  // TAVRIC_B3_BASE_CQ and TAVRIC_B3_CHROMA_CQ, at every call.
  static B3Knobs from_env();
  std::string summary() const;
  bool operator==(const B3Knobs&) const = default;
};

// A constant-quality switch: trimmed, decimal with an optional leading "+".
std::optional<std::uint32_t> env_cq(std::string_view name);

// Whether the native RTP pump suppresses its cadence timer's key requests:
// unless TAVRIC_NATIVE_CADENCE_SUPPRESS is set to something other than "1".
// Computed once per process; logs once when suppressed.
bool native_cadence_suppressed();
bool native_cadence_suppressed_from(const platform::env::Value& value);

// Parsers shared by the lane switches: an optional leading "+", then one or
// more decimal digits and nothing else, within the width. Nothing otherwise.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);
std::optional<std::uint32_t> parse_plus_decimal_u32(std::string_view text);
// ASCII white space removed from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace tavric_host::lane_pump
