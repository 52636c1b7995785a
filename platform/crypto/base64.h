// Base64 (RFC 4648): the standard alphabet with canonical '=' padding, and the
// URL-safe alphabet without padding. Both readers are strict: no whitespace,
// no missing or extra padding, and no non-zero leftover bits, so every byte
// string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string base64_encode(ByteView data);  // "Zm9vYg=="
Result<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView data);  // "Zm9vYg" (no padding)
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace platform::crypto
