// Cryptographically secure random bytes and integers, for keys, tokens,
// tickets, ids and nonces. A failing random source is an error value, never
// weak output.
#pragma once

#include <array>
#include <cstdint>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

// Fills `out`; on failure `out` is zeroed and ErrorCode::random_unavailable returned.
Result<void> random_fill(std::span<std::uint8_t> out);

Result<Bytes> random_bytes(std::size_t count);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out{};
  if (auto r = random_fill(out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::uint64_t> random_u64();
Result<std::uint32_t> random_u32();

// Uniform in [0, bound), without modulo bias. bound must be non-zero.
Result<std::uint64_t> random_below(std::uint64_t bound);

}  // namespace platform::crypto
