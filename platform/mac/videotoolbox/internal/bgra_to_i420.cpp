#include "platform/mac/videotoolbox/internal/bgra_to_i420.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::mac::videotoolbox::internal {
namespace {
namespace m = bgra_i420_matrix;

constexpr int kLumaOffset = (16 << m::kShift) + (1 << (m::kShift - 1));
constexpr int kChromaShift = m::kShift + 2;
constexpr int kChromaOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1));

std::uint8_t luma_of(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((m::kYb * p[0]) + (m::kYg * p[1]) + (m::kYr * p[2]) + kLumaOffset) >> m::kShift);
}

// The chroma of the block whose left pixels are `a` (upper row) and `b`
// (lower), `a1` / `b1` those on their right (the same pixels at an odd
// picture's last column).
void chroma_of(const std::uint8_t* a, const std::uint8_t* a1, const std::uint8_t* b, const std::uint8_t* b1,
               std::uint8_t* u, std::uint8_t* v) {
  const int sb = a[0] + a1[0] + b[0] + b1[0];
  const int sg = a[1] + a1[1] + b[1] + b1[1];
  const int sr = a[2] + a1[2] + b[2] + b1[2];
  *u = static_cast<std::uint8_t>(((m::kUb * sb) + (m::kUg * sg) + (m::kUr * sr) + kChromaOffset) >> kChromaShift);
  *v = static_cast<std::uint8_t>(((m::kVb * sb) + (m::kVg * sg) + (m::kVr * sr) + kChromaOffset) >> kChromaShift);
}

// Columns [from, width) of one chroma row's two luma rows (`b` is `a` on an
// odd picture's lone last row; `yb` null then) and that chroma row; `from`
// even.
void rows_portable(const std::uint8_t* a, const std::uint8_t* b, int width, int from, std::uint8_t* ya,
                   std::uint8_t* yb, std::uint8_t* u, std::uint8_t* v) {
  for (int x = from; x < width; x += 2) {
    const std::uint8_t* pa = a + (std::size_t{4} * static_cast<std::size_t>(x));
    const std::uint8_t* pb = b + (std::size_t{4} * static_cast<std::size_t>(x));
    const bool pair = x + 1 < width;
    const std::uint8_t* pa1 = pair ? pa + 4 : pa;
    const std::uint8_t* pb1 = pair ? pb + 4 : pb;
    ya[x] = luma_of(pa);
    if (pair) ya[x + 1] = luma_of(pa1);
    if (yb != nullptr) {
      yb[x] = luma_of(pb);
      if (pair) yb[x + 1] = luma_of(pb1);
    }
    chroma_of(pa, pa1, pb, pb1, u + (x / 2), v + (x / 2));
  }
}

#if defined(__x86_64__)

#define TAVRIC_AVX2 __attribute__((target("avx2")))

// Four 16-bit coefficients (the last 0, for alpha) in every 64 bits.
TAVRIC_AVX2 __m256i coefficients(int b, int g, int r) {
  return _mm256_set1_epi64x(static_cast<long long>((static_cast<std::uint64_t>(static_cast<std::uint16_t>(b))) |
                                                   (static_cast<std::uint64_t>(static_cast<std::uint16_t>(g)) << 16) |
                                                   (static_cast<std::uint64_t>(static_cast<std::uint16_t>(r)) << 32)));
}

// 8 pixels' luma as 32-bit numbers, in order.
TAVRIC_AVX2 __m256i luma8(const std::uint8_t* p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i coef = coefficients(m::kYb, m::kYg, m::kYr);
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 as words; the horizontal add puts
  // their sums back in order, 0-3 | 4-7.
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(kLumaOffset)), m::kShift);
}

// 16 pixels' luma.
TAVRIC_AVX2 __m128i luma16(const std::uint8_t* p) {
  // 0-3, 8-11 | 4-7, 12-15 as words, then in order across the halves.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(luma8(p), luma8(p + 32)), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// The 4 blocks of 8 pixels of rows `a` and `b`: U0 U1 U2 U3 | V0 V1 V2 V3.
TAVRIC_AVX2 __m256i chroma4(const std::uint8_t* a, const std::uint8_t* b) {
  // Each pixel pair's channels side by side, so one multiply-add by ones
  // sums the pair: B0 B1 G0 G1 R0 R1 A0 A1, then the next pair.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  // Each block's sums of B, G, R (and alpha) as words.
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(pa, pairs), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(pb, pairs), ones));
  // U0 U1 V0 V1 | U2 U3 V2 V3.
  const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(sums, coefficients(m::kUb, m::kUg, m::kUr)),
                                       _mm256_madd_epi16(sums, coefficients(m::kVb, m::kVg, m::kVr)));
  const __m256i out = _mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(kChromaOffset)), kChromaShift);
  return _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// 8 chroma samples each of U and V from 16 pixels of rows `a` and `b`.
