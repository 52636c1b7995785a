// A pool of one connection's open streams, lent to unary calls by key.
//
// Every open QUIC stream counts against the peer's limit, so each key holds
// at most its maximum: the default key (no bytes) 8, each session key 1 by
// default. An acquire lends an idle item (the one given back last), opens a
// new one while the key is below its maximum, or waits, up to one deadline
// for waiting and opening together, until another call gives an item back
// (it goes straight to the longest waiter) or frees its slot.
//
//   StreamPool<Pair> pool(PoolConfig{}, [conn] { return open_pair(conn); });
//   auto h = co_await pool.acquire(std::nullopt);
//   if (!h) return h.error().message();         // "stream pool full: ..."
//   use(h->item());
//   if (failed) h->set_discard();               // the stream is not reused
//   // dropping the handle gives the item back or frees its slot
//
// Nothing is lost when a call is abandoned at any point: an abandoned open
// frees its slot, an abandoned waiter passes on what was already sent to it.
// The pool's one lock is held only for bookkeeping, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::pool {

// No bytes: the connection's default key; a session's key is its id as 4 bytes.
using Key = std::optional<std::vector<std::uint8_t>>;

struct PoolConfig {
  std::size_t default_max_size = 8;
  std::size_t session_max_size = 1;
  platform::runtime::Duration acquire_timeout = std::chrono::seconds(5);
};

struct AcquireError {
  enum class Kind : std::uint8_t { PoolFull, StreamCeiling, FactoryFailed, Closed };
  Kind kind = Kind::Closed;
  std::optional<Error> failure;  // the factory's, for FactoryFailed

  std::string message() const {
    switch (kind) {
      case Kind::PoolFull: return "stream pool full: acquire timed out waiting for a free stream";
      case Kind::StreamCeiling: return "QUIC max_concurrent_streams ceiling reached: acquire timed out";
      case Kind::FactoryFailed: return "stream factory failed: " + (failure ? failure->message() : std::string());
      case Kind::Closed: break;
    }
    return "stream pool is closed";
  }
};

template <typename Item>
using Factory = std::function<platform::runtime::Task<Result<Item>>()>;

template <typename Item>
class StreamPool;

namespace internal {

template <typename Item>
struct PoolInner;

}  // namespace internal

// A lent item. Dropping it is the only way to give the item back: to the
// longest waiter or the idle stack, or, when discarded, by freeing its slot.
template <typename Item>
class StreamHandle {
 public:
  StreamHandle(Key key, std::shared_ptr<internal::PoolInner<Item>> pool, Item item, std::uint64_t generation)
      : key_(std::move(key)), pool_(std::move(pool)), item_(std::move(item)), generation_(generation) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) = delete;
  StreamHandle(const StreamHandle&) = delete;
  ~StreamHandle();

  Item& item() { return *item_; }
  const Item& item() const { return *item_; }
  const Key& key() const { return key_; }
  // The item must not be reused (its call failed or was cancelled).
  void set_discard() { discard_ = true; }

 private:
  Key key_;
  std::shared_ptr<internal::PoolInner<Item>> pool_;
  std::optional<Item> item_;
  std::uint64_t generation_ = 0;
  bool discard_ = false;
};

