// The outboard of a blob: the chaining value of each of its chunk groups
// (16 chunks, 16 KiB, of the BLAKE3 tree), kept beside the content. Every
// node of the tree above the groups, up to the root (the blob's hash), is
// rebuilt from these, which is what lets a store serve any range of a blob
// with the nodes that prove it, and check a range it receives before writing
// it (verified_range.h).
//
//   OutboardBuilder builder;
//   builder.update(part1);
//   builder.update(part2);
//   Outboard ob = std::move(builder).finish();   // ob.hash == blake3(part1 + part2)
//
// A blob of one group or less has no group values: its hash is its only node.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/blobs/error.h"
#include "platform/blobs/hash.h"
#include "platform/crypto/blake3_tree.h"
#include "platform/crypto/bytes.h"

namespace platform::blobs {

inline constexpr std::size_t kGroupChunks = 16;
inline constexpr std::size_t kGroupLen = kGroupChunks * crypto::kBlake3ChunkLen;

using ChainingValue = crypto::Blake3ChainingValue;

// How many groups a blob of `size` bytes has; the empty blob has one, empty.
std::uint64_t group_count(std::uint64_t size);
// The length of group `index` of a blob of `size` bytes.
std::size_t group_len(std::uint64_t size, std::uint64_t index);

struct Outboard {
  std::uint64_t size = 0;
  Hash hash{};
  std::vector<ChainingValue> groups;  // empty when size <= kGroupLen

  // The value of the tree node over groups [first, end), with the root flag
  // when it is the whole blob.
  ChainingValue node(std::uint64_t first, std::uint64_t end) const;

  // The group values as stored: 32 bytes each, in order.
  crypto::Bytes encode() const;
  // Rebuilds a stored outboard, checking it against `hash` and `size`.
  static Result<Outboard> decode(const Hash& hash, std::uint64_t size, crypto::ByteView stored);
};

// Builds the outboard of content fed in pieces of any size; holds at most one group.
class OutboardBuilder {
 public:
  void update(crypto::ByteView input);
  Outboard finish() &&;

 private:
  crypto::Bytes pending_;
  std::uint64_t size_ = 0;
  std::vector<ChainingValue> groups_;
};

Outboard make_outboard(crypto::ByteView content);

}  // namespace platform::blobs
