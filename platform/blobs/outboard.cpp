#include "platform/blobs/outboard.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform::blobs {

std::uint64_t group_count(std::uint64_t size) { return size == 0 ? 1 : (size + kGroupLen - 1) / kGroupLen; }

std::size_t group_len(std::uint64_t size, std::uint64_t index) {
  const std::uint64_t start = index * kGroupLen;
  if (start >= size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kGroupLen, size - start));
}

ChainingValue Outboard::node(std::uint64_t first, std::uint64_t end) const {
  const bool is_root = first == 0 && end == group_count(size);
  if (groups.empty()) return hash;  // one group: the root is the only node
  if (end - first == 1) return groups[first];
  const std::uint64_t mid = first + std::bit_floor(end - first - 1);
  return crypto::blake3_parent_cv(node(first, mid), node(mid, end), is_root);
}

crypto::Bytes Outboard::encode() const {
  crypto::Bytes out(groups.size() * sizeof(ChainingValue));
  for (std::size_t i = 0; i < groups.size(); ++i) std::memcpy(out.data() + i * 32, groups[i].data(), 32);
  return out;
}

Result<Outboard> Outboard::decode(const Hash& hash, std::uint64_t size, crypto::ByteView stored) {
  Outboard ob;
  ob.size = size;
  ob.hash = hash;
  const std::uint64_t groups = group_count(size);
  const std::uint64_t expected = groups == 1 ? 0 : groups * 32;
  if (stored.size() != expected) return fail(ErrorCode::corrupt, "The stored outboard has the wrong length.");
  ob.groups.resize(stored.size() / 32);
  for (std::size_t i = 0; i < ob.groups.size(); ++i) std::memcpy(ob.groups[i].data(), stored.data() + i * 32, 32);
  if (!ob.groups.empty() && crypto::blake3_root_of_leaves(ob.groups) != hash) {
    return fail(ErrorCode::corrupt, "The stored outboard does not hash to its blob.");
  }
  return ob;
}

void OutboardBuilder::update(crypto::ByteView input) {
  size_ += input.size();
  // Keep the last group pending even when full: only the end says whether it
  // is the whole blob (and so the root).
  while (!input.empty()) {
    if (pending_.size() == kGroupLen) {
      const std::uint64_t index = groups_.size();
      groups_.push_back(crypto::blake3_subtree_cv(pending_, index * kGroupChunks, false));
      pending_.clear();
    }
    if (pending_.empty() && input.size() > kGroupLen) {
      const std::uint64_t index = groups_.size();
      groups_.push_back(crypto::blake3_subtree_cv(input.first(kGroupLen), index * kGroupChunks, false));
      input = input.subspan(kGroupLen);
      continue;
    }
    const std::size_t take = std::min(kGroupLen - pending_.size(), input.size());
    pending_.insert(pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
  }
}

Outboard OutboardBuilder::finish() && {
  Outboard ob;
  ob.size = size_;
  if (groups_.empty()) {
    ob.hash = crypto::blake3_subtree_cv(pending_, 0, true);
    return ob;
  }
  const std::uint64_t index = groups_.size();
  groups_.push_back(crypto::blake3_subtree_cv(pending_, index * kGroupChunks, false));
  ob.groups = std::move(groups_);
  ob.hash = crypto::blake3_root_of_leaves(ob.groups);
  return ob;
}

Outboard make_outboard(crypto::ByteView content) {
  OutboardBuilder builder;
  builder.update(content);
  return std::move(builder).finish();
}

}  // namespace platform::blobs
