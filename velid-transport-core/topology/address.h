// IP and socket addresses as the topology state keeps them, and the class
// of an address: loopback, private or public.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velid_transport_core::topology {

struct IpAddr {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  // "192.168.1.20", "::ffff:8.8.8.8", "fe80::1".
  static std::optional<IpAddr> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

inline constexpr std::uint8_t kLoopback = 0;
inline constexpr std::uint8_t kPrivate = 1;
inline constexpr std::uint8_t kPublic = 2;

// 0 loopback, 1 private (RFC 1918, link-local, unique local), 2 public; an
// IPv4-mapped IPv6 address is classed as its IPv4 address.
std::uint8_t classify_ip(const IpAddr& ip);

}  // namespace velid_transport_core::topology