namespace internal {

struct KeyHash {
  std::uint64_t seed;
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = seed ^ (k ? 0x9e3779b97f4a7c15ULL : 0);
    if (k) {
      for (std::uint8_t b : *k) h = (h ^ b) * 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// An item given back by one call on its way to a waiter; dropped unused, it
// gives the item back.
template <typename Item>
struct InTransit {
  Key key;
  std::shared_ptr<PoolInner<Item>> pool;
  std::optional<Item> item;
  std::uint64_t generation = 0;

  InTransit(Key k, std::shared_ptr<PoolInner<Item>> p, Item i, std::uint64_t g)
      : key(std::move(k)), pool(std::move(p)), item(std::move(i)), generation(g) {}
  InTransit(InTransit&&) noexcept = default;
  // Giving back what this one holds first, as dropping it would.
  InTransit& operator=(InTransit&& o) noexcept {
    if (this != &o) {
      this->~InTransit();
      new (this) InTransit(std::move(o));
    }
    return *this;
  }
  ~InTransit() {
    if (item && pool) {
      Item back = std::move(*item);
      item.reset();
      pool->release(key, generation, std::move(back));
    }
  }
  Item take() {
    if (!item) platform::runtime::panic("in-transit stream is taken once");
    Item out = std::move(*item);
    item.reset();
    return out;
  }
};

// Word that a slot of the key was freed; dropped while armed, it wakes the
// next waiter in its place.
template <typename Item>
struct RetryToken {
  Key key;
  std::shared_ptr<PoolInner<Item>> pool;  // armed while set

  RetryToken(Key k, std::shared_ptr<PoolInner<Item>> p) : key(std::move(k)), pool(std::move(p)) {}
  RetryToken(RetryToken&&) noexcept = default;
  RetryToken& operator=(RetryToken&& o) noexcept {
    if (this != &o) {
      this->~RetryToken();
      new (this) RetryToken(std::move(o));
    }
    return *this;
  }
  ~RetryToken() {
    if (pool) {
      auto p = std::move(pool);
      p->pass_on_retry(key);
    }
  }
  void disarm() { pool.reset(); }
};

template <typename Item>
using WakeSignal = std::variant<InTransit<Item>, RetryToken<Item>>;

template <typename Item>
struct SubPool {
  std::vector<Item> idle;  // a stack: the item given back last is lent first
  std::deque<platform::runtime::oneshot::Sender<WakeSignal<Item>>> waiters;
  std::size_t open = 0;  // idle, lent or being opened
  std::size_t max_size = 0;
  std::uint64_t generation = 0;
};

template <typename Item>
struct PoolInner : std::enable_shared_from_this<PoolInner<Item>> {
  PoolInner(PoolConfig c, Factory<Item> f)
      : subpools(0, KeyHash{std::random_device{}()}),
        factory(std::move(f)),
        default_max_size(c.default_max_size),
        config(c) {}

  std::mutex mu;
  std::unordered_map<Key, SubPool<Item>, KeyHash> subpools;
  Factory<Item> factory;
  std::size_t default_max_size;
  std::atomic<std::uint64_t> next_generation{0};
  PoolConfig config;

  std::size_t max_size_for(const Key& key) const { return key ? config.session_max_size : default_max_size; }

  void release(const Key& key, std::uint64_t generation, Item item) {
    const std::size_t m = max_size_for(key);
    std::optional<Item> stale;
    {
      std::lock_guard lk(mu);
      auto it = subpools.find(key);
      if (it == subpools.end() || it->second.generation != generation) {
        stale.emplace(std::move(item));
      } else {
        SubPool<Item>& sp = it->second;
        sp.max_size = m;
        std::optional<Item> held(std::move(item));
        while (held && !sp.waiters.empty()) {
          auto tx = std::move(sp.waiters.front());
          sp.waiters.pop_front();
          auto sent = tx.send(
              WakeSignal<Item>(std::in_place_index<0>, key, this->shared_from_this(), std::move(*held), generation));
          held.reset();
          if (!sent) {
            // The waiter went away: the hand-off comes back unopened.
            auto* back = std::get_if<0>(&sent.error());
            if (back == nullptr) platform::runtime::panic("a returned hand-off is a hand-off");
            held.emplace(back->take());
          }
        }
        if (held) sp.idle.push_back(std::move(*held));
      }
    }
    // A stale item's streams close with their last owners, outside the lock.
  }

  // Under the lock: the first live waiter is told to try again.
  void wake_one(SubPool<Item>& sp, const Key& key) {
    while (!sp.waiters.empty()) {
      auto tx = std::move(sp.waiters.front());
      sp.waiters.pop_front();
      auto sent = tx.send(WakeSignal<Item>(std::in_place_index<1>, key, this->shared_from_this()));
      if (sent) return;
      auto* back = std::get_if<1>(&sent.error());
      if (back == nullptr) platform::runtime::panic("a returned retry is a retry");
      back->disarm();  // passing it on here would take the lock again
    }
  }

  void drop_slot(const Key& key, std::uint64_t generation) {
    std::lock_guard lk(mu);
    auto it = subpools.find(key);
    if (it == subpools.end() || it->second.generation != generation) return;
    if (it->second.open > 0) --it->second.open;
    wake_one(it->second, key);
  }

  void pass_on_retry(const Key& key) {
    std::lock_guard lk(mu);
    auto it = subpools.find(key);
    if (it != subpools.end()) wake_one(it->second, key);
  }
};

// Frees a slot being opened if the acquire is abandoned before it ends.
template <typename Item>
struct SlotGuard {
  std::shared_ptr<PoolInner<Item>> pool;
  Key key;
  std::uint64_t generation;
  bool armed = true;
  ~SlotGuard() {
    if (armed) pool->drop_slot(key, generation);
  }
};

}  // namespace internal

template <typename Item>
StreamHandle<Item>::~StreamHandle() {
  if (!pool_ || !item_) return;
  if (discard_) {
    item_.reset();
    pool_->drop_slot(key_, generation_);
  } else {
    Item back = std::move(*item_);
    item_.reset();
    pool_->release(key_, generation_, std::move(back));
  }
}

template <typename Item>
class StreamPool {
 public:
  using Handle = StreamHandle<Item>;
  using AcquireResult = std::expected<Handle, AcquireError>;

