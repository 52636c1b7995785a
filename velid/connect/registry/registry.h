// The client's read path of the registry: the endpoint leases that servers
// publish into the replicated registry document, one `RegistryCache` per
// registry. A listing keeps only well-formed leases of the service that
// their own endpoint wrote, one per endpoint (the highest `lease_seq`); the
// memoised read answers from a five-second memory and filters for
// freshness on every read, so a lease that lapses inside the memo window is
// gone from the next read.
//
//   auto cache = std::make_shared<RegistryCache>(registry_doc, /*leeway_secs=*/0);
//   auto leases = co_await cache->read("svc.echo");      // fresh leases, or the document's error
//   if (leases && leases->empty() && !cache->is_loaded())
//     co_await cache->wait_loaded(100ms);                 // the registry has never shown a lease yet
//
// A lease lives under "services/" service "/contracts/" contract
// "/endpoints/" endpoint, each name escaped ("%" as "%25", "/" as "%2F").
// The cache counts as loaded, for every service, from the first read that
// found any lease, stale or not; nothing clears that.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/registry/records.h"
#include "velid/docs/docs.h"
#include "velid/error/error.h"

namespace velid::connect::registry {

using platform::runtime::Duration;
using platform::runtime::Instant;
using velid_transport_core::registry::EndpointLease;

// A lease without an expiry counts for this long after its update.
inline constexpr std::int32_t kFallbackLifetimeSecs = 45;
inline constexpr Duration kMemoLifetime = std::chrono::seconds(5);

// "services/" + escaped service + "/contracts/".
std::string service_prefix(std::string_view service);
// Six "/"-separated segments after trailing "/" are removed: "services", any,
// "contracts", any, "endpoints", any; false for bytes that are not UTF-8.
bool is_lease_key(std::span<const std::uint8_t> key);

// One listed value: the lease it holds when it is an unwithdrawn, well-formed
// lease of the service that its own endpoint wrote (the entry's author).
std::optional<EndpointLease> accept_lease(std::string_view author, std::string_view service,
                                          std::span<const std::uint8_t> value);

// The last listing of one service.
struct Cached {
  std::vector<EndpointLease> leases;
  Instant fetched_at{};
};

class RegistryCache {
 public:
  RegistryCache(docs::Doc doc, std::int32_t leeway_secs) : doc_(std::move(doc)), leeway_secs_(leeway_secs) {}
  RegistryCache(const RegistryCache&) = delete;
  RegistryCache& operator=(const RegistryCache&) = delete;
  // Aborts the task tied to the cache, if any, without waiting for it.
  ~RegistryCache();

  // The accepted leases of the service, one per endpoint, in no set order;
  // stale ones included. Touches neither the memo nor the loaded flag.
  platform::runtime::Task<std::expected<std::vector<EndpointLease>, error::Error>> list(std::string service) const;
  // Copies of the leases fresh now (with the cache's leeway), in order.
  std::vector<EndpointLease> fresh(std::span<const EndpointLease> leases) const;
  // The memoised read: the fresh leases of the service, listing the document
  // at most once per five seconds; marks the cache loaded when a listing
  // finds a lease.
  platform::runtime::Task<std::expected<std::vector<EndpointLease>, error::Error>> read(std::string service);

  void mark_loaded();
  bool is_loaded() const { return loaded_.load(std::memory_order_acquire); }
  // Whether the cache is loaded when the wait ends (a load or the time-out).
  platform::runtime::Task<bool> wait_loaded(Duration timeout);

  // Ties a task to the cache: it is aborted when the cache goes.
  void hold_task(platform::runtime::AbortHandle task);
  std::int32_t leeway_secs() const { return leeway_secs_; }

 private:
  docs::Doc doc_;
  std::mutex memo_mu_;
  std::map<std::string, Cached, std::less<>> memo_;
  platform::runtime::Notify loaded_notify_;
  std::mutex task_mu_;
  platform::runtime::AbortHandle task_;
  std::int32_t leeway_secs_ = 0;
  std::atomic<bool> loaded_{false};
};

}  // namespace velid::connect::registry
