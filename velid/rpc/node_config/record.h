// The stored override record: one JSON document under
// "velid/node-config/v1/record" in the node's private namespace, written on
// every accepted change and read back when the node starts.
//
// The writer emits all nine members in a fixed order, compactly; the reader
// is strict (unknown, repeated or missing members, out-of-range integers and
// trailing text are refused) so that a record that reads is the record that
// was written. Section values are kept as canonical JSON texts (object
// members sorted by key), so writing a record that was read gives the same
// bytes.
//
//   auto bytes = service::write_record(record);
//   auto back = service::read_record(bytes);   // == record
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid/rpc/identity.h"
#include "velid/rpc/node_config/section_override.h"

namespace velid::rpc::node_config {

// A tagged attribute value: {"type":"int","value":42}.
using AttrValue = std::variant<bool, std::int64_t, double, std::string>;

// The [identity] settings a record may override; absent keeps the local value.
struct IdentityOverride {
  std::optional<bool> accept_on_behalf_of;
  std::optional<std::vector<identity::TrustedIssuer>> trusted_issuers;
  std::optional<std::uint64_t> edge_token_max_lifetime_secs;
  std::optional<std::uint64_t> clock_leeway_secs;
  std::optional<std::uint64_t> max_key_set_age_secs;

  bool operator==(const IdentityOverride&) const;

  // The "identity" section with the present fields only ({} when none).
  SectionOverride to_section() const;
  // `base` with the present fields replaced; lists are replaced, not merged.
  identity::IdentitySettings apply(const identity::IdentitySettings& base) const;
};

// The issuers as a compact JSON array, each in its [[identity.trusted_issuers]] form.
std::string issuers_json(const std::vector<identity::TrustedIssuer>& issuers);
// Same length, entries equal in order.
bool same_issuers(const std::vector<identity::TrustedIssuer>& a, const std::vector<identity::TrustedIssuer>& b);

// Reads the identity section's JSON text; the error is the reader's text.
std::expected<IdentityOverride, std::string> read_identity_override(std::string_view json);

}  // namespace velid::rpc::node_config

namespace velid::rpc::node_config::service {

enum class Change : std::uint8_t { set, clear };

std::string_view change_text(Change change);

struct StoredRecord {
  std::uint32_t version = 1;
  std::uint64_t generation = 0;
  Change change = Change::set;
  std::string changed_by;
  std::uint64_t changed_at_ms = 0;
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, AttrValue> attributes;
  // Section name -> canonical compact JSON text of its value.
  std::map<std::string, std::string> sections;

  bool operator==(const StoredRecord&) const = default;
};

// Compact JSON, members in declaration order.
std::string write_record(const StoredRecord& record);
// The first fault as the JSON reader's error text.
std::expected<StoredRecord, std::string> read_record(std::string_view bytes);

// A JSON text in canonical form: compact, object members sorted by key (a
// repeated member's last value wins), floats in shortest round-trip form.
std::expected<std::string, std::string> canonical_json(std::string_view json);

}  // namespace velid::rpc::node_config::service
