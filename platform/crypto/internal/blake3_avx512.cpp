// BLAKE3 over sixteen inputs at once: each 512-bit register holds the same
// state word of sixteen independent compressions. Built with -mavx512f and
// only entered when the processor (and operating system) report AVX-512F.
// g++ 12 warns about the deliberately undefined operand inside its own
// AVX-512 intrinsics once they are inlined here (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "platform/crypto/internal/blake3_compress.h"

namespace platform::crypto::internal::blake3 {
namespace {

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
inline __m512i set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// g on four columns (or diagonals) at once; a, b, c, d name state words.
#define TAVRIC_B3_G(a, b, c, d, mx, my)          \
  v[a] = add(add(v[a], v[b]), mx);               \
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16); \
  v[c] = add(v[c], v[d]);                        \
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12); \
  v[a] = add(add(v[a], v[b]), my);               \
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);  \
  v[c] = add(v[c], v[d]);                        \
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7)

inline void round_fn(__m512i v[16], const __m512i m[16], int r) {
  const std::uint8_t* s = kSchedule[r];
  TAVRIC_B3_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
  TAVRIC_B3_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
  TAVRIC_B3_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
  TAVRIC_B3_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
  TAVRIC_B3_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
  TAVRIC_B3_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
  TAVRIC_B3_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
  TAVRIC_B3_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
}

#undef TAVRIC_B3_G

// Transposes a 16x16 matrix of 32-bit words held as sixteen rows: 4x4
// transposes inside each 128-bit lane, then the lanes are regrouped.
inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int p = 0; p < 8; ++p) {
    t[2 * p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
    t[2 * p + 1] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
  }
  // u[4g + k]: in lane L, rows 4g..4g+3 at word 4L + k.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    const __m512i ab_lo = t[4 * g], ab_hi = t[4 * g + 1], cd_lo = t[4 * g + 2], cd_hi = t[4 * g + 3];
    u[4 * g + 0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    u[4 * g + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    u[4 * g + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    u[4 * g + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
  for (int k = 0; k < 4; ++k) {
    const __m512i x_lo = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);       // u0.L0 u0.L1 u1.L0 u1.L1
    const __m512i y_lo = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);  // u2.L0 u2.L1 u3.L0 u3.L1
    const __m512i x_hi = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);       // lanes 2 and 3
    const __m512i y_hi = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
    r[0 + k] = _mm512_shuffle_i32x4(x_lo, y_lo, 0x88);   // word k
    r[4 + k] = _mm512_shuffle_i32x4(x_lo, y_lo, 0xDD);   // word 4 + k
    r[8 + k] = _mm512_shuffle_i32x4(x_hi, y_hi, 0x88);   // word 8 + k
    r[12 + k] = _mm512_shuffle_i32x4(x_hi, y_hi, 0xDD);  // word 12 + k
  }
}

}  // namespace

void hash16_avx512(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                   std::uint8_t flags_end, std::uint8_t* out) {
  alignas(64) std::uint32_t lo[16];
  alignas(64) std::uint32_t hi[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);

  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);

  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs[i] + b * kBlockLen);
    transpose16(m);
    __m512i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = set1(kIv[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = set1(kBlockLen);
    v[15] = set1(block_flags);
    for (int r = 0; r < 7; ++r) round_fn(v, m, r);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }

  // Word w of input i goes to out[32 i + 4 w]; little-endian like the x86 stores.
  alignas(64) std::uint32_t words[8][16];
  for (int w = 0; w < 8; ++w) _mm512_store_si512(words[w], h[w]);
  for (int i = 0; i < 16; ++i) {
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, words[w][i]);
  }
}

}  // namespace platform::crypto::internal::blake3
