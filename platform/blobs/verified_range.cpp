/*
 * Produces and checks the byte stream that carries a range of a blob together with the tree values
 * that prove it. Both sides walk the same tree with a stack: a parent is popped, its children's
 * two values go on the wire, and the children that matter are pushed. `RangeEncoder` emits one
 * piece per call, while `RangeDecoder` gathers just enough bytes for the node on top and checks
 * them against the value held with it. The tree's shape is never sent, so `split` and the wanted
 * tests must agree on both sides.
 */
#include "platform/blobs/verified_range.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace platform::blobs {

namespace {

// The left side takes the largest power of two below the count, as in BLAKE3's own tree: 5 groups
// split 4 and 1, 4 split 2 and 2. Needs at least two groups.
std::uint64_t split(std::uint64_t first, std::uint64_t end) { return first + std::bit_floor(end - first - 1); }

// Groups [first, end) wanted for `range` of a blob of `groups` groups; the
// last group is always added by the callers' test.
std::pair<std::uint64_t, std::uint64_t> wanted_groups(ByteRange range, std::uint64_t size, std::uint64_t groups) {
  const std::uint64_t offset = std::min(range.offset, size);
  const std::uint64_t end = offset + std::min(range.length, size - offset);
  // The start rounds down and the end rounds up to whole groups. With 16 KiB groups, bytes 300000
  // to 500000 give 300000 / 16384 = 18 and 516383 / 16384 = 31, so groups [18, 31).
  const std::uint64_t first = std::min(offset / kGroupLen, groups);
  const std::uint64_t last = std::min((end + kGroupLen - 1) / kGroupLen, groups);
  return {first, std::max(first, last)};
}

}  // namespace

RangeEncoder::RangeEncoder(const Outboard& outboard, ByteRange range)
    : ob_(outboard), groups_(group_count(outboard.size)) {
  std::tie(first_, end_) = wanted_groups(range, outboard.size, groups_);
  stack_.emplace_back(0, groups_);
}

Result<bool> RangeEncoder::next(const BlobReader& read, crypto::Bytes& out) {
  out.clear();
  return append_next(read, out);
}

Result<bool> RangeEncoder::append_next(const BlobReader& read, crypto::Bytes& out) {
  const std::size_t at = out.size();
  if (!started_) {
    started_ = true;
    out.resize(at + 8);
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(ob_.size >> (8 * i));
    return true;
  }
  if (stack_.empty()) return false;
  const auto [lo, hi] = stack_.back();
  stack_.pop_back();
  if (hi - lo == 1) {
    // The group of an empty blob has no bytes: the call adds nothing and still returns true, so
    // only false marks the end. A failed read shrinks `out` back, keeping the pieces batched
    // before.
    const std::size_t len = group_len(ob_.size, lo);
    out.resize(at + len);
    if (auto r = read(lo * kGroupLen, std::span(out).subspan(at)); !r) {
      out.resize(at);
      return std::unexpected(r.error());
    }
    payload_ += len;
    return true;
  }
  const std::uint64_t mid = split(lo, hi);
  const ChainingValue left = node(lo, mid), right = node(mid, hi);
  out.resize(at + 64);
  std::memcpy(out.data() + at, left.data(), 32);
  std::memcpy(out.data() + at + 32, right.data(), 32);
  // A node ending at `groups_` contains the last group and is followed whatever the range, so the
  // size is always proven.
  const auto wanted = [&](std::uint64_t a, std::uint64_t b) { return (a < end_ && b > first_) || b == groups_; };
  // Right first so the left comes off the stack first.
  if (wanted(mid, hi)) stack_.emplace_back(mid, hi);
  if (wanted(lo, mid)) stack_.emplace_back(lo, mid);
  return true;
}

// Builds missing values recursively from the outboard's group values and remembers them. With 65
// groups the first pair asks for [0, 64), which hashes 63 parents; the pairs after it are lookups.
ChainingValue RangeEncoder::node(std::uint64_t first, std::uint64_t end) {
  if (ob_.groups.empty()) return ob_.hash;  // one group: the root is the only node
  if (end - first == 1) return ob_.groups[first];
  // The first group sits above the low 32 bits and the count within them: [4, 6) becomes (4 << 32)
  // ^ 2, distinct from [4, 8).
  const std::uint64_t key = (first << 32) ^ (end - first);
  if (const auto it = nodes_.find(key); it != nodes_.end()) return it->second;
  const std::uint64_t mid = split(first, end);
  const ChainingValue value = crypto::blake3_parent_cv(node(first, mid), node(mid, end), first == 0 && end == groups_);
  nodes_.emplace(key, value);
  return value;
}

Result<void> encode_range(const Outboard& outboard, ByteRange range, const BlobReader& read, const EncodedSink& emit) {
  RangeEncoder encoder(outboard, range);
  // Reused for every piece, so `emit` has to use or copy the bytes before it returns.
  crypto::Bytes piece;
  for (;;) {
    auto more = encoder.next(read, piece);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    emit(piece);
  }
}

