/*
 * Lists the system's interface addresses, then picks those an agent must add by hand. The listing
 * keeps down, loopback and link-local entries and only flags them; ice_gather_addresses does the
 * filtering, from its arguments alone, so it gives the same answer on made-up interfaces. Neither
 * reports an error: a failed listing is simply empty.
 */
#include "platform/webrtc/ice_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform::webrtc {

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface with no address assigned has a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    InterfaceAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      a.link_local = (ntohl(sin->sin_addr.s_addr) >> 16) == 0xA9FE;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      a.link_local = IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
    } else {
      // Other families, such as the link-layer entries Linux lists, carry no IP address.
      continue;
    }
    a.interface = i->ifa_name;
    a.address = text;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> ice_gather_addresses(std::span<const InterfaceAddress> interfaces,
                                              std::span<const std::string> nice_defaults) {
  std::vector<std::string> veth;
  for (const InterfaceAddress& a : interfaces) {
    if (!a.up || a.loopback || a.link_local || !a.interface.starts_with("veth")) continue;
    if (std::find(veth.begin(), veth.end(), a.address) == veth.end()) veth.push_back(a.address);
  }
  // Empty even when nice_defaults has entries, since an empty result leaves the enumeration to
  // libnice.
  if (veth.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& d : nice_defaults) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  for (std::string& v : veth) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace platform::webrtc
