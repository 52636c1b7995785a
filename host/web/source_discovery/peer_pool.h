// The places of the source-discovery peers: at most four at a time. A new
// offer reserves one before its body is read; when all four are taken, the
// first idle peer (one that has delivered its list and waits for "refresh")
// gives way, and with none idle the offer gets no place. The peer holds its
// slot for its whole life, marks itself idle or busy, and frees the place by
// dropping the slot. One pool per host, owned by the composition.
//
//   auto pool = PeerPool::create();
//   auto slot = pool->reserve();                  // none: answer 429 "source catalog busy"
//   select(slot->evicted().cancelled(), ...);     // cancelled only by an eviction
//   if (auto r = slot->set_idle(true); !r) ...;   // "source peer evicted"
//
// Eviction moves the last entry into the evicted one's place, so the order
// changes; release keeps the order of the rest. The lock is held only for the
// list operation, never across an await.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/web/source_discovery/error.h"
#include "platform/runtime/cancel.h"

namespace tavric_host::source_discovery {

class PeerPool;

class PeerSlot {
 public:
  PeerSlot(PeerSlot&& other) noexcept = default;
  PeerSlot& operator=(PeerSlot&& other) noexcept;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot();

  // Records the flag on the slot's entry; "source peer evicted" once it has gone.
  Result<void> set_idle(bool idle);
  // Cancelled when the pool evicts this peer, and never otherwise.
  const platform::runtime::CancellationToken& evicted() const { return *token_; }

 private:
  friend class PeerPool;
  PeerSlot(std::shared_ptr<PeerPool> pool, std::shared_ptr<platform::runtime::CancellationToken> token)
      : pool_(std::move(pool)), token_(std::move(token)) {}
  void release();

  std::shared_ptr<PeerPool> pool_;
  std::shared_ptr<platform::runtime::CancellationToken> token_;  // its identity names the entry
};

class PeerPool : public std::enable_shared_from_this<PeerPool> {
 public:
  static constexpr std::size_t kPeers = 4;

  static std::shared_ptr<PeerPool> create();

  // A new busy slot, evicting the first idle entry when the pool is full;
  // none when it is full and nobody is idle.
  std::optional<PeerSlot> reserve();

  // Entries now, and whether each is idle, in list order (for diagnostics and tests).
  std::vector<bool> idle_flags() const;

 private:
  friend class PeerSlot;
  struct Entry {
    std::shared_ptr<platform::runtime::CancellationToken> token;
    bool idle = false;
  };
  PeerPool() = default;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace tavric_host::source_discovery
