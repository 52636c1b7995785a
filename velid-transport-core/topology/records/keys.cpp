/*
 * Turns document keys into typed topology keys by checking the prefix, splitting the rest at
 * slashes and matching the number and content of the segments. The byte overload only views its
 * span as text and forwards it, so both accept the same keys.
 */
#include "velid-transport-core/topology/records/keys.h"

#include <algorithm>
#include <vector>

#include "platform/serial/wire.h"

namespace velid_transport_core::topology::records {

bool is_node_hex(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<TopoKey> parse_key(std::string_view key) {
  if (!platform::serial::valid_utf8(key) || !key.starts_with(kKeyPrefix)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = key.substr(kKeyPrefix.size());
  for (;;) {
    const auto slash = rest.find('/');
    // Empty segments are kept, so a slash after "position" makes a third, empty part, which fails
    // the node id test below.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 2 || !is_node_hex(parts[0])) return std::nullopt;
  // Copied because the parts only point into the caller's buffer, while the returned key owns its
  // text.
  std::string node(parts[0]);
  const std::string_view kind = parts[1];
  if (parts.size() == 2) {
    if (kind == "position") return Position{std::move(node)};
    if (kind == "locality") return Locality{std::move(node)};
    return std::nullopt;
  }
  if (parts.size() != 3 || !is_node_hex(parts[2])) return std::nullopt;
  if (kind == "rtt") return Rtt{std::move(node), std::string(parts[2])};
  if (kind == "lan") return Lan{std::move(node), std::string(parts[2])};
  return std::nullopt;
}

std::optional<TopoKey> parse_key(std::span<const std::uint8_t> key) {
  return parse_key(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace velid_transport_core::topology::records
