// Tests only: reproducible random content.
#pragma once

#include <cstring>
#include <random>

#include "platform/crypto/bytes.h"

namespace platform::blobs::test_content {

// Eight bytes a draw, so the hundreds of MiB some tests move are quick to make.
inline crypto::Bytes random_bytes(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  crypto::Bytes out(len);
  std::size_t at = 0;
  for (; at + 8 <= len; at += 8) {
    const std::uint64_t draw = rng();
    std::memcpy(out.data() + at, &draw, 8);
  }
  const std::uint64_t tail = rng();
  for (std::size_t i = 0; at + i < len; ++i) out[at + i] = static_cast<std::uint8_t>(tail >> (8 * i));
  return out;
}

}  // namespace platform::blobs::test_content
