/*
 * Checks the address choice against a table of made-up interfaces, which needs no particular
 * network, and the system listing against the one address a host is expected to have, 127.0.0.1.
 */
#include "platform/webrtc/ice_interfaces.h"

#include <gtest/gtest.h>

namespace platform::webrtc {
namespace {

using Strings = std::vector<std::string>;

// With a veth name this passes the filter as it stands; the excluded interfaces below each differ
// from it by one flag.
InterfaceAddress up(std::string name, std::string address) {
  return {.interface = std::move(name), .address = std::move(address), .up = true};
}

TEST(IceInterfacesTest, VethAddressesJoinLibnicesOwnAndLeaveItAloneOtherwise) {
  InterfaceAddress lo = up("lo", "127.0.0.1");
  lo.loopback = true;
  InterfaceAddress down = up("veth9", "198.18.9.1");
  down.up = false;
  InterfaceAddress link_local = up("veth8", "fe80::1");
  link_local.link_local = true;
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    Strings nice_defaults;
    Strings want;
  };
  // Order counts in the comparison, so a row also fixes that libnice's addresses come before the
  // veth ones. An empty want means no address is added by hand.
  const Case cases[] = {
      {"no veth: libnice's choice stands", {lo, up("eth0", "192.0.2.7")}, {"192.0.2.7"}, {}},
      {"only a veth pair",
       {lo, up("veth0", "198.18.0.1"), up("veth1", "198.18.0.2")},
       {},
       {"198.18.0.1", "198.18.0.2"}},
      {"veth beside eth0, libnice's first",
       {up("eth0", "192.0.2.7"), up("veth0", "198.18.0.1"), up("veth0", "2001:db8::1")},
       {"192.0.2.7"},
       {"192.0.2.7", "198.18.0.1", "2001:db8::1"}},
      {"a veth address libnice had is not added twice", {up("veth0", "198.18.0.1")}, {"198.18.0.1"}, {"198.18.0.1"}},
      {"a down, link-local or loopback veth adds nothing", {lo, down, link_local}, {}, {}},
      {"docker and virbr stay left out", {up("docker0", "198.18.5.1"), up("virbr0", "198.18.6.1")}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ice_gather_addresses(c.interfaces, c.nice_defaults), c.want) << c.what;
  }
}

TEST(IceInterfacesTest, TheSystemListsLoopback) {
  bool loopback = false;
  // Both conditions must hold for one and the same entry.
  for (const InterfaceAddress& a : list_interface_addresses()) loopback |= a.loopback && a.address == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace platform::webrtc
