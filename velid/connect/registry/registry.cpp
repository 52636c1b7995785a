/*
 * Narrows the entries of the document to leases in three steps: a query by key prefix, a check of
 * the key's shape, and a check of the value against its author and service. read() puts a memo per
 * service in front of list() and filters by freshness behind it, so the memo holds the unfiltered
 * listing. The first listing that finds a lease sets the loaded flag and wakes the coroutines
 * suspended in wait_loaded(). The memo and the held task have separate mutexes, and neither is
 * held across a co_await.
 */
#include "velid/connect/registry/registry.h"

#include <unordered_map>
#include <utility>

#include "platform/env/env.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"

namespace velid::connect::registry {

namespace rt = platform::runtime;
namespace core = velid_transport_core::registry;
using error::Error;

namespace {

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The document layer's failure as a transport error, its text unchanged.
Error as_transport(Error e) {
  if (e.get<error::Transport>() != nullptr) return e;
  return Error::transport(e.display());
}

bool withdrawn(std::span<const std::uint8_t> value) { return value.empty() || text_of(value) == "null"; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string service_prefix(std::string_view service) {
  // Escaping keeps a "/" inside the service name from adding a segment, which is_lease_key() would
  // count.
  return "services/" + core::key_segment(service) + "/contracts/";
}

bool is_lease_key(std::span<const std::uint8_t> key) {
  std::string_view text = text_of(key);
  if (!platform::env::is_utf8(text)) return false;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view segments[6];
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    // Checked before the store, so a seventh segment ends the scan instead of writing past the
    // array.
    if (n == 6) return false;
    segments[n++] = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The names at 1, 3 and 5 are not looked at, so empty ones pass.
  return n == 6 && segments[0] == "services" && segments[2] == "contracts" && segments[4] == "endpoints";
}

std::optional<EndpointLease> accept_lease(std::string_view author, std::string_view service,
                                          std::span<const std::uint8_t> value) {
  if (withdrawn(value)) return std::nullopt;
  auto lease = core::read_lease(text_of(value));
  if (!lease || lease->service != service || !core::is_own_lease(author, lease->endpoint_id)) return std::nullopt;
  return std::move(*lease);
}

RegistryCache::~RegistryCache() {
  rt::AbortHandle task;  // an empty handle aborts nothing
  {
    const std::lock_guard lock(task_mu_);
    // Swapped out under the lock so that abort() runs without it.
    std::swap(task, task_);
  }
  task.abort();
}

void RegistryCache::hold_task(rt::AbortHandle task) {
  const std::lock_guard lock(task_mu_);
  task_ = std::move(task);
}

rt::Task<std::expected<std::vector<EndpointLease>, Error>> RegistryCache::list(std::string service) const {
  const std::string prefix = service_prefix(service);
  auto entries = co_await doc_.query_key_prefix(docs::Bytes(prefix.begin(), prefix.end()));
  if (!entries) co_return std::unexpected(as_transport(std::move(entries).error()));
  std::vector<velid_transport_core::CoreDocEntry> kept;
  for (auto& e : *entries) {
    if (is_lease_key(e.key)) kept.push_back(std::move(e));
  }
  if (kept.empty()) co_return std::vector<EndpointLease>{};
  std::vector<id::Hash> hashes;
  hashes.reserve(kept.size());
  // Same order as kept: values[i] below is matched with kept[i].author by index alone.
  for (const auto& e : kept) hashes.push_back(id::Hash::parse(e.content_hash));
  auto values = co_await doc_.read_entry_contents_if_complete(std::move(hashes));
  if (!values) co_return std::unexpected(as_transport(std::move(values).error()));
  std::unordered_map<std::string, EndpointLease> by_endpoint;
  for (std::size_t i = 0; i < kept.size() && i < values->size(); ++i) {
    const auto& value = (*values)[i];
    if (!value) continue;
    auto lease = accept_lease(kept[i].author, service, *value);
    if (!lease) continue;
    std::string endpoint = lower_ascii(lease->endpoint_id);
    auto held = by_endpoint.find(endpoint);
    if (held == by_endpoint.end()) {
      by_endpoint.emplace(std::move(endpoint), std::move(*lease));
    } else if (held->second.lease_seq <= lease->lease_seq) {
      // On a tie the later entry wins: 9 then 7 keeps the 9, 5 then 5 keeps the second.
      held->second = std::move(*lease);
    }
  }
  std::vector<EndpointLease> out;
  out.reserve(by_endpoint.size());
  for (auto& [endpoint, lease] : by_endpoint) out.push_back(std::move(lease));
  co_return out;
}

std::vector<EndpointLease> RegistryCache::fresh(std::span<const EndpointLease> leases) const {
  std::vector<EndpointLease> out;
  for (const auto& lease : leases) {
    if (core::is_fresh_with_leeway(lease, kFallbackLifetimeSecs, leeway_secs_)) out.push_back(lease);
  }
  return out;
}

rt::Task<std::expected<std::vector<EndpointLease>, Error>> RegistryCache::read(std::string service) {
  {
    const std::lock_guard lock(memo_mu_);
    auto hit = memo_.find(service);
    // At exactly five seconds the memo no longer answers. The lock ends with this block, so two
    // concurrent misses both list the document.
    if (hit != memo_.end() && rt::now() - hit->second.fetched_at < kMemoLifetime) co_return fresh(hit->second.leases);
  }
  auto listed = co_await list(service);
  // A failed listing leaves the memo as it was, so the next read asks the document again.
  if (!listed) co_return std::unexpected(std::move(listed).error());
  if (!listed->empty()) mark_loaded();
  // Taken before the listing is moved into the memo, where empty listings are kept too.
  auto answer = fresh(*listed);
  const std::lock_guard lock(memo_mu_);
  memo_.insert_or_assign(std::move(service), Cached{std::move(*listed), rt::now()});
  co_return answer;
}

void RegistryCache::mark_loaded() {
  if (!loaded_.exchange(true, std::memory_order_seq_cst)) loaded_notify_.notify_waiters();
}

rt::Task<bool> RegistryCache::wait_loaded(Duration timeout) {
  if (is_loaded()) co_return true;
  auto woken = loaded_notify_.notified();
  // The waiter is registered before the flag is read again; a load between the first check and the
  // wait would otherwise go unnoticed.
  if (woken.enable() || is_loaded()) co_return true;
  // No deadline when now plus the time-out cannot be represented; the wait is then unbounded.
  const auto deadline = rt::checked_add(rt::now(), timeout);
  if (deadline) {
    (void)co_await rt::timeout_at(*deadline, woken);
  } else {
    co_await woken;
  }
  co_return is_loaded();
}

}  // namespace velid::connect::registry
