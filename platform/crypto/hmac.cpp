/*
 * Computes HMAC-SHA-256 tags with OpenSSL's one-shot HMAC() and verifies a tag by recomputing it.
 * A failed computation keeps its own error code, so callers can tell it from a mismatch.
 */
#include "platform/crypto/hmac.h"

#include <openssl/hmac.h>

#include "platform/crypto/constant_time.h"
#include "platform/crypto/internal/openssl.h"

namespace platform::crypto {

Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC() treats a null key pointer as "no key given"; pass a real address for empty keys.
  static const std::uint8_t kEmpty = 0;
  // The length passed stays 0 for an empty key, so the byte at kEmpty is not used as key material.
  const void* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    return std::unexpected(internal::openssl_error(ErrorCode::backend_failure, "The HMAC could not be computed"));
  }
  return out;
}

Result<void> hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) {
  auto expected = hmac_sha256(key, data);
  if (!expected) return std::unexpected(expected.error());
  if (!constant_time_equal(*expected, tag)) {
    return fail(ErrorCode::signature_mismatch, "The message authentication code does not match.");
  }
  return {};
}

}  // namespace platform::crypto
