// A remote viewer's grant: who signed in (provider, issuer, subject), through
// which edge sign-in, how much its sessions may do and until when, and
// whether it is bound to the viewer's proof-of-possession key.
//
//   auto id = GrantId::from_hex("00112233445566778899aabbccddeeff");
//   auto grant = GrantRecord::create(*id, "velid", issuer, subject, edge_session, AccessMode::Control,
//                                    true, true, thumbprint, now, now + 864000, now + 864000, 1);
//   // grant->absolute_expiry_unix == now + 86400: a PoP grant lives a day at most
//   std::string json = grant_to_json(*grant);     // compact, members in declaration order
//   auto back = grant_from_json(json);            // equal record, equal security_digest()
//
// Rules: a grant bound to no key is View-only and lives at most 600 s; a
// PoP-backed one at most 86,400 s; `validate` checks both before every store
// write, after every store read and before every capability mint. Whether a
// grant has expired is its users' matter, against their clock.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavric_host::authz {

// Lower-case hex, two characters per byte.
std::string hex(std::span<const std::uint8_t> bytes);

enum class AccessMode : std::uint8_t { View = 0, Control = 1 };
std::string_view name_of(AccessMode mode) noexcept;  // "View", "Control"

class GrantId {
 public:
  static constexpr std::size_t kBytes = 16;
  using Bytes = std::array<std::uint8_t, kBytes>;

  GrantId() = default;
  explicit GrantId(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 32 characters from 0-9 and a-f; anything else fails with
  // "grant id must be exactly 32 lowercase hex characters".
  static std::expected<GrantId, std::string> from_hex(std::string_view text);
  std::string to_hex() const { return hex(bytes_); }
  const Bytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const GrantId&, const GrantId&) = default;
  friend auto operator<=>(const GrantId&, const GrantId&) = default;

 private:
  Bytes bytes_{};
};

// The calling edge node's identity as the relay's authenticated tunnel named
// it; compared byte for byte.
struct EdgeId {
  std::string id;
  // Copies the identity text of the request's authenticated peer.
  static EdgeId from_authenticated_peer(std::string_view peer_identity) { return EdgeId{std::string(peer_identity)}; }
  friend bool operator==(const EdgeId&, const EdgeId&) = default;
};

inline constexpr std::uint64_t kPopGrantMaxSecs = 86'400;
inline constexpr std::uint64_t kEphemeralGrantMaxSecs = 600;

// The longest a grant may live, by whether it is PoP-backed.
constexpr std::uint64_t grant_lifetime_max(bool pop_backed) noexcept {
  return pop_backed ? kPopGrantMaxSecs : kEphemeralGrantMaxSecs;
}
// a + b, held at the largest 64-bit value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

using GrantDigest = std::array<std::uint8_t, 32>;

struct GrantRecord {
  GrantId grant_id;
  std::string provider;
  std::string issuer;
  std::string subject;
  std::string edge_session_id;
  AccessMode mode_ceiling = AccessMode::View;
  bool audio_receive_allowed = false;
  bool pop_backed = false;
  std::optional<std::string> pop_key_thumbprint;
  std::uint64_t granted_at_unix = 0;
  std::optional<std::uint64_t> passkey_verified_at_unix;
  std::uint64_t absolute_expiry_unix = 0;
  std::uint64_t version = 0;

  // The expiry is the least of the two bounds and the grant time plus the
  // lifetime maximum; the passkey time starts absent.
  static std::expected<GrantRecord, std::string> create(GrantId grant_id, std::string provider, std::string issuer,
                                                        std::string subject, std::string edge_session_id,
                                                        AccessMode mode_ceiling, bool audio_receive_allowed,
                                                        bool pop_backed, std::optional<std::string> pop_key_thumbprint,
                                                        std::uint64_t granted_at_unix, std::uint64_t expiry_bound_a,
                                                        std::uint64_t expiry_bound_b, std::uint64_t version);

  std::expected<void, std::string> validate() const;
  // SHA-256 over a length-prefixed encoding of every field, independent of
  // the JSON text.
  GrantDigest security_digest() const;

  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// Compact JSON, members in declaration order; `pop_key_thumbprint` is always
// written (null when absent), `passkey_verified_at_unix` only when present.
std::string grant_to_json(const GrantRecord& grant);
// Members in any order, unknown ones skipped; "duplicate field `x`",
// "missing field `x`" (the first missing in declaration order), the reader's
// type errors, the grant id's own message. Only the record, no validation.
std::expected<GrantRecord, std::string> grant_from_json(std::string_view text);

}  // namespace tavric_host::authz