TAVRIC_AVX2 void chroma8(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* u, std::uint8_t* v) {
  const __m256i first = chroma4(a, b);
  const __m256i second = chroma4(a + 32, b + 32);
  const __m256i us = _mm256_permute2x128_si256(first, second, 0x20);
  const __m256i vs = _mm256_permute2x128_si256(first, second, 0x31);
  // U0-3 V0-3 | U4-7 V4-7 as words, then as bytes in each half's low 8.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(us, vs), _mm256_setzero_si256());
  // Dwords U0-3, V0-3, -, - | U4-7, V4-7, -, -: U0-7 then V0-7.
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7));
  const __m128i low = _mm256_castsi256_si128(ordered);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(low, low));
}

TAVRIC_AVX2 void rows_avx2(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* ya, std::uint8_t* yb,
                           std::uint8_t* u, std::uint8_t* v) {
  const int whole = width & ~15;
  for (int x = 0; x < whole; x += 16) {
    const std::size_t at = std::size_t{4} * static_cast<std::size_t>(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x), luma16(a + at));
    if (yb != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x), luma16(b + at));
    chroma8(a + at, b + at, u + (x / 2), v + (x / 2));
  }
  rows_portable(a, b, width, whole, ya, yb, u, v);
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }

#undef TAVRIC_AVX2

#define TAVRIC_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// A coefficient as two signed bytes, c = 256·hi + lo, each in [-128, 127]
// (every coefficient of the matrix is below 2¹⁵ - 128 in size), so that
// the byte dot products below give c·x exactly: 256·(hi·x) + lo·x.
constexpr int high_byte(int c) { return c >= 0 ? (c + 128) >> 8 : -((-c + 127) >> 8); }
constexpr int low_byte(int c) { return c - (256 * high_byte(c)); }
constexpr bool splits(int c) {
  return high_byte(c) >= -128 && high_byte(c) <= 127 && low_byte(c) >= -128 && low_byte(c) <= 127;
}
static_assert(splits(m::kYb) && splits(m::kYg) && splits(m::kYr) && splits(m::kUb) && splits(m::kUg) &&
              splits(m::kUr) && splits(m::kVb) && splits(m::kVg) && splits(m::kVr));

// One byte of each of B, G, R (alpha 0) in every 32 bits.
TAVRIC_VNNI __m512i byte_coefficients(int b, int g, int r) {
  return _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) |
                                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(g)) << 8) |
                                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(r)) << 16)));
}

// kB·B + kG·G + kR·R of each of 16 pixels as 32-bit numbers, exactly:
// `hi` and `lo` the coefficients' byte halves, each pixel's bytes summed
// with them at once (an unsigned pixel byte times a signed coefficient).
TAVRIC_VNNI __m512i weighted(__m512i px, __m512i hi, __m512i lo) {
  const __m512i zero = _mm512_setzero_si512();
  return _mm512_add_epi32(_mm512_slli_epi32(_mm512_dpbusd_epi32(zero, px, hi), 8), _mm512_dpbusd_epi32(zero, px, lo));
}

