// The small values every part of the framework passes around: 32-byte keys
// and namespace ids with their 64-character lower-case hex form, the texts
// the transport core prints for node ids, author ids and content hashes, and
// a node's address. They are plain values: no locks, no handles.
//
//   auto key = SecretKey::from_hex(" 00ff...\n");       // trimmed; either letter case
//   key->to_hex();                                      // "00ff..." (64 characters)
//   auto ns = NamespaceId::from_hex(text);               // not trimmed: a trailing newline fails
//   NamespaceSecret secret{bytes};
//   secret.id();                                         // the Ed25519 public key of the 32 bytes
//   auto stored = SecretKey::read_file_if_exists(path);  // none when the file is missing
//   key->write_file(path);                               // 64 hex + LF, 0600, never replaces
//
// Failures are `velid::error::Error` values of the invalid-argument kind. A
// secret key's text never appears in them: a bad character is named by its
// position only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-transport-core/address_book/address_book.h"
#include "velid/error/error.h"

namespace velid::id {

using Bytes32 = std::array<std::uint8_t, 32>;
template <typename T>
using Result = std::expected<T, error::Error>;

class SecretKey {
 public:
  explicit SecretKey(const Bytes32& bytes) : bytes_(bytes) {}

  // Trims white space; 64 hex characters of either case.
  static Result<SecretKey> from_hex(std::string_view text);
  // None when the file does not exist.
  static Result<std::optional<SecretKey>> read_file_if_exists(const std::filesystem::path& path);
  // Creates the file (and missing folders): the hex form and a line feed,
  // mode 0600, written in full before the name appears; an existing file is
  // an error and stays as it is.
  Result<void> write_file(const std::filesystem::path& path) const;

  std::string to_hex() const;
  const Bytes32& bytes() const { return bytes_; }
  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  Bytes32 bytes_;
};

class PublicKey {
 public:
  explicit PublicKey(const Bytes32& bytes) : bytes_(bytes) {}
  std::string to_hex() const;
  const Bytes32& bytes() const { return bytes_; }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  Bytes32 bytes_;
};

// The public key that names a replicated document.
class NamespaceId {
 public:
  explicit NamespaceId(const Bytes32& bytes) : bytes_(bytes) {}
  // Exactly 64 hex characters, not trimmed.
  static Result<NamespaceId> from_hex(std::string_view text);
  std::string to_hex() const;
  const Bytes32& bytes() const { return bytes_; }
  friend bool operator==(const NamespaceId&, const NamespaceId&) = default;

 private:
  Bytes32 bytes_;
};

// The secret that lets its holder write a document; it has no text form.
class NamespaceSecret {
 public:
  explicit NamespaceSecret(const Bytes32& bytes) : bytes_(bytes) {}
  // The Ed25519 public key derived from the 32 secret bytes.
  NamespaceId id() const;
  const Bytes32& bytes() const { return bytes_; }

 private:
  Bytes32 bytes_;
};

// Texts as the transport core prints them; this layer never checks them.
template <typename Tag>
class TextId {
 public:
  TextId() = default;
  explicit TextId(std::string text) : text_(std::move(text)) {}
  static TextId parse(std::string_view text) { return TextId(std::string(text)); }
  const std::string& to_string() const { return text_; }
  friend bool operator==(const TextId&, const TextId&) = default;
  friend auto operator<=>(const TextId&, const TextId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TextId& id) { return os << id.text_; }

 private:
  std::string text_;
};

struct NodeIdTag {};
struct AuthorIdTag {};
struct HashTag {};
using NodeId = TextId<NodeIdTag>;
using AuthorId = TextId<AuthorIdTag>;
using Hash = TextId<HashTag>;

// A node's address as the framework hands it around: the transport core's
// node address, field for field.
struct NodeAddr {
  std::string node_id;
  std::vector<std::string> direct_addresses;  // "IP:port", IPv6 in brackets
  std::optional<std::string> relay_url;

  velid_transport_core::CoreNodeAddr to_core() const;
  friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

}  // namespace velid::id
