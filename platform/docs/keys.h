// The names and keys of the document store: namespace ids and secrets,
// author ids and secrets, content hashes, and capabilities.
//
// A namespace is an Ed25519 key pair: its public key is the namespace id, and
// whoever holds the 32-byte secret may write (every entry carries the
// namespace's signature). Read access is the id alone. An author is another
// Ed25519 key pair whose signature says who wrote an entry.
//
//   auto secret = *NamespaceSecret::from_bytes(bytes);   // "namespace secret must be 32 bytes"
//   NamespaceId id = secret.id();
//   auto parsed = *parse_namespace_id(id.to_hex());       // either letter case
//   Author node_author = *Author::from_seed(node_secret_key);
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/docs/error.h"

namespace platform::docs {

// 32 bytes with a type of their own, shown as 64 lower-case hex digits.
template <typename Tag>
struct Id32 {
  std::array<std::uint8_t, 32> bytes{};

  std::string to_hex() const;
  crypto::ByteView view() const { return bytes; }
  friend auto operator<=>(const Id32&, const Id32&) = default;
};

struct NamespaceTag;
struct AuthorTag;
struct PeerTag;
struct ContentTag;
using NamespaceId = Id32<NamespaceTag>;
using AuthorId = Id32<AuthorTag>;
using PeerId = Id32<PeerTag>;          // the endpoint id of a peer an entry came from
using ContentHash = Id32<ContentTag>;  // BLAKE3 of an entry's value

// BLAKE3 of no bytes: the hash of every empty (deleted) entry.
const ContentHash& empty_content_hash();
ContentHash content_hash_of(crypto::ByteView value);

// Either letter case. A text that is not hex fails with the hex reader's
// message; one of another length than 32 bytes with
// "namespace_id must be 32 bytes (64 hex chars)".
Result<NamespaceId> parse_namespace_id(std::string_view text);
// Exactly 64 hex digits, either case, naming a valid Ed25519 public key.
Result<AuthorId> parse_author_id(std::string_view text);
// Exactly 64 hex digits, either case.
Result<ContentHash> parse_content_hash(std::string_view text);

// The write secret of a namespace.
class NamespaceSecret {
 public:
  static Result<NamespaceSecret> generate();
  // "namespace secret must be 32 bytes" for any other length.
  static Result<NamespaceSecret> from_bytes(crypto::ByteView secret);

  const NamespaceId& id() const { return id_; }
  std::array<std::uint8_t, 32> to_bytes() const { return seed_; }
  Result<crypto::Ed25519Signature> sign(crypto::ByteView message) const;

 private:
  NamespaceSecret(crypto::Ed25519PrivateKey key, const std::array<std::uint8_t, 32>& seed);
  crypto::Ed25519PrivateKey key_;
  std::array<std::uint8_t, 32> seed_{};
  NamespaceId id_;
};

// An author: the key that signs what one writer puts in any namespace.
class Author {
 public:
  static Result<Author> generate();
  // The node's document author is made from the node's 32-byte secret key,
  // so its id is the node's public key.
  static Result<Author> from_seed(crypto::ByteView seed);

  const AuthorId& id() const { return id_; }
  std::array<std::uint8_t, 32> to_bytes() const { return seed_; }
  Result<crypto::Ed25519Signature> sign(crypto::ByteView message) const;

 private:
  Author(crypto::Ed25519PrivateKey key, const std::array<std::uint8_t, 32>& seed);
  crypto::Ed25519PrivateKey key_;
  std::array<std::uint8_t, 32> seed_{};
  AuthorId id_;
};

enum class CapabilityKind : std::uint8_t { read = 0, write = 1 };

// "read" or "write".
std::string_view to_string(CapabilityKind kind);

// What a store may do with a namespace: write (the secret) or read (the id).
struct Capability {
  NamespaceId id;
  std::optional<NamespaceSecret> secret;  // present for write access

  static Capability write(const NamespaceSecret& s) { return {s.id(), s}; }
  static Capability read(const NamespaceId& id) { return {id, std::nullopt}; }
  CapabilityKind kind() const { return secret ? CapabilityKind::write : CapabilityKind::read; }
};

}  // namespace platform::docs
