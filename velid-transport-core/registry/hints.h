// Signed registry hints, their sequence numbers and topic, and lease
// freshness.
//
//   auto hint = sign_hint(event, next_hint_seq(), node_key);    // SignedHint, or HintError
//   if (auto ok = verify_hint(*hint); !ok) { /* ok.error().message names the defect */ }
//   auto topic = registry_hint_topic("svc");                     // BLAKE3("velid/registry-hint/v1" 0 "svc")
//
// The signature covers "velid/registry-hint/signature/v1", a zero byte and
// the compact array [event, lease_seq].
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/p2p/endpoint_id.h"
#include "velid-transport-core/registry/records.h"

namespace velid_transport_core::registry {

inline constexpr std::string_view kHintTopicLabel = "velid/registry-hint/v1";
inline constexpr std::string_view kHintSignatureLabel = "velid/registry-hint/signature/v1";

struct HintError {
  enum class Kind : std::uint8_t { key, negative_sequence, signer_mismatch, decoding, signature_length, signature };
  Kind kind;
  std::string message;
};

// The wall clock in ms since the epoch; 0 before it.
std::int64_t now_epoch_ms();

// Larger than every number this process drew before, and never below the
// wall clock in ms (at least 1).
std::int64_t next_hint_seq();
std::int64_t next_hint_seq_after(std::int64_t previous);
// The same with the wall clock given (for tests of a clock stepping back).
std::int64_t next_hint_seq_at(std::int64_t now_ms);
std::int64_t next_hint_seq_after_at(std::int64_t previous, std::int64_t now_ms);

std::array<std::uint8_t, 32> registry_hint_topic(std::string_view service);

platform::crypto::Bytes hint_payload(const GossipEvent& event, std::int64_t lease_seq);
std::expected<SignedHint, HintError> sign_hint(const GossipEvent& event, std::int64_t lease_seq,
                                               const platform::p2p::SecretKey& key);
std::expected<void, HintError> verify_hint(const SignedHint& hint);

// Whether the lease may still be trusted now: its expiry (or, without one,
// the update plus the fallback lifetime), never more than an hour after its
// last update, plus the leeway.
bool is_fresh_with_leeway(const EndpointLease& lease, std::int32_t fallback_secs, std::int32_t leeway_secs);
bool is_fresh_at(const EndpointLease& lease, std::int32_t fallback_secs, std::int32_t leeway_secs, std::int64_t now_ms);

}  // namespace velid_transport_core::registry