// Sixteen pixels of each of two rows at a time: luma from each pixel's dot
// product, chroma from those of the block's four pixels added (the sums of
// B, G and R weighted once are the weighted pixels summed).
TAVRIC_VNNI void rows_vnni(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* ya, std::uint8_t* yb,
                           std::uint8_t* u, std::uint8_t* v) {
  const __m512i y_hi = byte_coefficients(high_byte(m::kYb), high_byte(m::kYg), high_byte(m::kYr));
  const __m512i y_lo = byte_coefficients(low_byte(m::kYb), low_byte(m::kYg), low_byte(m::kYr));
  const __m512i u_hi = byte_coefficients(high_byte(m::kUb), high_byte(m::kUg), high_byte(m::kUr));
  const __m512i u_lo = byte_coefficients(low_byte(m::kUb), low_byte(m::kUg), low_byte(m::kUr));
  const __m512i v_hi = byte_coefficients(high_byte(m::kVb), high_byte(m::kVg), high_byte(m::kVr));
  const __m512i v_lo = byte_coefficients(low_byte(m::kVb), low_byte(m::kVg), low_byte(m::kVr));
  const __m512i luma_offset = _mm512_set1_epi32(kLumaOffset);
  const __m512i chroma_offset = _mm512_set1_epi32(kChromaOffset);
  // The even 32-bit numbers of two vectors (each pair's sum, below): U's 8
  // then V's 8.
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const int whole = width & ~15;
  for (int x = 0; x < whole; x += 16) {
    const std::size_t at = std::size_t{4} * static_cast<std::size_t>(x);
    const __m512i pa = _mm512_loadu_si512(a + at);
    const __m512i pb = _mm512_loadu_si512(b + at);
    const __m512i la = _mm512_srai_epi32(_mm512_add_epi32(weighted(pa, y_hi, y_lo), luma_offset), m::kShift);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ya + x), _mm512_cvtepi32_epi8(la));
    if (yb != nullptr) {
      const __m512i lb = _mm512_srai_epi32(_mm512_add_epi32(weighted(pb, y_hi, y_lo), luma_offset), m::kShift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(yb + x), _mm512_cvtepi32_epi8(lb));
    }
    // Each column's two rows, then each pair of columns: the block's sum
    // in the even number of the pair.
    const __m512i cu = _mm512_add_epi32(weighted(pa, u_hi, u_lo), weighted(pb, u_hi, u_lo));
    const __m512i cv = _mm512_add_epi32(weighted(pa, v_hi, v_lo), weighted(pb, v_hi, v_lo));
    const __m512i su = _mm512_add_epi32(cu, _mm512_srli_epi64(cu, 32));
    const __m512i sv = _mm512_add_epi32(cv, _mm512_srli_epi64(cv, 32));
    const __m512i uv =
        _mm512_srai_epi32(_mm512_add_epi32(_mm512_permutex2var_epi32(su, evens, sv), chroma_offset), kChromaShift);
    const __m128i bytes = _mm512_cvtepi32_epi8(uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + (x / 2)), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + (x / 2)), _mm_unpackhi_epi64(bytes, bytes));
  }
  rows_portable(a, b, width, whole, ya, yb, u, v);
}

bool has_vnni() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

#undef TAVRIC_VNNI

#else

bool has_avx2() { return false; }
bool has_vnni() { return false; }

#endif

}  // namespace

bool bgra_i420_vector_path_available() {
  static const bool available = has_avx2();
  return available;
}

void bgra_to_i420(const std::uint8_t* src, std::ptrdiff_t src_stride, int width, int height, int first, int end,
                  const I420Planes& out, ConvertPath path) {
  end = std::min(end, height);
  if (width <= 0 || first < 0 || first >= end) return;
  first &= ~1;
  static const bool vnni = has_vnni();
  const bool vector = path != ConvertPath::portable && bgra_i420_vector_path_available();
  const bool wide = path == ConvertPath::fastest && vnni;
  for (int y = first; y < end; y += 2) {
    const std::uint8_t* a = src + (static_cast<std::ptrdiff_t>(y) * src_stride);
    const bool lone = y + 1 >= height;
    const std::uint8_t* b = lone ? a : a + src_stride;
    std::uint8_t* ya = out.y + (static_cast<std::ptrdiff_t>(y) * out.y_stride);
    std::uint8_t* yb = lone ? nullptr : ya + out.y_stride;
    std::uint8_t* u = out.u + (static_cast<std::ptrdiff_t>(y / 2) * out.u_stride);
    std::uint8_t* v = out.v + (static_cast<std::ptrdiff_t>(y / 2) * out.v_stride);
#if defined(__x86_64__)
    if (wide) {
      rows_vnni(a, b, width, ya, yb, u, v);
      continue;
    }
    if (vector) {
      rows_avx2(a, b, width, ya, yb, u, v);
      continue;
    }
#endif
    rows_portable(a, b, width, 0, ya, yb, u, v);
  }
  (void)vector;
  (void)wide;
}

}  // namespace platform::mac::videotoolbox::internal
