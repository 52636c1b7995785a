// The host addresses an ICE agent gathers on when its owner names none.
//
// libnice enumerates the interfaces itself, but leaves out every interface
// whose name starts with "docker", "veth", "virbr" or "vnet", as the ends of
// links a machine keeps for its containers and virtual machines. Inside a
// container, though, a veth end is often the only link there is, and libnice
// then finds nothing but loopback and refuses to gather. So the agent adds the
// addresses of veth interfaces itself, beside those libnice would have taken;
// where no veth interface has an address, it leaves libnice's choice alone.
//
//   auto addrs = ice_gather_addresses(list_interface_addresses(), nice_defaults);
//   // empty: let libnice enumerate; else add each with nice_agent_add_local_address
#pragma once

#include <span>
#include <string>
#include <vector>

namespace platform::webrtc {

struct InterfaceAddress {
  std::string interface;  // "eth0", "veth1a2b"
  std::string address;    // numeric, without a scope: "192.0.2.7", "2001:db8::7"
  bool up = false;
  bool loopback = false;
  bool link_local = false;  // 169.254/16 and fe80::/10: no use to a peer without a scope
};

// The up interfaces' addresses, as the system lists them.
std::vector<InterfaceAddress> list_interface_addresses();

// The addresses to add to an agent by hand: empty when no veth interface has
// a usable address (libnice's own enumeration then stands); else libnice's
// addresses (`nice_defaults`) followed by the veth ones, each once.
std::vector<std::string> ice_gather_addresses(std::span<const InterfaceAddress> interfaces,
                                              std::span<const std::string> nice_defaults);

}  // namespace platform::webrtc
