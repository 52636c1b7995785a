// Who an endpoint is: its Ed25519 secret key, and the public key that is
// both its id and its address. An id's text is 64 lower-case hex
// characters; the base-32 form (RFC 4648 without padding, either letter
// case) is read too, as any text of another length.
//
//   auto key = SecretKey::generate().value();
//   auto id = EndpointId::parse(key.public_id().to_string()).value();
//   log << id.short_form();                       // "3b6a27bcce"
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ed25519.h"

namespace platform::p2p {

enum class ErrorKind : std::uint8_t {
  invalid_argument,  // a caller's value out of range or malformed
  invalid_id,        // a text or bytes that name no endpoint
  internal,          // the TLS or crypto library failed
  bounds,            // a code or setting at or past 2^62
  bind,              // a required socket could not be bound
  connect,           // a dial failed: no address, refused by a hook, handshake failed
  connection_lost,   // the connection ended under an operation
  closed_stream,     // the stream's side is already finished or reset
  reset_by_peer,     // read: the peer reset the stream (code)
  stopped_by_peer,   // write: the peer asked us to stop (code)
  endpoint_closed,   // the endpoint was closed
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  // The peer's application code for reset_by_peer and stopped_by_peer.
  std::optional<std::uint64_t> code{};
};

template <typename T>
using Result = std::expected<T, Error>;

class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // 32 bytes that encode an Ed25519 curve point.
  static Result<EndpointId> from_bytes(crypto::ByteView bytes);
  // 64 characters: lower-case hex (upper case is refused, so a hex id has
  // one text). Any other length: base-32 in either case.
  static Result<EndpointId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;  // 64 lower-case hex characters
  std::string to_base32() const;  // 52 lower-case base-32 characters
  // The first ten hex characters, for logs.
  std::string short_form() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  explicit EndpointId(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

// An endpoint's secret key: the 32-byte Ed25519 seed. Copies hold their own
// bytes and wipe them when they go.
class SecretKey {
 public:
  static Result<SecretKey> generate();
  // Exactly 32 bytes.
  static Result<SecretKey> from_bytes(crypto::ByteView bytes);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  SecretKey(SecretKey&&) noexcept = default;
  SecretKey& operator=(SecretKey&&) noexcept = default;
  ~SecretKey();

  EndpointId public_id() const { return id_; }
  // A copy of the 32 secret bytes (for the key file, for signing elsewhere).
  crypto::Ed25519Seed export_secret_key() const { return seed_; }
  const crypto::Ed25519PrivateKey& signing_key() const { return key_; }

 private:
  SecretKey(const crypto::Ed25519Seed& seed, crypto::Ed25519PrivateKey key, EndpointId id)
      : seed_(seed), key_(std::move(key)), id_(id) {}
  crypto::Ed25519Seed seed_;
  crypto::Ed25519PrivateKey key_;
  EndpointId id_;
};

}  // namespace platform::p2p

template <>
struct std::hash<platform::p2p::EndpointId> {
  std::size_t operator()(const platform::p2p::EndpointId& id) const noexcept {
    // The id is a uniformly distributed curve point: its first bytes hash well enough.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
