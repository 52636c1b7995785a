// Message digests through OpenSSL: SHA-256 (ETags, fingerprints, thumbprints,
// password digests), SHA-384 (subresource integrity), SHA-512, and SHA-1 and
// MD5 for the legacy formats that still name them. One-shot functions and an
// incremental Hasher.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

enum class HashAlgorithm { md5, sha1, sha256, sha384, sha512 };

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Digest length in bytes.
std::size_t digest_size(HashAlgorithm algorithm);

Result<Md5Digest> md5(ByteView data);
Result<Sha1Digest> sha1(ByteView data);
Result<Sha256Digest> sha256(ByteView data);
Result<Sha384Digest> sha384(ByteView data);
Result<Sha512Digest> sha512(ByteView data);

// Incremental digest. After finish() the hasher starts over.
class Hasher {
 public:
  static Result<Hasher> create(HashAlgorithm algorithm);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  Result<void> update(ByteView data);
  Result<Bytes> finish();

  HashAlgorithm algorithm() const { return algorithm_; }

 private:
  struct State;
  Hasher(HashAlgorithm algorithm, std::unique_ptr<State> state);

  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
