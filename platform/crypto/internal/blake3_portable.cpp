// Portable BLAKE3 compression and the hash_many dispatcher.
#include <atomic>
#include <cstring>

#include "platform/crypto/internal/blake3_compress.h"

namespace platform::crypto::internal::blake3 {
namespace {

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each line uses what the line before it wrote, so their order is fixed, and a, b, c and d must be
// four different indexes. Sums wrap modulo 2^32.
[[gnu::always_inline]] inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <int r>
inline void round_fn(std::uint32_t* v, const std::uint32_t* m) {
  const std::uint8_t* s = kSchedule[r];
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals, which
  // spread changes across columns. Calls within a group touch separate words, but the two groups
  // can't be swapped.
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Leaves the raw 16-word state in v for the callers to fold. The whole block is read whatever
// block_len says, so a short block must come padded to full size.
inline void compress_pre(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  // The counter is split low word first: 0x100000005 gives v[12] = 5 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round_fn<0>(v, m);
  round_fn<1>(v, m);
  round_fn<2>(v, m);
  round_fn<3>(v, m);
  round_fn<4>(v, m);
  round_fn<5>(v, m);
  round_fn<6>(v, m);
}

void hash_one_portable(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                       std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t out[32]) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  // The start flag belongs to the first block and the end flag to the last, so a single block
  // carries both.
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    // cv is input and output here, which chains each block to the one before; the counter stays
    // the same for the whole input.
    compress_in_place(cv, input + b * kBlockLen, kBlockLen, counter, block_flags);
    block_flags = flags;
  }
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

bool cpu_has(Backend backend) {
#if defined(__x86_64__)
  switch (backend) {
    case Backend::portable: return true;
    case Backend::avx2: return __builtin_cpu_supports("avx2");
    // hash_many also runs the 8-wide AVX2 loop under avx512, so that backend needs both features.
    case Backend::avx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return backend == Backend::portable;
#endif
}

Backend best_backend() {
  if (cpu_has(Backend::avx512)) return Backend::avx512;
  if (cpu_has(Backend::avx2)) return Backend::avx2;
  return Backend::portable;
}

std::atomic<Backend>& backend_slot() {
  static std::atomic<Backend> slot{best_backend()};
  return slot;
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_pre(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_pre(v, cv, block, block_len, counter, flags);
  // The first eight words match what compress_in_place leaves in cv; the other eight mix in the
  // incoming cv.
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 4 * (i + 8), v[i + 8] ^ cv[i]);
  }
}

void hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  // Read once, so a concurrent set_backend can't switch paths in mid-batch. Relaxed order is
  // enough because the value guards no other data.
  const Backend backend = backend_slot().load(std::memory_order_relaxed);
  if (backend == Backend::avx512) {
    // Widest kernel first: 27 inputs on avx512 go as 16, then 8, then 3 singly. Pointers and
    // counter advance together, so input i keeps counter + i when incrementing.
    while (num_inputs >= 16) {
      hash16_avx512(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      inputs += 16;
      num_inputs -= 16;
      if (increment_counter) counter += 16;
      out += 16 * 32;
    }
  }
  if (backend != Backend::portable) {
    while (num_inputs >= 8) {
      hash8_avx2(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      inputs += 8;
      num_inputs -= 8;
      if (increment_counter) counter += 8;
      out += 8 * 32;
    }
  }
  for (; num_inputs > 0; --num_inputs) {
    hash_one_portable(*inputs, blocks, key, counter, flags, flags_start, flags_end, out);
    ++inputs;
    if (increment_counter) ++counter;
    out += 32;
  }
}

Backend active_backend() { return backend_slot().load(); }

Backend best_available_backend() { return best_backend(); }

bool set_backend(Backend backend) {
  if (!cpu_has(backend)) return false;
  backend_slot().store(backend);
  return true;
}

}  // namespace platform::crypto::internal::blake3
