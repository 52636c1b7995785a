// Hexadecimal text for digests, keys and ids: lower-case (or upper-case)
// output, and a strict reader that takes either letter case.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string hex_encode(ByteView data);        // lower case: "00ff"
std::string hex_encode_upper(ByteView data);  // upper case: "00FF"

// Accepts upper and lower case digits; refuses odd lengths and any other
// character. The error names the position only, never the character, since the
// text may be a secret.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace platform::crypto
