#include "platform/docs/content.h"

#include <vector>

namespace platform::docs {

Result<ContentHash> MemoryContentStore::put(crypto::ByteView value) {
  const ContentHash h = content_hash_of(value);
  std::lock_guard lock(mu_);
  blobs_.try_emplace(h, value.begin(), value.end());
  partial_.erase(h);
  return h;
}

Result<std::optional<crypto::Bytes>> MemoryContentStore::read_if_complete(const ContentHash& hash) {
  std::lock_guard lock(mu_);
  const auto it = blobs_.find(hash);
  if (it == blobs_.end()) return std::optional<crypto::Bytes>();
  return std::optional<crypto::Bytes>(it->second);
}

Result<ContentStatus> MemoryContentStore::status(const ContentHash& hash) {
  std::lock_guard lock(mu_);
  if (blobs_.contains(hash)) return ContentStatus::complete;
  return partial_.contains(hash) ? ContentStatus::partial : ContentStatus::missing;
}

void MemoryContentStore::set_protect(ProtectFn protect) {
  std::lock_guard lock(mu_);
  protect_ = std::move(protect);
}

void MemoryContentStore::set_on_ready(ReadyFn on_ready) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(on_ready);
}

void MemoryContentStore::mark_partial(const ContentHash& hash) {
  std::lock_guard lock(mu_);
  if (!blobs_.contains(hash)) partial_[hash] = true;
}

Result<ContentHash> MemoryContentStore::land(crypto::ByteView value) {
  auto h = put(value);
  ReadyFn ready;
  {
    std::lock_guard lock(mu_);
    ready = on_ready_;
  }
  if (h && ready) ready(*h);
  return h;
}

std::size_t MemoryContentStore::collect_garbage() {
  std::vector<ContentHash> hashes;
  ProtectFn protect;
  {
    std::lock_guard lock(mu_);
    protect = protect_;
    for (const auto& [h, bytes] : blobs_) hashes.push_back(h);
  }
  std::size_t removed = 0;
  for (const auto& h : hashes) {
    if (protect && protect(h)) continue;
    std::lock_guard lock(mu_);
    removed += blobs_.erase(h);
  }
  return removed;
}

}  // namespace platform::docs
