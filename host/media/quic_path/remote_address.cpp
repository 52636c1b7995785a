/*
 * Splits socket address text into host and port, lets `inet_pton` judge the host, and formats
 * stored bytes back to text. The address bytes stay in network order, while the port is a plain
 * host-order number.
 */
#include "host/media/quic_path/remote_address.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace tavric_host::quic_path {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first non-digit, so the end check rejects "80x"; five digits can
  // still reach 99999, hence the range check.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool v4_mapped(const RemoteAddress& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::memcmp(a.ip.data(), kPrefix.data(), kPrefix.size()) == 0;
}

}  // namespace

std::optional<RemoteAddress> parse_socket_address(std::string_view text) {
  RemoteAddress out;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:443" `close` is 4, giving host "::1" and port text "443".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(1, close - 1));
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Unbracketed text is only tried as IPv4, so "::1:443" splits at its last colon and then fails
    // in `inet_pton`.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.port = *p;
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  return out;
}

std::string ip_text(const RemoteAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (!address.v6) {
    inet_ntop(AF_INET, address.ip.data(), buf.data(), buf.size());
  } else if (v4_mapped(address)) {
    // The IPv4 address sits in the last four bytes, after the 12-byte mapped prefix.
    inet_ntop(AF_INET, address.ip.data() + 12, buf.data(), buf.size());
  } else {
    inet_ntop(AF_INET6, address.ip.data(), buf.data(), buf.size());
  }
  return std::string(buf.data());
}

}  // namespace tavric_host::quic_path
