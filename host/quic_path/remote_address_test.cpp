#include "host/quic_path/remote_address.h"

#include <gtest/gtest.h>

namespace tavric_host::quic_path {
namespace {

TEST(RemoteAddress, SocketTextParsesAndPeerTextDropsThePortAndTheV4Mapping) {
  struct Case {
    const char* text;
    bool parses;
    const char* ip;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"192.0.2.7:443", true, "192.0.2.7", 443},
      {"[2001:db8::1]:4433", true, "2001:db8::1", 4433},
      {"[::ffff:192.0.2.7]:1", true, "192.0.2.7", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"192.0.2.7", false, "", 0},
      {"192.0.2.7:65536", false, "", 0},
      {"192.0.2.7:", false, "", 0},
      {"[2001:db8::1]443", false, "", 0},
      {"example.org:443", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.parses);
    if (!a) continue;
    EXPECT_EQ(ip_text(*a), c.ip);
    EXPECT_EQ(a->port, c.port);
  }
  // The mapped form and the plain IPv4 form are different socket addresses.
  EXPECT_NE(parse_socket_address("[::ffff:192.0.2.7]:1"), parse_socket_address("192.0.2.7:1"));
}

}  // namespace
}  // namespace tavric_host::quic_path
