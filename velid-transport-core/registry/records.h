// The registry's records as they cross nodes: compact JSON, members in a
// fixed order, every member always written (absent optionals as null), so
// two nodes write the same bytes for the same record. A hint's signature
// covers the event's text, which is why the writers are fixed byte for byte.
//
//   std::string bytes;
//   write_lease(lease, bytes);                   // the value under lease_key(...)
//   auto back = read_lease(bytes);               // EndpointLease, or DecodeError with line and column
//   std::string msg = write_hint(hint);          // the gossip message: the event nested under "event"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid_transport_core::registry {

struct EndpointLease {
  std::string endpoint_id;
  std::string contract_id;
  std::string service;
  std::int32_t version = 0;
  std::int64_t lease_expires_epoch_ms = 0;
  std::int64_t lease_seq = 0;
  std::string alpn;
  std::vector<std::string> serialization_modes;
  std::vector<std::string> feature_flags;
  std::optional<std::string> relay_url;
  std::vector<std::string> direct_addrs;
  std::optional<float> load;
  std::optional<std::string> language_runtime;
  std::string velid_version;
  std::optional<std::string> policy_realm;
  std::string health_status;
  std::vector<std::string> tags;
  std::int64_t updated_at_epoch_ms = 0;
  friend bool operator==(const EndpointLease&, const EndpointLease&) = default;
};

// The kind of a change; written as its bare number.
enum class GossipEventType : std::uint8_t { LeaseWritten = 2, LeaseWithdrawn = 3 };

struct GossipEvent {
  std::uint8_t type = 0;  // GossipEventType's value, or another kind
  std::optional<std::string> service;
  std::optional<std::int32_t> version;
  std::optional<std::string> channel;
  std::optional<std::string> contract_id;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> key_prefix;
  std::int64_t timestamp_ms = 0;
  friend bool operator==(const GossipEvent&, const GossipEvent&) = default;
};

struct SignedHint {
  GossipEvent event;
  std::int64_t lease_seq = 0;
  std::string signer;     // 64 lowercase hex digits
  std::string signature;  // 128 lowercase hex digits
  friend bool operator==(const SignedHint&, const SignedHint&) = default;
};

struct ArtifactRef {
  std::string contract_id;
  std::string collection_hash;
  std::optional<std::string> provider_endpoint_id;
  std::optional<std::string> relay_url;
  std::optional<std::string> ticket;
  std::string published_by;
  std::int64_t published_at_epoch_ms = 0;
  std::string collection_format;
};

// Appends `text` as a JSON string: '"' and '\' escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00xx, every other byte copied.
void write_json_string(std::string_view text, std::string& out);

void write_lease(const EndpointLease& lease, std::string& out);
void write_event(const GossipEvent& event, std::string& out);
void write_hint(const SignedHint& hint, std::string& out);
void write_artifact(const ArtifactRef& ref, std::string& out);
inline std::string write_hint(const SignedHint& hint) {
  std::string out;
  write_hint(hint, out);
  return out;
}

struct DecodeError {
  std::string message;  // "missing field `health_status` at line 1 column 200"
  std::size_t line = 0;
  std::size_t column = 0;
};

// Exactly one JSON object (or 18-element array) with optional white space
// around it; one pass, no tree.
std::expected<EndpointLease, DecodeError> read_lease(std::string_view bytes);

}  // namespace velid_transport_core::registry
