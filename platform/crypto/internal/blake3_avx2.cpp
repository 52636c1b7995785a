// BLAKE3 over eight inputs at once: each 256-bit register holds the same state
// word of eight independent compressions. Built with -mavx2 and only entered
// when the processor reports AVX2. The rounds are inline assembly (x86-64).
#include <immintrin.h>

#include <cstdint>

#include "platform/crypto/internal/blake3_compress.h"

namespace platform::crypto::internal::blake3 {
namespace {

inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

// The rounds are written in assembly: compilers spill state and rotation
// temporaries in ways that cost a tenth or more of the speed. Each block below
// runs two mixes side by side, step by step, with the message words and the
// byte-rotation masks as memory operands and one scratch register; two such
// blocks make a half-round, and out-of-order execution overlaps them.
alignas(32) constexpr std::uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// The assembly is laid out one instruction per line, so the formatter is kept off it.
// clang-format off
// dst_i = dst_i (op) src_i for both mixes.
#define TAVRIC_B3_OP2(op, src, dst)                    \
  op " %[" #src "0], %[" #dst "0], %[" #dst "0]\n\t"  \
  op " %[" #src "1], %[" #dst "1], %[" #dst "1]\n\t"
// d_i rotated right by 16 or 8 bits, as a byte shuffle.
#define TAVRIC_B3_SHUF2(mask)                          \
  "vpshufb %[" #mask "], %[d0], %[d0]\n\t"           \
  "vpshufb %[" #mask "], %[d1], %[d1]\n\t"
// b_i rotated right by n bits.
#define TAVRIC_B3_ROT2(n)                              \
  "vpsrld $" #n ", %[b0], %[t]\n\t"                  \
  "vpslld $(32 - " #n "), %[b0], %[b0]\n\t"          \
  "vpor %[t], %[b0], %[b0]\n\t"                      \
  "vpsrld $" #n ", %[b1], %[t]\n\t"                  \
  "vpslld $(32 - " #n "), %[b1], %[b1]\n\t"          \
  "vpor %[t], %[b1], %[b1]\n\t"

// G(a_i, b_i, c_i, d_i) with message words x_i then y_i, for i = 0, 1.
[[gnu::always_inline]] inline void g2(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, const __m256i& x0,
                                      const __m256i& y0, __m256i& a1, __m256i& b1, __m256i& c1, __m256i& d1,
                                      const __m256i& x1, const __m256i& y1) {
  __m256i t;
  __asm__(
      TAVRIC_B3_OP2("vpaddd", x, a)
      TAVRIC_B3_OP2("vpaddd", b, a)
      TAVRIC_B3_OP2("vpxor", a, d)
      TAVRIC_B3_SHUF2(r16)
      TAVRIC_B3_OP2("vpaddd", d, c)
      TAVRIC_B3_OP2("vpxor", c, b)
      TAVRIC_B3_ROT2(12)
      TAVRIC_B3_OP2("vpaddd", y, a)
      TAVRIC_B3_OP2("vpaddd", b, a)
      TAVRIC_B3_OP2("vpxor", a, d)
      TAVRIC_B3_SHUF2(r8)
      TAVRIC_B3_OP2("vpaddd", d, c)
      TAVRIC_B3_OP2("vpxor", c, b)
      TAVRIC_B3_ROT2(7)
      : [a0] "+x"(a0), [a1] "+x"(a1), [b0] "+x"(b0), [b1] "+x"(b1),
        [c0] "+x"(c0), [c1] "+x"(c1), [d0] "+x"(d0), [d1] "+x"(d1), [t] "=&x"(t)
      : [x0] "m"(x0), [x1] "m"(x1), [y0] "m"(y0), [y1] "m"(y1),
        [r16] "m"(*reinterpret_cast<const __m256i*>(kRot16)),
        [r8] "m"(*reinterpret_cast<const __m256i*>(kRot8)));
}
// clang-format on

#undef TAVRIC_B3_ROT2
#undef TAVRIC_B3_SHUF2
#undef TAVRIC_B3_OP2

// One round: the columns (0,4,8,12) .. (3,7,11,15), then the diagonals
// (0,5,10,15) (1,6,11,12) (2,7,8,13) (3,4,9,14). The round is a template
// parameter so that the schedule folds into fixed message offsets.
template <int r>
[[gnu::always_inline]] inline void round_fn(__m256i v[16], const __m256i m[16]) {
  constexpr const std::uint8_t* s = kSchedule[r];
  g2(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]], v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g2(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]], v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g2(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]], v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g2(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]], v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Transposes an 8x8 matrix of 32-bit words held as eight rows.
inline void transpose(__m256i v[8]) {
  const __m256i ab_0145 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i ab_2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i cd_0145 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i cd_2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i ef_0145 = _mm256_unpacklo_epi32(v[4], v[5]);
  const __m256i ef_2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i gh_0145 = _mm256_unpacklo_epi32(v[6], v[7]);
  const __m256i gh_2367 = _mm256_unpackhi_epi32(v[6], v[7]);

  const __m256i abcd_04 = _mm256_unpacklo_epi64(ab_0145, cd_0145);
  const __m256i abcd_15 = _mm256_unpackhi_epi64(ab_0145, cd_0145);
  const __m256i abcd_26 = _mm256_unpacklo_epi64(ab_2367, cd_2367);
  const __m256i abcd_37 = _mm256_unpackhi_epi64(ab_2367, cd_2367);
  const __m256i efgh_04 = _mm256_unpacklo_epi64(ef_0145, gh_0145);
  const __m256i efgh_15 = _mm256_unpackhi_epi64(ef_0145, gh_0145);
  const __m256i efgh_26 = _mm256_unpacklo_epi64(ef_2367, gh_2367);
  const __m256i efgh_37 = _mm256_unpackhi_epi64(ef_2367, gh_2367);

  v[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
  v[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
  v[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
  v[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
  v[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
  v[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
  v[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
}

// Loads one block of each input and transposes it, so that m[j] holds message
// word j of all eight inputs (input i in element i). Each register starts as
// 16 bytes of input i and 16 of input i + 4, so the transposition stays inside
// 128-bit lanes: cross-lane permutes are several times dearer on some cores.
inline void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  // Eight streams at once are more than the hardware prefetcher follows well.
  // The address may lie past the input (a prefetch never faults), so it is
  // formed as an integer rather than by pointer arithmetic.
  for (int i = 0; i < 8; ++i) {
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(inputs[i]) + offset + 256;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): only a hint; the address is never dereferenced
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
  }
  for (std::size_t q = 0; q < 4; ++q) {
    __m256i r[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * q));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i + 4] + offset + 16 * q));
      r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    const __m256i ab_01 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i ab_23 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i cd_01 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i cd_23 = _mm256_unpackhi_epi32(r[2], r[3]);
    m[4 * q + 0] = _mm256_unpacklo_epi64(ab_01, cd_01);
    m[4 * q + 1] = _mm256_unpackhi_epi64(ab_01, cd_01);
    m[4 * q + 2] = _mm256_unpacklo_epi64(ab_23, cd_23);
    m[4 * q + 3] = _mm256_unpackhi_epi64(ab_23, cd_23);
  }
}

}  // namespace

void hash8_avx2(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                std::uint8_t flags_end, std::uint8_t* out) {
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));

  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);

  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_message(inputs, b * kBlockLen, m);
    __m256i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = set1(kIv[i]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = set1(kBlockLen);
    v[15] = set1(block_flags);
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }

  transpose(h);
  for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace platform::crypto::internal::blake3
