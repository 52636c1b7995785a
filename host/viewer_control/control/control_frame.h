// The control channel's frame, both directions: a 4-byte big-endian payload
// length, then the payload, one JSON object in UTF-8. Lengths 1 to 65536
// inclusive are taken; anything else breaks the framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "host/viewer_control/control_authority/flow.h"

namespace tavric_host::control {

inline constexpr std::uint32_t kMaxControlPayload = 65536;
inline constexpr std::size_t kControlLengthBytes = 4;

constexpr bool control_length_in_range(std::uint32_t length) noexcept {
  return length >= 1 && length <= kMaxControlPayload;
}

constexpr std::uint32_t read_control_length(std::span<const std::uint8_t, kControlLengthBytes> b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// The most a 4-byte length prefix can carry. A longer payload would wrap the
// prefix and the reader would take the rest of it as further frames.
inline constexpr std::uint64_t kMaxPrefixedPayload = std::numeric_limits<std::uint32_t>::max();

// The prefix value for a payload of `size` bytes, or the error for a payload
// longer than `max` (the prefix's limit unless a test lowers it).
std::expected<std::uint32_t, authority::ControlError> prefixed_length(std::uint64_t size,
                                                                      std::uint64_t max = kMaxPrefixedPayload);

// Appends one frame carrying `payload` (any length the prefix can carry: the
// reader decides). A payload the prefix cannot carry appends nothing: false.
bool append_control_frame(std::vector<std::uint8_t>& out, std::string_view payload);

}  // namespace tavric_host::control
