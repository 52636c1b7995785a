// Base32 (RFC 4648, section 6) without padding, for key texts that must
// survive case-folding. The reader takes either letter case and is strict
// otherwise: no padding, whitespace or other characters, no impossible
// length and no non-zero leftover bits, so every byte string has one text
// per letter case.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string base32_encode(ByteView data);  // lower case: "mzxw6ytb"
Result<Bytes> base32_decode(std::string_view text);

}  // namespace platform::crypto
