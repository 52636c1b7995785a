/*
 * Draws random data from OpenSSL and shapes it into byte strings and integers. Every function here
 * ends up in random_fill and passes its error on, so a caller must check the result before using a
 * value.
 */
#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/crypto/internal/openssl.h"

namespace platform::crypto {

Result<void> random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      // Earlier pieces may already be filled, so the whole span is wiped, not just the failed
      // piece.
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return std::unexpected(internal::openssl_error(ErrorCode::random_unavailable,
                                                     "The operating system's random source is unavailable"));
    }
    done += n;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto r = random_fill(out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::uint64_t> random_u64() {
  auto bytes = random_array<8>();
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t v;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

Result<std::uint32_t> random_u32() {
  auto bytes = random_array<4>();
  if (!bytes) return std::unexpected(bytes.error());
  std::uint32_t v;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

// For bound 10, 2^64 leaves a remainder of 6, so the top 6 values are redrawn. For bound 8 the
// remainder is 0 and nothing is rejected. Fewer than half of the draws can fail, so the loop ends
// quickly.
Result<std::uint64_t> random_below(std::uint64_t bound) {
  if (bound == 0) return fail(ErrorCode::invalid_input, "The bound of a random number must be positive.");
  // Reject the top partial range so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    auto v = random_u64();
    if (!v) return v;
    if (*v <= limit) return *v % bound;
  }
}

}  // namespace platform::crypto
