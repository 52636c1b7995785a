// Which node holds a resource lease right now. An authority answers (the
// lease grantor "velid.lease.Grantor", asked through the client's own
// selecting channel); `HolderCache` keeps the answers per (authority,
// resource), merges concurrent lookups of one key into one question, runs
// at most 16 questions per authority at once and gives a lookup 5 s.
//
//   auto authority = holders.authority(via, node_id, client);   // "grantor:<target>"
//   auto who = co_await holders.cache().resolve(via.as_string(), *authority, "job-1", false);
//   // CachedHolder{holder "abc…", epoch 7}, or the lookup's error (never cached)
//
// An answer older (by epoch) than one already stored makes the entry vacant;
// a refusal by the supposed holder vacates the answer it came from. A
// known-none answer counts for 500 ms. Entries are evicted least recently
// used first once the cache holds more than its capacity.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"
#include "velid/config/connect/connect.h"
#include "velid/error/error.h"
#include "velid/rpc/lease/grantor.h"

namespace velid::connect::holder {

using error::Error;
using platform::runtime::Duration;
using platform::runtime::Instant;
using platform::runtime::Task;

inline constexpr Duration kLookupLimit = std::chrono::seconds(5);
inline constexpr Duration kNoneFor = std::chrono::milliseconds(500);
inline constexpr std::size_t kPerAuthority = 16;

struct Resolved {
  std::optional<std::string> holder;
  Duration ttl{};
  std::uint64_t epoch = 0;
};

struct CachedHolder {
  std::optional<std::string> holder;
  std::uint64_t epoch = 0;
  friend bool operator==(const CachedHolder&, const CachedHolder&) = default;
};

class HolderAuthority {
 public:
  virtual ~HolderAuthority() = default;
  virtual Task<std::expected<Resolved, Error>> lookup(std::string resource) = 0;
};

// The client's unary call while the client lives; none once it is gone.
using ClientCall = std::function<std::optional<rpc::lease::UnaryCall>()>;

class GrantorAuthority : public HolderAuthority {
 public:
  GrantorAuthority(std::string node_id, ClientCall client) : node_id_(std::move(node_id)), client_(std::move(client)) {}
  // "the client closed" once the client is gone; otherwise one inspect.
  Task<std::expected<Resolved, Error>> lookup(std::string resource) override;

 private:
  std::string node_id_;
  ClientCall client_;
};

// The holder from a grantor's snapshot: only a held lease with a holder and
// time left has one; the answer counts for the time left (1 s when none).
Resolved resolved_from(const velid_transport_core::lease::LeaseSnapshot& snapshot);

class HolderCache {
 public:
  using Key = std::pair<std::string, std::string>;  // authority key, resource

  explicit HolderCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<CachedHolder> cached(const Key& key, Instant now, std::optional<Instant> not_before, bool refresh);
  CachedHolder store(const Key& key, const Resolved& answer);
  Task<std::expected<CachedHolder, Error>> resolve(std::string authority_key,
                                                   std::shared_ptr<HolderAuthority> authority, std::string resource,
                                                   bool refresh);
  // A refusal by the holder of this epoch: the entry becomes vacant when it still holds that epoch.
  void vacate(const Key& key, std::uint64_t epoch);
  std::size_t size();
  // Keys some resolver is working on now.
  std::size_t inflight_size();

 private:
  enum class Held : std::uint8_t { Vacant, Nobody, Node };
  struct Entry {
    Held held = Held::Vacant;
    std::string holder;
    Instant expires{};
    Instant stored{};
    std::uint64_t epoch = 0;
    std::uint64_t newest_epoch = 0;
    std::uint64_t last_used = 0;
  };
  class GateRef;

  std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::map<Key, std::shared_ptr<platform::runtime::Semaphore>> inflight_;
  std::map<std::string, std::shared_ptr<platform::runtime::Semaphore>> limits_;
  std::uint64_t uses_ = 0;
  std::size_t capacity_;
};

class Holders {
 public:
  explicit Holders(std::size_t capacity) : cache_(capacity) {}
  // The authority of `via`, made on first use; the coordination form is refused every time.
  std::expected<std::shared_ptr<HolderAuthority>, Error> authority(const config::connect::HolderVia& via,
                                                                   const std::string& node_id,
                                                                   const ClientCall& client);
  HolderCache& cache() { return cache_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HolderAuthority>> authorities_;
  HolderCache cache_;
};

}  // namespace velid::connect::holder