crypto::Bytes encode_range(const Outboard& outboard, ByteRange range, crypto::ByteView content) {
  crypto::Bytes out;
  const auto read = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<void> {
    if (offset > content.size() || into.size() > content.size() - offset) {
      return fail(ErrorCode::invalid_input, "The read is past the end of the blob.");
    }
    if (!into.empty()) std::memcpy(into.data(), content.data() + offset, into.size());
    return {};
  };
  const auto emit = [&](crypto::ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  (void)encode_range(outboard, range, read, emit);
  return out;
}

RangeDecoder::RangeDecoder(const Hash& hash, ByteRange range, std::uint64_t max_size)
    : hash_(hash), range_(range), max_size_(max_size) {}

// Each failure of the decoder starts here and is final: the error is kept for later calls and the
// pending nodes go. `step` may be reading from `buffer_`, so it must not touch its bytes
// afterwards.
Result<void> RangeDecoder::refuse(ErrorCode code, std::string message) {
  state_ = State::failed;
  error_ = Error{code, std::move(message)};
  buffer_.clear();
  stack_.clear();
  return std::unexpected(*error_);
}

bool RangeDecoder::wanted(std::uint64_t first, std::uint64_t end) const {
  return (first < end_wanted_ && end > first_wanted_) || end == groups_;
}

void RangeDecoder::push_children(std::uint64_t first, std::uint64_t end, const ChainingValue& left,
                                 const ChainingValue& right) {
  const std::uint64_t mid = split(first, end);
  // Right first so the left comes off the stack first.
  if (wanted(mid, end)) stack_.push_back({mid, end, right});
  if (wanted(first, mid)) stack_.push_back({first, mid, left});
}

Result<void> RangeDecoder::feed(crypto::ByteView input, const GroupSink& sink) {
  auto took = feed_some(input, sink);
  if (!took) return std::unexpected(took.error());
  if (*took < input.size()) return refuse(ErrorCode::corrupt, "The response goes on after its last group.");
  return {};
}

// Between calls `buffer_` holds the unfinished start of one piece. The top of the stack stays put
// meanwhile, so `need` comes out the same on the next call.
Result<std::size_t> RangeDecoder::feed_some(crypto::ByteView input, const GroupSink& sink) {
  if (state_ == State::failed) return std::unexpected(*error_);
  const std::size_t given = input.size();
  while (!input.empty()) {
    if (state_ == State::done) break;
    // Buffer only what the next step needs: 8, 64 or one group's bytes.
    std::size_t need = 8;
    if (state_ == State::nodes) {
      const Node& top = stack_.back();
      need = top.end - top.first == 1 ? group_len(*size_, top.first) : 64;
    }
    if (buffer_.empty() && input.size() >= need) {
      // All of it is here: checked where it lies, not copied first.
      const crypto::ByteView bytes = input.first(need);
      input = input.subspan(need);
      if (auto r = step(bytes, sink); !r) return std::unexpected(r.error());
      continue;
    }
    const std::size_t take = std::min(need - buffer_.size(), input.size());
    buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (buffer_.size() < need) break;
    auto r = step(buffer_, sink);
    buffer_.clear();
    if (!r) return std::unexpected(r.error());
  }
  // An empty last group needs no bytes at all.
  while (state_ == State::nodes && stack_.back().end - stack_.back().first == 1 &&
         group_len(*size_, stack_.back().first) == 0) {
    if (auto r = step({}, sink); !r) return std::unexpected(r.error());
  }
  return given - input.size();
}

Result<void> RangeDecoder::step(crypto::ByteView bytes, const GroupSink& sink) {
  if (state_ == State::size) {
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t{bytes[i]} << (8 * i);
    // Tested before the claim shapes anything: the group count, the wanted groups and the tree all
    // follow from this still unproven number.
    if (size > max_size_) {
      return refuse(ErrorCode::too_large,
                    fmt::format("The sender claims {} bytes, more than the limit of {}.", size, max_size_));
    }
    size_ = size;
    groups_ = group_count(size);
    std::tie(first_wanted_, end_wanted_) = wanted_groups(range_, size, groups_);
    // The prefix starts at the first wanted group, not at zero: for a range from byte 300000 that
    // is 18 * 16384 = 294912.
    verified_end_ = std::min(first_wanted_ * kGroupLen, size);
    stack_.push_back({0, groups_, hash_});
    state_ = State::nodes;
    return {};
  }

  const Node node = stack_.back();
  stack_.pop_back();
  // BLAKE3 hashes the root with a flag of its own, so a root and an inner node over the same data
  // differ. With one group, that group is the root.
  const bool is_root = node.first == 0 && node.end == groups_;
  if (node.end - node.first == 1) {
    // The chunk number goes into the hash, so a group's bytes match only at their own position in
    // the blob.
    const ChainingValue value = crypto::blake3_subtree_cv(bytes, node.first * kGroupChunks, is_root);
    if (value != node.value) {
      return refuse(ErrorCode::corrupt, fmt::format("Group {} (from byte {}) does not match the blob's hash.",
                                                    node.first, node.first * kGroupLen));
    }
    const std::uint64_t offset = node.first * kGroupLen;
    group_value_ = value;
    sink(offset, bytes);
    // Only a group that continues the prefix moves it. For groups [18, 31) of 65 it ends at 31 *
    // 16384 = 507904, and the last group, at 1048576, leaves it there.
    if (offset == verified_end_) verified_end_ = std::min<std::uint64_t>(offset + kGroupLen, *size_);
  } else {
    ChainingValue left{}, right{};
    std::memcpy(left.data(), bytes.data(), 32);
    std::memcpy(right.data(), bytes.data() + 32, 32);
    if (crypto::blake3_parent_cv(left, right, is_root) != node.value) {
      return refuse(ErrorCode::corrupt,
                    fmt::format("The tree node above group {} (from byte {}) does not match the blob's hash.",
                                node.first, node.first * kGroupLen));
    }
    push_children(node.first, node.end, left, right);
  }
  // Keeps the rule that the stack has a top while the state is `nodes`; `feed_some` reads that top
  // without testing.
  if (stack_.empty()) state_ = State::done;
  return {};
}

Result<void> RangeDecoder::finish() {
  if (state_ == State::failed) return std::unexpected(*error_);
  if (state_ != State::done) {
    return refuse(ErrorCode::truncated,
                  fmt::format("The response ended early; bytes up to {} were proven.", verified_end_));
  }
  return {};
}

}  // namespace platform::blobs
