// Verified streaming of a range of a blob. A response to "bytes [offset,
// offset + length) of blob H" is, in order:
//
//   size       8 bytes, little-endian: the blob's size as the sender claims it
//   nodes      the tree from the root down, depth first, left before right,
//              visiting only the nodes above the groups wanted: for each
//              parent its two children's values (64 bytes), for each group its
//              bytes (kGroupLen, or less for the last)
//
// The groups wanted are those the range touches, and always the last group,
// which proves the claimed size. The receiver knows only H: every parent pair
// is checked against the value its parent vouched for (the root against H)
// and every group against its own value, so nothing reaches the sink before
// it is proven, and a bad stream is refused at its first bad group with all
// groups before it delivered.
//
//   RangeDecoder decoder(hash, {offset, length}, max_size);
//   for (each piece received) {
//     auto r = decoder.feed(piece, [&](std::uint64_t at, ByteView group) { write(at, group); });
//     if (!r) ...  // decoder.verified_end() is how far the proven prefix reaches
//   }
//   if (auto r = decoder.finish(); !r) ...  // truncated
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/blobs/error.h"
#include "platform/blobs/hash.h"
#include "platform/blobs/outboard.h"
#include "platform/crypto/bytes.h"

namespace platform::blobs {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Reads `out.size()` bytes of the blob from `offset`.
using BlobReader = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> out)>;
// Takes the next piece of an encoded response.
using EncodedSink = std::function<void(crypto::ByteView piece)>;

// Produces the response for `range` of the blob `outboard` describes one
// piece at a time (the size, a parent pair or a group), so a sender can wait
// for the network between pieces. Holds one group and one entry per tree
// level; `outboard` must outlive it.
class RangeEncoder {
 public:
  RangeEncoder(const Outboard& outboard, ByteRange range);
  // Replaces `out` with the next piece; false once the response is whole.
  Result<bool> next(const BlobReader& read, crypto::Bytes& out);
  // The same, but appends the piece to `out`: a sender batching pieces reads
  // each group straight into its batch.
  Result<bool> append_next(const BlobReader& read, crypto::Bytes& out);
  // Content bytes produced so far (the groups, not the size or the tree).
  std::uint64_t payload_bytes() const { return payload_; }

 private:
  // The value of the node over groups [first, end), each computed once: a
  // response names every node on its way down, and building each from the
  // groups again would cost the tree's height over.
  ChainingValue node(std::uint64_t first, std::uint64_t end);

  const Outboard& ob_;
  std::unordered_map<std::uint64_t, ChainingValue> nodes_;  // by first << 32 ^ (end - first)
  std::uint64_t groups_;
  std::uint64_t first_;
  std::uint64_t end_;
  bool started_ = false;
  std::uint64_t payload_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack_;
};

// Writes the response for `range` of the blob `outboard` describes.
Result<void> encode_range(const Outboard& outboard, ByteRange range, const BlobReader& read, const EncodedSink& emit);
// The same, for a blob held in memory.
crypto::Bytes encode_range(const Outboard& outboard, ByteRange range, crypto::ByteView content);

// Checks a response for `range` of the blob `hash` as it arrives.
class RangeDecoder {
 public:
  // Takes each proven group: its offset in the blob and its bytes.
  using GroupSink = std::function<void(std::uint64_t offset, crypto::ByteView group)>;

  // A claimed size above `max_size` is refused before anything else is read.
  RangeDecoder(const Hash& hash, ByteRange range, std::uint64_t max_size);

  // Takes the next bytes of the response. After an error every call returns it again.
  Result<void> feed(crypto::ByteView input, const GroupSink& sink);
  // The same, but stops once the response is whole and says how much of
  // `input` it took: for responses that follow one another on a stream.
  Result<std::size_t> feed_some(crypto::ByteView input, const GroupSink& sink);
  // The response has ended: an error unless every node wanted has arrived.
  Result<void> finish();

  bool done() const { return state_ == State::done; }
  // The size the sender claims; proven once done().
  std::optional<std::uint64_t> claimed_size() const { return size_; }
  // The end of the proven groups that start at the range's first group, in bytes.
  std::uint64_t verified_end() const { return verified_end_; }
  // Inside the sink: the value the group handed to it was checked against
  // (its chaining value, or the hash for a blob of one group).
  const ChainingValue& group_value() const { return group_value_; }

 private:
  enum class State { size, nodes, done, failed };
  struct Node {
    std::uint64_t first;  // groups [first, end)
    std::uint64_t end;
    ChainingValue value;
  };

  // One step over `bytes`: the size, a parent pair or a group.
  Result<void> step(crypto::ByteView bytes, const GroupSink& sink);
  void push_children(std::uint64_t first, std::uint64_t end, const ChainingValue& left, const ChainingValue& right);
  bool wanted(std::uint64_t first, std::uint64_t end) const;
  Result<void> refuse(ErrorCode code, std::string message);

  Hash hash_;
  ByteRange range_;
  std::uint64_t max_size_;
  State state_ = State::size;
  std::optional<std::uint64_t> size_;
  std::uint64_t groups_ = 0;
  std::uint64_t first_wanted_ = 0;
  std::uint64_t end_wanted_ = 0;
  std::uint64_t verified_end_ = 0;
  ChainingValue group_value_{};
  std::vector<Node> stack_;  // at most one entry per tree level
  crypto::Bytes buffer_;     // at most one group
  std::optional<Error> error_;
};

}  // namespace platform::blobs
