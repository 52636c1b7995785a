/*
 * Turns hex text and 32-byte seeds into typed ids, hashes and signing keys. The parsers check
 * length and digits before filling an id, and author ids must also be valid public keys. Both key
 * classes are built through static factories, which pass a finished key and its seed to a private
 * constructor that derives the id from the key, so the two cannot disagree. Failures of the crypto
 * library become this module's errors on the way out.
 */
#include "platform/docs/keys.h"

#include <algorithm>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hex.h"

namespace platform::docs {

namespace {

// A missing random source or failing backend is not the caller's doing and maps to io; other codes
// are reported as invalid input.
Error from_crypto(const crypto::Error& e) {
  const ErrorCode code = e.code == crypto::ErrorCode::random_unavailable || e.code == crypto::ErrorCode::backend_failure
                             ? ErrorCode::io
                             : ErrorCode::invalid_input;
  return Error{code, e.message};
}

template <typename Id>
Result<Id> parse_exact_hex(std::string_view text, const char* what) {
  // Checked before decoding, so a wrong length and a bad digit give the same message. Past both
  // checks there are exactly 32 bytes to copy.
  if (text.size() != 64)
    return fail(ErrorCode::invalid_input, std::string(what) + " must be 64 hexadecimal characters.");
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(ErrorCode::invalid_input, std::string(what) + " must be 64 hexadecimal characters.");
  Id id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

}  // namespace

template <typename Tag>
std::string Id32<Tag>::to_hex() const {
  return crypto::hex_encode(bytes);
}

// to_hex is defined in this file, so each tag needs its instantiation here; a new tag without one
// would fail to link where to_hex is used.
template struct Id32<NamespaceTag>;
template struct Id32<AuthorTag>;
template struct Id32<PeerTag>;
template struct Id32<ContentTag>;

const ContentHash& empty_content_hash() {
  // Hashed once, on the first call; the reference stays valid for the rest of the program.
  static const ContentHash h = content_hash_of({});
  return h;
}

ContentHash content_hash_of(crypto::ByteView value) { return ContentHash{crypto::blake3(value)}; }

Result<NamespaceId> parse_namespace_id(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(ErrorCode::invalid_input, bytes.error().message);
  // Length is judged after decoding: 62 digits become 31 bytes and fail here, while 63 digits
  // already fail in the hex reader. No check is made that the bytes are a valid public key.
  if (bytes->size() != 32) return fail(ErrorCode::invalid_input, "namespace_id must be 32 bytes (64 hex chars)");
  NamespaceId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

Result<AuthorId> parse_author_id(std::string_view text) {
  auto id = parse_exact_hex<AuthorId>(text, "An author id");
  if (!id) return id;
  if (!crypto::ed25519_check_public_key(id->bytes)) {
    return fail(ErrorCode::invalid_input, "An author id must be a valid Ed25519 public key.");
  }
  return id;
}

Result<ContentHash> parse_content_hash(std::string_view text) {
  return parse_exact_hex<ContentHash>(text, "A content hash");
}

// id_ reads key_, not the moved-from parameter, and so relies on key_ being declared before id_ in
// the class.
NamespaceSecret::NamespaceSecret(crypto::Ed25519PrivateKey key, const std::array<std::uint8_t, 32>& seed)
    : key_(std::move(key)), seed_(seed), id_{key_.public_key()} {}

Result<NamespaceSecret> NamespaceSecret::generate() {
  auto key = crypto::Ed25519PrivateKey::generate();
  if (!key) return std::unexpected(from_crypto(key.error()));
  // Read before the key is moved away; the kept copy lets to_bytes answer without a call that can
  // fail.
  auto seed = key->seed();
  if (!seed) return std::unexpected(from_crypto(seed.error()));
  return NamespaceSecret(std::move(*key), *seed);
}

Result<NamespaceSecret> NamespaceSecret::from_bytes(crypto::ByteView secret) {
  if (secret.size() != 32) return fail(ErrorCode::invalid_input, "namespace secret must be 32 bytes");
  auto key = crypto::Ed25519PrivateKey::from_seed(secret);
  if (!key) return std::unexpected(from_crypto(key.error()));
  std::array<std::uint8_t, 32> seed{};
  std::copy(secret.begin(), secret.end(), seed.begin());
  return NamespaceSecret(std::move(*key), seed);
}

Result<crypto::Ed25519Signature> NamespaceSecret::sign(crypto::ByteView message) const {
  auto sig = key_.sign(message);
  if (!sig) return std::unexpected(from_crypto(sig.error()));
  return *sig;
}

Author::Author(crypto::Ed25519PrivateKey key, const std::array<std::uint8_t, 32>& seed)
    : key_(std::move(key)), seed_(seed), id_{key_.public_key()} {}

Result<Author> Author::generate() {
  auto key = crypto::Ed25519PrivateKey::generate();
  if (!key) return std::unexpected(from_crypto(key.error()));
  auto seed = key->seed();
  if (!seed) return std::unexpected(from_crypto(seed.error()));
  return Author(std::move(*key), *seed);
}

Result<Author> Author::from_seed(crypto::ByteView seed) {
  if (seed.size() != 32) return fail(ErrorCode::invalid_input, "An author secret must be 32 bytes.");
  // The key follows from the seed alone, so the same 32 bytes give the same author id each time.
  auto key = crypto::Ed25519PrivateKey::from_seed(seed);
  if (!key) return std::unexpected(from_crypto(key.error()));
  std::array<std::uint8_t, 32> copy{};
  std::copy(seed.begin(), seed.end(), copy.begin());
  return Author(std::move(*key), copy);
}

Result<crypto::Ed25519Signature> Author::sign(crypto::ByteView message) const {
  auto sig = key_.sign(message);
  if (!sig) return std::unexpected(from_crypto(sig.error()));
  return *sig;
}

std::string_view to_string(CapabilityKind kind) { return kind == CapabilityKind::write ? "write" : "read"; }

}  // namespace platform::docs
