// The owner's device link: a statement signed by the host's node key that an
// account (OpenID issuer and subject, with its e-mail) owns this Mac, and
// since when. The host writes it once, keeps it as "device-link.json" and
// hands its JSON text to the edge inside a connection capability; anyone who
// knows the host's public key can check it.
//
//   auto link = device_link::sign(node_key, issuer, subject, email, now);
//   if (!link) return "account information cannot be signed as a device link";
//   std::string json = device_link::to_json(*link);
//   bool ok = device_link::verifies_for(*device_link::from_json(json), node_key_hex);
//
// Signed bytes: "Tavric Desktop device link v1" NUL "[" then the JSON strings
// of host_public_key, issuer, subject, email, "," the decimal seconds, "]".
// issuer, subject and email are 1 to 512 bytes each and the whole is at most
// 2,048 bytes; outside these limits a link can neither be signed nor checked.
// Verification is strict Ed25519 (libsodium's): canonical s, no small-order
// key or R, cofactorless equation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/ed25519.h"

namespace tavric_saas_rpc::device_link {

inline constexpr std::string_view kDomain = "Tavric Desktop device link v1";
inline constexpr std::size_t kMaxFieldBytes = 512;
inline constexpr std::size_t kMaxSignedBytes = 2048;

// Fields in the order of the JSON object and of the signed bytes.
struct DeviceLink {
  std::string host_public_key;  // 64 lowercase hexadecimal characters
  std::string issuer;
  std::string subject;
  std::string email;
  std::uint64_t linked_at_unix = 0;
  std::string signature;  // 128 lowercase hexadecimal characters
  bool operator==(const DeviceLink&) const = default;
};

// The bytes the signature covers; nothing outside the limits.
std::optional<std::vector<std::uint8_t>> signed_bytes(const DeviceLink& link);

// A link signed by `key`; nothing when the signed bytes cannot be formed.
std::optional<DeviceLink> sign(const platform::crypto::Ed25519PrivateKey& key, std::string_view issuer,
                               std::string_view subject, std::string_view email, std::uint64_t linked_at_unix);

// True only when the link names `expected_host_key` byte for byte, that text is
// a key, the signature is 128 hexadecimal digits (either case) and it
// verifies strictly over the signed bytes. Never fails.
bool verifies_for(const DeviceLink& link, std::string_view expected_host_key);

// The compact JSON object, keys in field order, no line end.
std::string to_json(const DeviceLink& link);
// Keys in any order, unknown keys ignored, each of the six required once; the
// positional form (an array of the six values) is read too. The reader's
// message on failure ("missing field `email`", "duplicate field `issuer`").
std::expected<DeviceLink, std::string> from_json(std::string_view text);

}  // namespace tavric_saas_rpc::device_link
