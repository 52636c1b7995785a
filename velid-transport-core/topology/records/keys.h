// Keys of the topology document: "topo/v1/{node}/position", ".../locality",
// ".../rtt/{peer}" and ".../lan/{peer}", where node and peer are node ids as
// exactly 64 lowercase hex characters. Any other key under the prefix is not
// a topology key and readers pass over it; that is not an error.
//
//   auto k = parse_key(key_bytes);   // std::optional<TopoKey>
//   if (auto* rtt = k ? std::get_if<Rtt>(&*k) : nullptr) use(rtt->node, rtt->peer);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velid_transport_core::topology::records {

inline constexpr std::string_view kKeyPrefix = "topo/v1/";

struct Position {
  std::string node;
  friend bool operator==(const Position&, const Position&) = default;
};
struct Rtt {
  std::string node;
  std::string peer;
  friend bool operator==(const Rtt&, const Rtt&) = default;
};
struct Lan {
  std::string node;
  std::string peer;
  friend bool operator==(const Lan&, const Lan&) = default;
};
struct Locality {
  std::string node;
  friend bool operator==(const Locality&, const Locality&) = default;
};
using TopoKey = std::variant<Position, Rtt, Lan, Locality>;

// Exactly 64 characters from 0-9 and a-f.
bool is_node_hex(std::string_view text);

std::optional<TopoKey> parse_key(std::span<const std::uint8_t> key);
std::optional<TopoKey> parse_key(std::string_view key);

}  // namespace velid_transport_core::topology::records
