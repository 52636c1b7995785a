// Tests only: reproducible random content.
#pragma once

#include <random>

#include "platform/crypto/bytes.h"

namespace platform::blobs::test_content {

inline crypto::Bytes random_bytes(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  crypto::Bytes out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace platform::blobs::test_content
