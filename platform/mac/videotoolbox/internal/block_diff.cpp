#include "platform/mac/videotoolbox/internal/block_diff.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::mac::videotoolbox::internal {
namespace {

// Blocks [first, count) of the row, one comparison each; `width` bytes at
// most are looked at.
bool clear_portable(const std::uint8_t* a, const std::uint8_t* b, std::size_t width, std::size_t block,
                    std::uint8_t* marks, std::size_t count, std::size_t first) {
  bool any = false;
  for (std::size_t i = first, x = first * block; i < count && x < width; ++i, x += block) {
    if (std::memcmp(a + x, b + x, std::min(block, width - x)) != 0) {
      marks[i] = 0;
      any = true;
    }
  }
  return any;
}

#if defined(__x86_64__)

// 32 bytes at a time, `block` (8 or 16) dividing them: one equality mask
// answers for 32 / `block` whole blocks. A moving screen differs in every
// block of every row, where a call per block cost more than the conversion's
// own arithmetic.
__attribute__((target("avx2"))) bool clear_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t width,
                                                std::size_t block, std::uint8_t* marks, std::size_t count) {
  const std::size_t limit = std::min(width, count * block);
  const std::size_t per = 32 / block;
  const std::uint32_t group = block == 16 ? 0xFFFFU : 0xFFU;
  bool any = false;
  std::size_t x = 0;
  for (; x + 32 <= limit; x += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
    const auto differ = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)));
    if (differ == 0) continue;
    any = true;
    std::uint8_t* m = marks + (x / block);
    for (std::size_t k = 0; k < per; ++k)
      if (((differ >> (k * block)) & group) != 0) m[k] = 0;
  }
  // The last bytes, fewer than 32, a block at a time.
  return clear_portable(a, b, limit, block, marks, count, x / block) || any;
}

#endif

}  // namespace

bool clear_differing_blocks(const std::uint8_t* a, const std::uint8_t* b, std::size_t width, std::size_t block,
                            std::uint8_t* marks, std::size_t count, ConvertPath path) {
  if (block == 0 || count == 0 || width == 0) return false;
#if defined(__x86_64__)
  // The converter's vector path is AVX2's too.
  if (path != ConvertPath::portable && bgra_i420_vector_path_available() && (block == 8 || block == 16))
    return clear_avx2(a, b, width, block, marks, count);
#endif
  (void)path;
  return clear_portable(a, b, width, block, marks, count, 0);
}

}  // namespace platform::mac::videotoolbox::internal
