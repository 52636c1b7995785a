#include "host/viewer_control/control/control_frame.h"

#include <string>

namespace tavric_host::control {

std::expected<std::uint32_t, authority::ControlError> prefixed_length(std::uint64_t size, std::uint64_t max) {
  if (size > max || size > kMaxPrefixedPayload) {
    return std::unexpected(authority::ControlError{"a frame payload of " + std::to_string(size) +
                                                   " bytes is longer than its length prefix can carry (at most " +
                                                   std::to_string(std::min(max, kMaxPrefixedPayload)) + " bytes)"});
  }
  return static_cast<std::uint32_t>(size);
}

bool append_control_frame(std::vector<std::uint8_t>& out, std::string_view payload) {
  const auto length = prefixed_length(payload.size());
  if (!length) return false;
  const std::uint32_t n = *length;
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

}  // namespace tavric_host::control
