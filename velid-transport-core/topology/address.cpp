#include "velid-transport-core/topology/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

namespace velid_transport_core::topology {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  const std::string s(text);
  IpAddr ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = false;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddr::parse(host);
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!ip || ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return SocketAddr{*ip, p};
}

std::string SocketAddr::to_string() const {
  return ip.v4 ? fmt::format("{}:{}", ip.to_string(), port) : fmt::format("[{}]:{}", ip.to_string(), port);
}

namespace {

std::uint8_t classify_v4(const std::uint8_t* b) {
  if (b[0] == 127) return kLoopback;
  if (b[0] == 10) return kPrivate;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return kPrivate;
  if (b[0] == 192 && b[1] == 168) return kPrivate;
  if (b[0] == 169 && b[1] == 254) return kPrivate;
  return kPublic;
}

}  // namespace

std::uint8_t classify_ip(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) return classify_v4(b.data());
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return classify_v4(b.data() + 12);
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  if (loopback) return kLoopback;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return kPrivate;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return kPrivate;                  // fc00::/7
  return kPublic;
}

}  // namespace velid_transport_core::topology
