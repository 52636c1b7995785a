/*
 * Checks and converts Ed25519 endpoint ids and builds the secret keys they belong to. Text goes
 * through parse, which decodes hex or base-32 and hands the bytes to EndpointId::from_bytes, where
 * length and key validity are checked. SecretKey::generate likewise passes its fresh seed to
 * SecretKey::from_bytes, which derives the public key and puts it through the same id check.
 * Failures come back as Error values, and local seed copies are overwritten after use.
 */
#include "platform/p2p/endpoint_id.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/base32.h"
#include "platform/crypto/hex.h"

namespace platform::p2p {
namespace {

std::unexpected<Error> invalid_id(std::string why) {
  return std::unexpected(Error{ErrorKind::invalid_id, "invalid endpoint id: " + std::move(why)});
}

}  // namespace

Result<EndpointId> EndpointId::from_bytes(crypto::ByteView bytes) {
  if (bytes.size() != kSize) return invalid_id("it must be exactly 32 bytes, not " + std::to_string(bytes.size()));
  if (auto ok = crypto::ed25519_check_public_key(bytes); !ok) return invalid_id(ok.error().message);
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return EndpointId(b);
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  // Length alone picks the format. 32 bytes need 52 base-32 digits (256 / 5, rounded up) but 64
  // hex digits, so the two cannot be confused.
  if (text.size() == 2 * kSize) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // Refusing upper case leaves each key a single accepted hex spelling.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return invalid_id("a 64-character id must be lower-case hex (position " + std::to_string(i) + ")");
      }
    }
    auto bytes = crypto::hex_decode(text);
    if (!bytes) return invalid_id(bytes.error().message);
    return from_bytes(*bytes);
  }
  auto bytes = crypto::base32_decode(text);
  if (!bytes) return invalid_id(bytes.error().message);
  if (bytes->size() != kSize) {
    return invalid_id("a base-32 id must hold 32 bytes, this one holds " + std::to_string(bytes->size()));
  }
  return from_bytes(*bytes);
}

std::string EndpointId::to_string() const { return crypto::hex_encode(bytes_); }

std::string EndpointId::to_base32() const { return crypto::base32_encode(bytes_); }

// Ten hex digits cover the first 5 bytes, so different ids can share a short form.
std::string EndpointId::short_form() const { return to_string().substr(0, 10); }

Result<SecretKey> SecretKey::generate() {
  auto key = crypto::Ed25519PrivateKey::generate();
  if (!key) return std::unexpected(Error{ErrorKind::internal, key.error().message});
  auto seed = key->seed();
  if (!seed) return std::unexpected(Error{ErrorKind::internal, seed.error().message});
  auto out = from_bytes(*seed);
  // Wipe only after from_bytes has read the seed; earlier, the key would be built from zeros.
  std::fill(seed->begin(), seed->end(), std::uint8_t{0});
  return out;
}

Result<SecretKey> SecretKey::from_bytes(crypto::ByteView bytes) {
  if (bytes.size() != 32) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "secret_key must be exactly 32 bytes"});
  }
  auto key = crypto::Ed25519PrivateKey::from_seed(bytes);
  if (!key) return std::unexpected(Error{ErrorKind::internal, key.error().message});
  auto id = EndpointId::from_bytes(key->public_key());
  if (!id) return std::unexpected(id.error());
  crypto::Ed25519Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  // The id was derived above, before key is moved from here.
  SecretKey out(seed, std::move(*key), *id);
  std::fill(seed.begin(), seed.end(), std::uint8_t{0});
  return out;
}

SecretKey::~SecretKey() {
  // Volatile stores, so the wipe is not dropped as a dead store.
  volatile std::uint8_t* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

}  // namespace platform::p2p
