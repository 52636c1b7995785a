// Base58 with the Bitcoin alphabet, as used by share tickets. Each leading zero
// byte becomes a leading '1'. No checksum is added or checked here.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string base58_encode(ByteView data);

// Refuses characters outside the alphabet (including '0', 'O', 'I', 'l' and
// whitespace). Quadratic in the text length, as base58 inherently is; callers
// take it from bounded inputs such as tickets.
Result<Bytes> base58_decode(std::string_view text);

}  // namespace platform::crypto
