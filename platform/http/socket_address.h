// A peer's socket address as the request API hands it to handlers: IPv4 or
// IPv6 (including the IPv4-mapped form a dual-stack listener reports for an
// IPv4 peer), with the port. Small and Asio-free so every transport and every
// handler can use it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

class SocketAddress {
 public:
  enum class Family : std::uint8_t { v4, v6 };

  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope_id = 0);
  // "127.0.0.1:80", "[::1]:443", "127.0.0.1" (port 0), "::1" (port 0).
  static std::optional<SocketAddress> parse(std::string_view text);

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::v4; }
  bool is_v6() const noexcept { return family_ == Family::v6; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  // The four octets of an IPv4 address (valid when is_v4()).
  std::array<std::uint8_t, 4> v4_octets() const noexcept;
  // The sixteen bytes of an IPv6 address (valid when is_v6()).
  const std::array<std::uint8_t, 16>& v6_bytes() const noexcept { return bytes_; }
  // The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<std::array<std::uint8_t, 4>> mapped_v4() const noexcept;

  // 127.0.0.0/8, ::1, or IPv4-mapped 127.0.0.0/8.
  bool is_loopback() const noexcept;

  // The address alone: "192.168.1.20", "::1", "::ffff:127.0.0.1".
  std::string ip_string() const;
  // "192.168.1.20:5000", "[::1]:5000".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::v4;
  std::array<std::uint8_t, 16> bytes_{};  // v4 uses the first four
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace platform::http
