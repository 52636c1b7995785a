#include "platform/blobs/hash.h"

#include <algorithm>

#include "platform/crypto/hex.h"

namespace platform::blobs {

const Hash& empty_hash() {
  static const Hash hash = crypto::blake3({});
  return hash;
}

std::string to_hex(const Hash& hash) { return crypto::hex_encode(hash); }

Result<Hash> hash_from_hex(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes || bytes->size() != Hash{}.size()) {
    return fail(ErrorCode::invalid_input, "A blob hash is 64 hex characters.");
  }
  Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace platform::blobs
