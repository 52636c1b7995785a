/*
 * Keeps a mutex-guarded list of taken places and hands each out as a PeerSlot. Entry and slot
 * share one cancellation token, whose address identifies the entry: reserve cancels it to evict an
 * idle peer, and the slot's calls look the entry up by it. Once evicted, a slot finds no entry, so
 * set_idle fails and release changes nothing.
 */
#include "host/web/source_discovery/peer_pool.h"

#include <algorithm>
#include <utility>

namespace tavric_host::source_discovery {

namespace rt = platform::runtime;

std::shared_ptr<PeerPool> PeerPool::create() { return std::shared_ptr<PeerPool>(new PeerPool()); }

std::optional<PeerSlot> PeerPool::reserve() {
  auto token = std::make_shared<rt::CancellationToken>();
  std::shared_ptr<rt::CancellationToken> evicted;
  {
    std::lock_guard lk(mu_);
    if (entries_.size() >= kPeers) {
      auto idle = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.idle; });
      if (idle == entries_.end()) return std::nullopt;
      evicted = std::move(idle->token);
      // Skipped when the idle entry is itself last, which would be a move onto itself.
      if (idle != entries_.end() - 1) *idle = std::move(entries_.back());
      entries_.pop_back();
      // Under the lock, so the evicted peer cannot mark itself busy in between.
      evicted->cancel();
    }
    entries_.push_back(Entry{.token = token, .idle = false});
  }
  return PeerSlot(shared_from_this(), std::move(token));
}

std::vector<bool> PeerPool::idle_flags() const {
  std::lock_guard lk(mu_);
  std::vector<bool> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.idle);
  return out;
}

PeerSlot& PeerSlot::operator=(PeerSlot&& other) noexcept {
  if (this != &other) {
    // Frees the place this slot already had before taking the other's.
    release();
    pool_ = std::move(other.pool_);
    token_ = std::move(other.token_);
  }
  return *this;
}

PeerSlot::~PeerSlot() { release(); }

void PeerSlot::release() {
  // A moved-from slot has no pool, so each entry is released once.
  if (!pool_) return;
  {
    std::lock_guard lk(pool_->mu_);
    std::erase_if(pool_->entries_, [this](const PeerPool::Entry& e) { return e.token == token_; });
  }
  pool_.reset();
}

Result<void> PeerSlot::set_idle(bool idle) {
  if (!pool_) return fail("source peer evicted");
  std::lock_guard lk(pool_->mu_);
  for (auto& e : pool_->entries_) {
    if (e.token != token_) continue;
    e.idle = idle;
    return {};
  }
  return fail("source peer evicted");
}

}  // namespace tavric_host::source_discovery
