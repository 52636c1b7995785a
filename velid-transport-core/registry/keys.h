// Registry keys. Every node must form the same keys, so a segment is escaped
// the same way everywhere ('%' → "%25", '/' → "%2F") and every key ends
// with '/':
//
//   lease_key("svc/x", "c1", id)   // "services/svc%2Fx/contracts/c1/endpoints/<id>/"
//   version_key("svc", -1)         // "services/svc/versions/v-1/"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velid_transport_core::registry {

std::string key_segment(std::string_view text);
// None for a text holding '/' or a '%' not followed by "25" or "2F".
std::optional<std::string> decode_key_segment(std::string_view segment);

std::string lease_prefix(std::string_view service, std::string_view contract_id);
std::string lease_key(std::string_view service, std::string_view contract_id, std::string_view endpoint_id);
std::string version_key(std::string_view service, std::int32_t version);
std::string contract_key(std::string_view contract_id);
std::string manifest_key(std::string_view contract_id);

// Endpoint ids equal but for ASCII letter case.
bool is_own_lease(std::string_view a, std::string_view b);

// The scope a contract manifest takes when it names none.
inline constexpr std::string_view kDefaultPattern = "shared";
inline std::string_view default_pattern() { return kDefaultPattern; }

}  // namespace velid_transport_core::registry
