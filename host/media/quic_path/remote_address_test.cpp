/*
 * Runs a table of accepted and refused socket texts through `parse_socket_address` and then
 * `ip_text`, and checks that sharing a printed form does not make two different addresses equal.
 */
#include "host/media/quic_path/remote_address.h"

#include <gtest/gtest.h>

namespace tavric_host::quic_path {
namespace {

TEST(RemoteAddress, SocketTextParsesAndPeerTextDropsThePortAndTheV4Mapping) {
  struct Case {
    const char* text;
    const char* ip;
    std::uint16_t port;
    bool parses;
  };
  const Case cases[] = {
      {"192.0.2.7:443", "192.0.2.7", 443, true},
      {"[2001:db8::1]:4433", "2001:db8::1", 4433, true},
      {"[::ffff:192.0.2.7]:1", "192.0.2.7", 1, true},
      {"[::1]:65535", "::1", 65535, true},
      {"192.0.2.7", "", 0, false},
      {"192.0.2.7:65536", "", 0, false},
      {"192.0.2.7:", "", 0, false},
      {"[2001:db8::1]443", "", 0, false},
      {"example.org:443", "", 0, false},
      {"", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_socket_address(c.text);
    // A mismatch ends the test here, which keeps the dereferences below from touching an empty
    // optional.
    ASSERT_EQ(a.has_value(), c.parses);
    // Refused rows carry placeholder values, so nothing more is compared.
    if (!a) continue;
    EXPECT_EQ(ip_text(*a), c.ip);
    EXPECT_EQ(a->port, c.port);
  }
  // The mapped form and the plain IPv4 form are different socket addresses.
  EXPECT_NE(parse_socket_address("[::ffff:192.0.2.7]:1"), parse_socket_address("192.0.2.7:1"));
}

}  // namespace
}  // namespace tavric_host::quic_path
