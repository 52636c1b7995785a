// Serial-number arithmetic (RFC 1982) for TSNs (32 bits) and stream
// sequence numbers (16 bits), as RFC 9260 §1.6 compares them: a is before b
// when b lies less than half the number space ahead of a. Two numbers exactly
// half the space apart are unordered: neither is before the other.
#pragma once

#include <cstdint>

namespace platform::webrtc::sctp {

constexpr bool tsn_before(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t d = b - a;
  return d != 0 && d < 0x80000000U;
}
constexpr bool tsn_at_or_before(std::uint32_t a, std::uint32_t b) noexcept { return a == b || tsn_before(a, b); }

constexpr bool ssn_before(std::uint16_t a, std::uint16_t b) noexcept {
  auto d = static_cast<std::uint16_t>(b - a);
  return d != 0 && d < 0x8000U;
}
constexpr bool ssn_at_or_before(std::uint16_t a, std::uint16_t b) noexcept { return a == b || ssn_before(a, b); }

// The distance from a forward to b, modulo 2^32 (b - a as a TSN count).
constexpr std::uint32_t tsn_distance(std::uint32_t a, std::uint32_t b) noexcept { return b - a; }

}  // namespace platform::webrtc::sctp
