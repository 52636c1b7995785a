/*
 * Finds the holder of a lease from memory and asks an authority when memory has no usable answer.
 * A resolve looks in the cache, queues at a gate for its key, looks again, takes one of the
 * authority's permits, and only then asks and stores the answer. Epochs order the answers, so a
 * late reply from an older epoch cannot replace a newer one. One mutex guards the cache's maps and
 * is released before each wait.
 */
#include "velid/connect/holder/holder.h"

#include <fmt/format.h>

#include "platform/runtime/time.h"

namespace velid::connect::holder {

namespace rt = platform::runtime;

Resolved resolved_from(const velid_transport_core::lease::LeaseSnapshot& snapshot) {
  Resolved r;
  // A lease without a remaining time counts as having time left; only an exact zero does not.
  const bool time_left = !snapshot.remaining || snapshot.remaining->count() != 0;
  if (snapshot.held && snapshot.holder && time_left) r.holder = snapshot.holder;
  r.ttl = snapshot.remaining.value_or(std::chrono::seconds(1));
  r.epoch = static_cast<std::uint64_t>(snapshot.epoch);
  return r;
}

Task<std::expected<Resolved, Error>> GrantorAuthority::lookup(std::string resource) {
  // The client is fetched at each lookup, so an authority that outlives it returns an error.
  std::optional<rpc::lease::UnaryCall> call = client_();
  if (!call) co_return std::unexpected(Error::connection("the client closed"));
  const rpc::lease::GrantorSerializer grantor(std::move(*call), node_id_, rpc::lease::client_xsers());
  auto snapshot = co_await grantor.inspect(std::move(resource));
  if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
  co_return resolved_from(*snapshot);
}

std::optional<CachedHolder> HolderCache::cached(const Key& key, Instant now, std::optional<Instant> not_before,
                                                bool refresh) {
  const std::lock_guard lock(mu_);
  ++uses_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  // Counted even when the entry turns out vacant or expired, so a key still being asked for is not
  // the first to be evicted.
  e.last_used = uses_;
  if (e.held == Held::Vacant || now >= e.expires) return std::nullopt;
  if (not_before && e.stored < *not_before) return std::nullopt;
  if (e.held == Held::Nobody) {
    if (refresh) return std::nullopt;
    return CachedHolder{std::nullopt, e.epoch};
  }
  return CachedHolder{e.holder, e.epoch};
}

CachedHolder HolderCache::store(const Key& key, const Resolved& answer) {
  const Instant now = rt::now();
  const std::lock_guard lock(mu_);
  ++uses_;
  Entry& e = entries_[key];
  e.last_used = uses_;
  // An older answer shows that sources disagree, so the entry is emptied: after epoch 5, an answer
  // of epoch 4 leaves it vacant and returns 5 with no holder. A new entry starts at 0 and cannot
  // take this branch, so the early return never skips a needed eviction.
  if (answer.epoch < e.newest_epoch) {
    e.held = Held::Vacant;
    return CachedHolder{std::nullopt, e.newest_epoch};
  }
  e.newest_epoch = answer.epoch;
  e.held = answer.holder ? Held::Node : Held::Nobody;
  e.holder = answer.holder.value_or(std::string());
  // The answer's ttl counts only when there is a holder. A sum too large for the clock becomes the
  // latest instant.
  e.expires = rt::checked_add(now, answer.holder ? answer.ttl : kNoneFor).value_or(Instant::max());
  e.stored = now;
  e.epoch = answer.epoch;
  // The entry just stored has the highest use number, so another one goes unless the capacity is
  // 0.
  if (entries_.size() > capacity_) {
    auto oldest = entries_.begin();
    for (auto i = entries_.begin(); i != entries_.end(); ++i) {
      if (i->second.last_used < oldest->second.last_used) oldest = i;
    }
    entries_.erase(oldest);
  }
  return CachedHolder{answer.holder, answer.epoch};
}

void HolderCache::vacate(const Key& key, std::uint64_t epoch) {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // A refusal that arrives after a newer answer leaves that answer alone. newest_epoch is kept, so
  // older answers are still turned down.
  if (it != entries_.end() && it->second.held != Held::Vacant && it->second.epoch == epoch) {
    it->second.held = Held::Vacant;
  }
}

std::size_t HolderCache::size() {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t HolderCache::inflight_size() {
  const std::lock_guard lock(mu_);
  return inflight_.size();
}

// One resolver's share of its key's lookup gate. Dropping it, also when the
// resolver is abandoned mid-lookup, forgets the gate once no resolver holds
// it, so abandoned lookups leave nothing behind.
class HolderCache::GateRef {
 public:
  GateRef(HolderCache& cache, const Key& key) : cache_(cache), key_(key) {
    const std::lock_guard lock(cache_.mu_);
    auto& slot = cache_.inflight_[key_];
    if (!slot) slot = std::make_shared<rt::Semaphore>(1);
    gate_ = slot;
  }
  GateRef(const GateRef&) = delete;
  GateRef& operator=(const GateRef&) = delete;
  ~GateRef() {
    // Our own share is dropped first, so a count of 1 below means that only the map still holds
    // the gate. New shares are taken under the same mutex, so none can appear between the check
    // and the erase.
    gate_.reset();
    const std::lock_guard lock(cache_.mu_);
    auto it = cache_.inflight_.find(key_);
    if (it != cache_.inflight_.end() && it->second.use_count() == 1) cache_.inflight_.erase(it);
  }
  rt::Semaphore& gate() const { return *gate_; }

 private:
  HolderCache& cache_;
  // Refers to the resolver's key, which must outlive this object.
  const Key& key_;
  std::shared_ptr<rt::Semaphore> gate_;
};

Task<std::expected<CachedHolder, Error>> HolderCache::resolve(std::string authority_key,
                                                              std::shared_ptr<HolderAuthority> authority,
                                                              std::string resource, bool refresh) {
  Key key{std::move(authority_key), std::move(resource)};
  const Instant started = rt::now();
  if (auto hit = cached(key, started, std::nullopt, refresh)) co_return *hit;
  const GateRef gate(*this, key);  // outlives the permits below, however the resolver ends
  // Declared before the permit so that it is destroyed after it.
  std::shared_ptr<rt::Semaphore> limit;
  auto turn = co_await gate.gate().acquire();
  // Accepts only an answer stored since this resolve began, normally the one from the resolver
  // ahead in the queue.
  if (auto hit = cached(key, rt::now(), started, refresh)) co_return *hit;
  {
    const std::lock_guard lock(mu_);
    auto& slot = limits_[key.first];
    if (!slot) slot = std::make_shared<rt::Semaphore>(kPerAuthority);
    limit = slot;
  }
  // Taken after the gate, so resolvers waiting for the same key do not use up permits.
  auto permit = co_await limit->acquire();
  // The limit covers the lookup alone, not the waits for the gate and the permit.
  auto answer = co_await rt::timeout(kLookupLimit, authority->lookup(key.second));
  if (!answer) {
    co_return std::unexpected(
        Error::connection(fmt::format("{}: holder lookup for {} timed out", key.first, key.second)));
  }
  if (!*answer) co_return std::unexpected(std::move(*answer).error());
  co_return store(key, **answer);
}

std::expected<std::shared_ptr<HolderAuthority>, Error> Holders::authority(const config::connect::HolderVia& via,
                                                                          const std::string& node_id,
                                                                          const ClientCall& client) {
  if (via.kind == config::connect::HolderVia::Kind::Coordination) {
    return std::unexpected(Error(
        error::InvalidArgument{"holder_via coordination: needs velid built with the `coordination-client` feature"}));
  }
  // The text of via is the whole key: node_id and client matter only when the authority is first
  // made.
  const std::string key = via.as_string();
  const std::lock_guard lock(mu_);
  auto& slot = authorities_[key];
  if (!slot) slot = std::make_shared<GrantorAuthority>(node_id, client);
  return slot;
}

}  // namespace velid::connect::holder
