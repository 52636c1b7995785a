// The ICE server list of a negotiation's peer connection: the default STUN
// entry first, then whatever servers the caller was handed (the edge's TURN
// servers of a relayed offer), unless TAVRIC_ICE_NO_TURN is exactly "1".
//
// The default entry is configuration, not code a test cannot avoid:
// TAVRIC_ICE_STUN, read on every call, names its URLs ("stun:host:port",
// comma-separated); empty or "none" means no default entry, so a test on
// loopback contacts nobody, or names its own local server. Unset, the two
// public servers below are used. The stack takes IP literals only, so
// `resolve_ice_servers` turns host names into addresses on the blocking pool
// before the peer connection is created.
//
// On a machine without a route out the public names never resolve, which is
// no fault. So the default entry is resolved once for the composition's ICE
// loop (`resolve_host_ice_servers`) and what it leaves out is said once at
// info level; an offer then logs nothing about it. Names left out are tried
// again, quietly, every `kDefaultIceRetry`, so a network that comes up later
// is used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::signaling {

// The standard RTCIceServer shape.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServerEntry&, const IceServerEntry&) = default;
};
using IceServerList = std::vector<IceServerEntry>;

inline constexpr std::string_view kPublicStunUrls[] = {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"};

// The default entry as configured now; empty when configured to none.
IceServerList default_ice_servers();

// The default entry followed by `given`, or the default alone when
// TAVRIC_ICE_NO_TURN is exactly "1".
IceServerList host_ice_servers(IceServerList given);

// The stack's records for `list`: every URL parsed, host names resolved
// (IPv4, on the blocking pool). A URL that does not parse or resolve is left
// out with a warning; the rest go on.
platform::runtime::Task<std::vector<platform::webrtc::IceServer>> resolve_ice_servers(IceServerList list);

inline constexpr std::chrono::minutes kDefaultIceRetry{5};

// What `host_ice_servers(given)` names, as the stack's records: the default
// entry as `loop` keeps it resolved (resolved now when the loop keeps none,
// when the configuration changed, or when a name was left out
// `kDefaultIceRetry` or more ago), then `given`, resolved as
// `resolve_ice_servers` does. Without a loop the default entry is resolved
// every time, what it leaves out said at info level.
platform::runtime::Task<std::vector<platform::webrtc::IceServer>> resolve_host_ice_servers(
    std::shared_ptr<platform::webrtc::IceLoop> loop, IceServerList given);

}  // namespace tavric_host::signaling
