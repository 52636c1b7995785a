/*
 * Builds, parses, classifies and prints socket addresses. Both families share one 16-byte array,
 * with IPv4 in the first four bytes, so the family decides how the bytes are read. Parsing goes
 * through the same factories as direct construction, and printing adds the port to the bare
 * address text.
 */
#include "platform/http/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform::http {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::v4;
  // The other twelve bytes stay zero, which the defaulted equality needs because it compares the
  // whole array.
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddress a;
  a.family_ = Family::v6;
  a.bytes_ = bytes;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::uint16_t port = 0;
  // The whole text must be a number that fits 16 bits: "443" passes, while "", "80x" and "70000"
  // fail.
  auto parse_port = [&](std::string_view p) {
    if (p.empty()) return false;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    return ec == std::errc() && ptr == p.data() + p.size();
  };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443" the bracket closes at index 4, so the host is the three characters "::1" and
    // the rest is ":443".
    host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !parse_port(rest.substr(1))) return std::nullopt;
    }
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET6, host.c_str(), b.data()) != 1) return std::nullopt;
    return v6(b, port);
  }
  std::array<std::uint8_t, 16> b6{};
  host = std::string(text);
  // Tried before splitting at a colon, since "::1" would otherwise lose its last group as a port.
  // An IPv6 address with a port therefore needs brackets.
  if (inet_pton(AF_INET6, host.c_str(), b6.data()) == 1) return v6(b6, 0);
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    if (!parse_port(text.substr(colon + 1))) return std::nullopt;
  }
  std::array<std::uint8_t, 4> b4{};
  if (inet_pton(AF_INET, host.c_str(), b4.data()) != 1) return std::nullopt;
  return v4(b4, port);
}

std::array<std::uint8_t, 4> SocketAddress::v4_octets() const noexcept {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

// Matches ten zero bytes, then ff ff; the last four bytes are the IPv4 address.
std::optional<std::array<std::uint8_t, 4>> SocketAddress::mapped_v4() const noexcept {
  if (!is_v6()) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool SocketAddress::is_loopback() const noexcept {
  if (is_v4()) return bytes_[0] == 127;
  if (auto m = mapped_v4()) return (*m)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback;
}

std::string SocketAddress::ip_string() const {
  // Large enough for the longest IPv6 text and its terminator, so it also fits IPv4.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return ip_string() + ":" + std::to_string(port_);
  return "[" + ip_string() + "]:" + std::to_string(port_);
}

}  // namespace platform::http