  StreamPool(PoolConfig config, Factory<Item> factory)
      : inner_(std::make_shared<internal::PoolInner<Item>>(config, std::move(factory))) {}

  platform::runtime::Task<AcquireResult> acquire(Key key) const { return acquire_on(inner_, std::move(key)); }

  // For tests and diagnostics: the key's items in existence, and idle ones.
  std::size_t open_count(const Key& key) const {
    std::lock_guard lk(inner_->mu);
    auto it = inner_->subpools.find(key);
    return it == inner_->subpools.end() ? 0 : it->second.open;
  }
  std::size_t idle_count(const Key& key) const {
    std::lock_guard lk(inner_->mu);
    auto it = inner_->subpools.find(key);
    return it == inner_->subpools.end() ? 0 : it->second.idle.size();
  }

 private:
  struct Lend {
    Item item;
    std::uint64_t generation;
  };
  struct Open {
    std::uint64_t generation;
  };
  using Wait = platform::runtime::oneshot::Receiver<internal::WakeSignal<Item>>;
  using Decision = std::variant<Lend, Open, Wait>;

  static Decision decide(internal::PoolInner<Item>& in, const Key& key) {
    const std::size_t m = in.max_size_for(key);
    std::lock_guard lk(in.mu);
    auto it = in.subpools.find(key);
    if (it == in.subpools.end()) {
      internal::SubPool<Item> fresh;
      fresh.generation = in.next_generation.fetch_add(1);
      it = in.subpools.emplace(key, std::move(fresh)).first;
    }
    internal::SubPool<Item>& sp = it->second;
    sp.max_size = m;
    if (!sp.idle.empty()) {
      Item item = std::move(sp.idle.back());
      sp.idle.pop_back();
      return Lend{std::move(item), sp.generation};
    }
    if (sp.open < sp.max_size) {
      ++sp.open;
      return Open{sp.generation};
    }
    auto [tx, rx] = platform::runtime::oneshot::channel<internal::WakeSignal<Item>>();
    sp.waiters.push_back(std::move(tx));
    return std::move(rx);
  }

  static platform::runtime::Task<AcquireResult> acquire_on(std::shared_ptr<internal::PoolInner<Item>> in, Key key) {
    using platform::runtime::now;
    const platform::runtime::Instant deadline = now() + in->config.acquire_timeout;
    for (;;) {
      Decision d = decide(*in, key);
      if (auto* lend = std::get_if<Lend>(&d)) co_return Handle(key, in, std::move(lend->item), lend->generation);
      if (auto* open = std::get_if<Open>(&d)) {
        internal::SlotGuard<Item> guard{in, key, open->generation};
        const auto left = std::max(deadline - now(), platform::runtime::Duration::zero());
        auto made = co_await platform::runtime::timeout(left, in->factory());
        if (!made) co_return std::unexpected(AcquireError{AcquireError::Kind::StreamCeiling, std::nullopt});
        if (!*made) co_return std::unexpected(AcquireError{AcquireError::Kind::FactoryFailed, made->error()});
        guard.armed = false;
        co_return Handle(key, in, std::move(**made), open->generation);
      }
      Wait rx = std::move(std::get<Wait>(d));
      if (now() >= deadline) co_return std::unexpected(AcquireError{AcquireError::Kind::PoolFull, std::nullopt});
      auto woken = co_await platform::runtime::timeout_at(deadline, std::move(rx));
      if (!woken) co_return std::unexpected(AcquireError{AcquireError::Kind::PoolFull, std::nullopt});
      if (!*woken) co_return std::unexpected(AcquireError{AcquireError::Kind::Closed, std::nullopt});
      internal::WakeSignal<Item>& signal = **woken;
      if (auto* handoff = std::get_if<0>(&signal)) {
        const std::uint64_t generation = handoff->generation;
        co_return Handle(key, in, handoff->take(), generation);
      }
      std::get<1>(signal).disarm();  // a slot was freed: try again
    }
  }

  std::shared_ptr<internal::PoolInner<Item>> inner_;
};

}  // namespace velid_transport_core::pool
