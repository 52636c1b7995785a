// BLAKE3: content hashes, keyed hashes (MAC) and key derivation, with an
// incremental hasher and extendable output. Written from the BLAKE3 paper;
// results match the published test vectors and the `b3sum` tool. Uses AVX2
// for wide inputs when the processor has it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/bytes.h"

namespace platform::crypto {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Hash = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

// BLAKE3 cannot fail, so these return plain values.
class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  // Keyed hash mode (a MAC or a PRF under `key`).
  static Blake3Hasher keyed(const Blake3Key& key);
  // Key derivation mode. `context` should be a hard-coded, globally unique,
  // application-specific string; the key material is then fed with update().
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(ByteView input);

  // The 32-byte hash of everything so far. The hasher is unchanged, so more
  // input may follow.
  Blake3Hash finalize() const;
  // Extendable output: fills `out` with output bytes starting at byte `seek`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Forget all input, keeping the mode and key.
  void reset();

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, 64> buf;
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
    std::uint8_t flags;
  };
  struct Output;

  Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint8_t flags);
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
  void merge_cv_stack(std::uint64_t total_chunks);
  Output final_output() const;

  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks = 2^64 bytes

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  std::uint8_t cv_stack_len_ = 0;
  std::array<std::uint8_t, (kMaxDepth + 1) * 32> cv_stack_;
};

Blake3Hash blake3(ByteView input);
Blake3Hash blake3_keyed(const Blake3Key& key, ByteView input);
Blake3Hash blake3_derive_key(std::string_view context, ByteView key_material);

}  // namespace platform::crypto
