// The edge service's address an installer configures ("edge_url"), checked
// and normalised, and the copy saved as "edge-url" in the state folder that
// the registration cycle reads after its environment override.
//
//   edge_bootstrap_url(" https://Edge.Example:8443 ")  // "https://edge.example:8443/_velid/node.json"
//   edge_bootstrap_url("http://edge.example")          // error: not an HTTPS origin
//
// Parsing follows the WHATWG URL rules where they matter for an origin:
// spaces and C0 controls around the text and tabs and line ends inside it are
// dropped, a backslash is a slash, scheme and host are lower case, the port
// 443 and an empty port are left out, dot segments of the path are resolved.
// The URL must be "https" with a host, no user name or password, no query and
// no fragment (an empty "?" or "#" counts), and the path "/" or
// "/_velid/node.json"; the result always ends in "/_velid/node.json". A host
// outside ASCII, or holding a percent sign, is refused rather than mapped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/install_settings/install_settings.h"

namespace tavric_host::install_settings {

inline constexpr std::string_view kEdgeUrlFile = "edge-url";
inline constexpr std::string_view kEdgeUrlRule = "edge_url must be an HTTPS edge origin or its /_velid/node.json URL";

// The normalised URL; "invalid Tavric edge URL: <cause>" for text that is no
// URL, `kEdgeUrlRule` for a URL that is no HTTPS edge origin.
Result<std::string> edge_bootstrap_url(std::string_view text);

// The saved "edge-url" in `state_dir`, checked again: nothing without a state
// folder or a file; a read error or a file that fails the check is an error.
Result<std::optional<std::string>> saved_edge_bootstrap_url(const std::optional<std::filesystem::path>& state_dir);

}  // namespace tavric_host::install_settings
