// Text forms of a QUIC path's remote address: the socket address text the
// QUIC layer reports ("192.0.2.7:443", "[2001:db8::1]:443") parsed into a
// `RemoteAddress`, and the peer text logs carry (the IP alone, with an
// IPv4-mapped IPv6 address written as the IPv4 address).
//
//   auto a = parse_socket_address("[::ffff:192.0.2.7]:4433");
//   ip_text(*a);   // "192.0.2.7"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/media/quic_path/path_window.h"

namespace tavric_host::quic_path {

// None for anything but "a.b.c.d:port" or "[v6]:port".
std::optional<RemoteAddress> parse_socket_address(std::string_view text);

// The IP address alone; ::ffff:a.b.c.d becomes a.b.c.d.
std::string ip_text(const RemoteAddress& address);

}  // namespace tavric_host::quic_path
