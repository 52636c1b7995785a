// The standard text form of an IP socket address ("IP:port", an IPv6
// address in square brackets), read with one error text for every
// malformed input, as the node's settings report it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velid-transport-core/topology/address.h"

namespace velid_transport_core::endpoint_config {

inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address syntax";

// `text` exactly as given (no trimming).
inline std::expected<topology::SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  // An IPv6 address takes its brackets: "::1:5" is no socket address.
  if (auto a = topology::SocketAddr::parse(text); a && (a->ip.v4 || text.starts_with('['))) return *a;
  return std::unexpected(std::string(kInvalidSocketAddr));
}

// Surrounding spaces, tabs and line ends removed.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline bool is_unspecified(const topology::IpAddr& ip) {
  const std::size_t n = ip.v4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace velid_transport_core::endpoint_config
