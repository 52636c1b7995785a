// The edge's TURN servers of a relayed request, from its header
// "x-tavric-ice-servers": unpadded base64url of a JSON array of at most four
// RTCIceServer entries. A bad header never fails the request: the edge's
// servers are left out (the whole header, or one entry) with a warning.
#pragma once

#include <string_view>

#include "host/sessions/signaling/ice_servers.h"
#include "platform/http/request.h"

namespace tavric_host::signaling_expose {

inline constexpr std::string_view kIceServersHeader = "x-tavric-ice-servers";
inline constexpr std::size_t kIceHeaderMaxBytes = 8192;
inline constexpr std::size_t kIceMaxEntries = 4;
inline constexpr std::size_t kIceUrlMaxBytes = 256;
inline constexpr std::size_t kIceSecretMaxBytes = 512;

signaling::IceServerList edge_ice_servers(const platform::http::Request& request);

// The header value alone (present once): what the request form reads, and
// what the fuzz target drives.
signaling::IceServerList edge_ice_servers_from_value(std::string_view value);

}  // namespace tavric_host::signaling_expose
