#include "platform/crypto/blake3_tree.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#include "platform/crypto/internal/blake3_compress.h"

namespace platform::crypto {

namespace b3 = internal::blake3;

namespace {

Blake3ChainingValue bytes_of(const std::uint32_t cv[8]) {
  Blake3ChainingValue out{};
  for (std::size_t i = 0; i < 8; ++i) b3::store32(out.data() + 4 * i, cv[i]);
  return out;
}

// The largest power of two strictly below `n` (n >= 2): the left subtree's
// width in the BLAKE3 tree.
std::uint64_t left_width(std::uint64_t n) { return std::bit_floor(n - 1); }

// Joins `count` consecutive node values into their subtree's value, splitting
// as the BLAKE3 tree does.
Blake3ChainingValue merge(const Blake3ChainingValue* nodes, std::size_t count, bool is_root) {
  if (count == 1) return nodes[0];
  const std::size_t left = left_width(count);
  return blake3_parent_cv(merge(nodes, left, false), merge(nodes + left, count - left, false), is_root);
}

}  // namespace

Blake3ChainingValue blake3_chunk_cv(ByteView chunk, std::uint64_t chunk_index, bool is_root) {
  assert(chunk.size() <= kBlake3ChunkLen);
  std::uint32_t cv[8];
  std::copy(std::begin(b3::kIv), std::end(b3::kIv), cv);
  std::size_t offset = 0;
  std::uint8_t start = b3::kChunkStart;
  // Every block but the last is full; an empty chunk is one empty block.
  while (chunk.size() - offset > b3::kBlockLen) {
    b3::compress_in_place(cv, chunk.data() + offset, b3::kBlockLen, chunk_index, start);
    start = 0;
    offset += b3::kBlockLen;
  }
  std::uint8_t block[b3::kBlockLen] = {};
  const std::size_t last = chunk.size() - offset;
  if (last > 0) std::memcpy(block, chunk.data() + offset, last);
  const auto flags = static_cast<std::uint8_t>(start | b3::kChunkEnd | (is_root ? b3::kRoot : 0));
  b3::compress_in_place(cv, block, static_cast<std::uint8_t>(last), chunk_index, flags);
  return bytes_of(cv);
}

Blake3ChainingValue blake3_parent_cv(const Blake3ChainingValue& left, const Blake3ChainingValue& right, bool is_root) {
  std::uint32_t cv[8];
  std::copy(std::begin(b3::kIv), std::end(b3::kIv), cv);
  std::uint8_t block[b3::kBlockLen];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  const auto flags = static_cast<std::uint8_t>(b3::kParent | (is_root ? b3::kRoot : 0));
  b3::compress_in_place(cv, block, b3::kBlockLen, 0, flags);
  return bytes_of(cv);
}

Blake3ChainingValue blake3_subtree_cv(ByteView input, std::uint64_t first_chunk, bool is_root) {
  const std::size_t chunks = std::max<std::size_t>(1, (input.size() + kBlake3ChunkLen - 1) / kBlake3ChunkLen);
  if (chunks == 1) return blake3_chunk_cv(input, first_chunk, is_root);

  // The whole chunks go through the wide compression path together; a short
  // last chunk is hashed on its own.
  std::vector<Blake3ChainingValue> cvs(chunks);
  const std::size_t whole = input.size() / kBlake3ChunkLen;
  constexpr std::size_t kBatch = 64;
  const std::uint8_t* inputs[kBatch];
  for (std::size_t done = 0; done < whole;) {
    const std::size_t n = std::min(kBatch, whole - done);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = input.data() + (done + i) * kBlake3ChunkLen;
    b3::hash_many(inputs, n, kBlake3ChunkLen / b3::kBlockLen, b3::kIv, first_chunk + done, true, 0, b3::kChunkStart,
                  b3::kChunkEnd, cvs[done].data());
    done += n;
  }
  if (whole < chunks) {
    cvs[whole] = blake3_chunk_cv(input.subspan(whole * kBlake3ChunkLen), first_chunk + whole, false);
  }
  return merge(cvs.data(), cvs.size(), is_root);
}

Blake3Hash blake3_root_of_leaves(std::span<const Blake3ChainingValue> leaves) {
  assert(leaves.size() >= 2);
  return merge(leaves.data(), leaves.size(), true);
}

}  // namespace platform::crypto
