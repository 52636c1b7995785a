// The addresses at which a remote viewer may try this host's WebTransport
// listener ("192.168.1.20:8080", "[2001:db8::7]:8080"), with the hash of the
// certificate in force, and the host's public URL.
//
//   auto found = wt_candidates(*published, listen_port);    // empty before a certificate or a port
//   if (auto url = remote_access_url()) show(*url);          // "https://studio.example.net"
//
// The local addresses come from probes: a UDP socket connected outward (no
// packet is sent) shows which address the system would send from. Loopback,
// unspecified and IPv6 link-local addresses are never offered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/wt_cert/wt_cert.h"

namespace tavric_host::wt_candidates {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// The local address the system sends from, per family; none when the probe
// failed.
struct LocalProbes {
  std::function<std::optional<Ipv4>()> ipv4;
  std::function<std::optional<Ipv6>()> ipv6;
};
// Over UDP sockets: IPv4 towards 192.168.255.255 (a public resolver when
// that cannot be reached), IPv6 towards a public resolver.
LocalProbes system_probes();

struct Candidates {
  std::vector<std::string> candidates;  // IPv4 first
  std::string cert_sha256;              // empty with no candidate
  friend bool operator==(const Candidates&, const Candidates&) = default;
};

// Nothing (no candidate, no hash) before a certificate is published, before
// the listener's port is known, or when no probe found a usable address.
Candidates wt_candidates(const wt_cert::CertPublication& published, std::optional<std::uint16_t> port,
                         const LocalProbes& probes = system_probes());

// "https://" host name "." access domain, from the state values "host-name"
// and "access-domain"; none unless both are there.
std::optional<std::string> remote_access_url(
    const std::function<std::optional<std::string>(std::string_view)>& read_state);
std::optional<std::string> remote_access_url();

}  // namespace tavric_host::wt_candidates
