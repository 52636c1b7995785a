// The nodes of the BLAKE3 hash tree (plain hash mode), for verifying parts of
// a blob against its hash without the whole blob: the chaining value of an
// aligned run of chunks, of a parent over two children, and the root over a
// row of equal-width subtrees. Every result agrees with blake3() on the same
// bytes; blake3_tree_test.cpp checks them against the published vectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/blake3.h"
#include "platform/crypto/bytes.h"

namespace platform::crypto {

inline constexpr std::size_t kBlake3ChunkLen = 1024;

// A node's 32 bytes. A node hashed as the root is the hash itself.
using Blake3ChainingValue = std::array<std::uint8_t, 32>;

// The chaining value of chunk number `chunk_index`, `chunk` being its bytes
// (at most one chunk; only the last chunk of a blob may be short or empty).
Blake3ChainingValue blake3_chunk_cv(ByteView chunk, std::uint64_t chunk_index, bool is_root);

// The chaining value of the parent of `left` and `right`.
Blake3ChainingValue blake3_parent_cv(const Blake3ChainingValue& left, const Blake3ChainingValue& right, bool is_root);

// The chaining value of the subtree made of `input`, whose first chunk is
// chunk number `first_chunk`. The subtree must be one the BLAKE3 tree has:
// `first_chunk` a multiple of the power of two at or above its chunk count,
// and `input` whole chunks except perhaps at the end of the blob. With
// `is_root` (first_chunk 0, the whole blob) the result is blake3(input).
Blake3ChainingValue blake3_subtree_cv(ByteView input, std::uint64_t first_chunk, bool is_root);

// The root (the hash) over `leaves`, the chaining values of consecutive
// subtrees of one power-of-two width in chunks (the last may be narrower), in
// order from the start of the blob. At least two leaves: a single subtree is
// the whole blob, whose hash is blake3_subtree_cv(..., is_root = true).
Blake3Hash blake3_root_of_leaves(std::span<const Blake3ChainingValue> leaves);

}  // namespace platform::crypto
