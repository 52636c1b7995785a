// Blob hashes: the BLAKE3 hash of the content, 32 bytes, written as 64
// lower-case hex characters.
#pragma once

#include <string>
#include <string_view>

#include "platform/blobs/error.h"
#include "platform/crypto/blake3.h"

namespace platform::blobs {

using Hash = crypto::Blake3Hash;

// The hash of the empty blob, which every store holds without storing it.
const Hash& empty_hash();

std::string to_hex(const Hash& hash);
Result<Hash> hash_from_hex(std::string_view hex);

}  // namespace platform::blobs
