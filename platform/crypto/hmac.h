// HMAC-SHA-256 (RFC 2104) for message authentication with a shared key.
#pragma once

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hash.h"

namespace platform::crypto {

// Any key length is accepted, as HMAC defines; an empty key is allowed too.
Result<Sha256Digest> hmac_sha256(ByteView key, ByteView data);

// Recomputes the tag and compares it in constant time. A mismatch, including a
// tag of the wrong length, is ErrorCode::signature_mismatch.
Result<void> hmac_sha256_verify(ByteView key, ByteView data, ByteView tag);

}  // namespace platform::crypto
