#include "velid/rpc/leases.h"

#include <fmt/format.h>
#include <algorithm>
#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"

namespace velid::rpc::leases {

namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
using velid::error::Error;

namespace {

constexpr std::string_view kLeasesTarget = "velid::rpc::leases";
constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::size_t kJsonCapacity = 128;

using publish::bytes_of;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

Error foreign_lease(std::string_view endpoint, std::string_view author) {
  return Error::transport(fmt::format(
      "a lease for endpoint {} cannot be written by author {}: a node publishes only its own lease, under its default "
      "author",
      endpoint, author));
}

std::string hint_json(const registry::SignedHint& hint) {
  std::string out;
  out.reserve(kJsonCapacity);
  registry::write_hint(hint, out);
  return out;
}

registry::GossipEvent lease_event(registry::GossipEventType type, const EndpointLease& r) {
  registry::GossipEvent ev;
  ev.type = static_cast<std::uint8_t>(type);
  ev.service = r.service;
  ev.contract_id = r.contract_id;
  ev.endpoint_id = r.endpoint_id;
  ev.version = r.version;
  ev.timestamp_ms = registry::now_epoch_ms();
  return ev;
}

void refresh(EndpointLease& r, const std::string& status, const velid_transport_core::CoreNodeAddr* addr,
             std::int64_t now_ms, std::int64_t ttl) {
  r.health_status = status;
  r.relay_url = addr != nullptr ? addr->relay_url : std::nullopt;
  r.direct_addrs = addr != nullptr ? addr->direct_addresses : std::vector<std::string>{};
  r.updated_at_epoch_ms = now_ms;
  r.lease_expires_epoch_ms = saturating_add(now_ms, ttl);
  r.lease_seq = registry::next_hint_seq();
}

}  // namespace

std::int64_t ttl_ms(const LeaseTiming& timing) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing.ttl).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool State::statuses_match(std::string_view status) const {
  for (const auto& ad : advertisements) {
    for (const auto& r : ad.leases) {
      if (r.health_status != status) return false;
    }
  }
  return true;
}

rt::Task<Result<void>> State::rewrite() {
  const std::string status(baseline::status_text(identity ? identity->status().value_or(baseline::NodeStatus::Starting)
                                                          : baseline::NodeStatus::Starting));
  const std::int64_t ttl = ttl_ms(timing);
  std::optional<Error> failed;
  for (auto& ad : advertisements) {
    std::optional<velid_transport_core::CoreNodeAddr> addr;
    if (ad.node) addr = ad.node->core().node_addr_info();
    const std::int64_t now_ms = registry::now_epoch_ms();
    for (auto& r : ad.leases) refresh(r, status, addr ? &*addr : nullptr, now_ms, ttl);
    if (ad.leases.empty()) continue;
    const std::string author = ad.leases.front().endpoint_id;
    auto written = co_await publish_leases(ad.doc, author, ad.leases, ad.topic);
    if (written) {
      published = true;
    } else {
      failed = written.error();
    }
  }
  last_rewrite = rt::now();
  for (const auto& ad : advertisements) {
    auto healed = co_await heal(ad);
    if (!healed) TAVRIC_WARN(kLeasesTarget, "manifest re-advertisement failed", {"error", healed.error().display()});
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return Result<void>{};
}

rt::Task<Result<void>> publish_leases(const docs::Doc& core, std::string author, std::vector<EndpointLease> records,
                                      std::optional<CoreGossipTopic> topic) {
  std::vector<std::pair<publish::Bytes, publish::Bytes>> items;
  items.reserve(records.size());
  for (auto& r : records) {
    if (!registry::is_own_lease(author, r.endpoint_id)) co_return std::unexpected(foreign_lease(r.endpoint_id, author));
    if (!registry::is_own_lease(author, core.signer())) co_return std::unexpected(foreign_lease(r.endpoint_id, author));
    r.lease_seq = registry::next_hint_seq_after(r.lease_seq);
    std::string json;
    json.reserve(kJsonCapacity);
    registry::write_lease(r, json);
    items.emplace_back(bytes_of(registry::lease_key(r.service, r.contract_id, r.endpoint_id)), bytes_of(json));
  }
  auto written = co_await core.set_bytes_many_durable(author, std::move(items));
  if (!written) co_return std::unexpected(written.error());
  if (!topic) co_return Result<void>{};
  for (const auto& r : records) {
    auto hint =
        core.registry_core().sign_registry_hint(lease_event(registry::GossipEventType::LeaseWritten, r), r.lease_seq);
    if (!hint) co_return std::unexpected(Error::transport("lease hint: " + hint.error().message));
    const std::string json = hint_json(*hint);
    (void)co_await topic->broadcast(bytes_of(json));
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> heal(const Advertisement& ad) {
  for (const auto& m : ad.manifests) {
    bool missing = false;
    for (const auto& [key, value] : m.entries) {
      auto latest = co_await ad.doc.query_latest_exact(key);
      if (!latest) co_return std::unexpected(latest.error());
      if (!*latest) {
        missing = true;
        break;
      }
    }
    if (!missing) continue;
    TAVRIC_INFO(kServerTarget, "re-advertising a manifest another server retracted", {"service", m.service});
    for (const auto& [key, value] : m.entries) {
      auto w = co_await ad.doc.set_bytes(m.author, key, value);
      if (!w) co_return std::unexpected(w.error());
    }
  }
  co_return Result<void>{};
}

LeaseSpec LeaseSpec::rpc(const publish::PublishedService& s) {
  return LeaseSpec{.service = s.service,
                   .contract_id = s.contract_id,
                   .alpn = std::string(kRpcAlpn),
                   .serialization_modes = {"xser-xlang"},
                   .version = s.version};
}

std::shared_ptr<LeasePublisher> LeasePublisher::create(std::shared_ptr<baseline::NodeIdentityHandle> identity,
                                                       LeaseTiming timing) {
  State st;
  st.timing = timing;
  st.identity = std::move(identity);
  auto state = std::make_shared<rt::Mutex<State>>(std::move(st));
  std::shared_ptr<LeasePublisher> pub(new LeasePublisher(state));
  auto task = rt::spawn(renewal_task(state));
  pub->task_ = task.abort_handle();
  task.detach();
  return pub;
}

LeasePublisher::~LeasePublisher() { task_.abort(); }

rt::Task<Result<void>> LeasePublisher::add(std::shared_ptr<node::Node> node, docs::Doc registry,
                                           std::vector<publish::PublishedService> services,
                                           std::vector<ManifestEntries> manifests) {
  std::vector<LeaseSpec> specs;
  specs.reserve(services.size());
  for (const auto& s : services) specs.push_back(LeaseSpec::rpc(s));
  co_return co_await add_specs(std::move(node), std::move(registry), std::move(specs), std::move(manifests));
}

namespace {

EndpointLease record_of(const LeaseSpec& spec, const std::string& node_id, const std::string& status,
                        std::int64_t now_ms, std::int64_t ttl) {
  EndpointLease r;
  r.endpoint_id = node_id;
  r.contract_id = spec.contract_id;
  r.service = spec.service;
  r.alpn = spec.alpn;
  r.serialization_modes = spec.serialization_modes;
  r.version = spec.version;
  r.language_runtime = std::string(kLanguageRuntime);
  r.velid_version = std::string(kVelidVersion);
  r.health_status = status;
  r.updated_at_epoch_ms = now_ms;
  r.lease_expires_epoch_ms = saturating_add(now_ms, ttl);
  r.lease_seq = registry::next_hint_seq();
  return r;
}

Advertisement* find_ad(State& st, const std::string& doc_id) {
  for (auto& ad : st.advertisements) {
    if (ad.doc.registry_core().doc_id() == doc_id) return &ad;
  }
  return nullptr;
}

void merge(Advertisement& ad, std::vector<EndpointLease> records, std::vector<ManifestEntries> manifests,
           std::optional<CoreGossipTopic> topic) {
  std::erase_if(ad.leases, [&](const EndpointLease& old) {
    return std::any_of(records.begin(), records.end(), [&](const EndpointLease& r) {
      return r.service == old.service && r.contract_id == old.contract_id;
    });
  });
  for (auto& r : records) ad.leases.push_back(std::move(r));
  for (auto& m : manifests) ad.manifests.push_back(std::move(m));
  if (!ad.topic) ad.topic = std::move(topic);
}

}  // namespace

rt::Task<Result<void>> LeasePublisher::add_specs(std::shared_ptr<node::Node> node, docs::Doc registry,
                                                 std::vector<LeaseSpec> specs, std::vector<ManifestEntries> manifests) {
  if (specs.empty()) co_return Result<void>{};
  const std::string doc_id = registry.registry_core().doc_id();
  bool known = false;
  {
    auto st = co_await state_->lock();
    known = find_ad(*st, doc_id) != nullptr;
  }
  std::optional<CoreGossipTopic> topic;
  if (!known && node && node->gossip()) {
    const auto topic_id = registry::registry_hint_topic(doc_id);
    std::vector<platform::p2p::EndpointId> no_peers;
    auto sub = co_await node->gossip()->subscribe_unjoined(topic_id, std::move(no_peers));
    if (!sub) co_return std::unexpected(Error::transport("hint topic: " + sub.error().message));
    topic.emplace(std::move(*sub));
  }
  const std::string node_id = node ? node->id() : registry.signer();
  const std::int64_t now_ms = registry::now_epoch_ms();
  auto st = co_await state_->lock();
  const std::string status(baseline::status_text(
      st->identity ? st->identity->status().value_or(baseline::NodeStatus::Starting) : baseline::NodeStatus::Starting));
  const std::int64_t ttl = ttl_ms(st->timing);
  std::vector<EndpointLease> records;
  records.reserve(specs.size());
  for (const auto& spec : specs) records.push_back(record_of(spec, node_id, status, now_ms, ttl));
  if (Advertisement* ad = find_ad(*st, doc_id)) {
    merge(*ad, std::move(records), std::move(manifests), std::move(topic));
  } else {
    st->advertisements.push_back(Advertisement{.doc = std::move(registry),
                                               .leases = std::move(records),
                                               .manifests = std::move(manifests),
                                               .node = std::move(node),
                                               .topic = std::move(topic)});
  }
  co_return co_await st->rewrite();
}

rt::Task<Result<void>> LeasePublisher::withdraw(docs::Doc registry, std::vector<publish::PublishedService> services) {
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(services.size());
  for (const auto& s : services) keys.emplace_back(s.service, s.contract_id);
  co_return co_await withdraw_keys(std::move(registry), std::move(keys));
}

rt::Task<Result<void>> LeasePublisher::withdraw_keys(docs::Doc registry,
                                                     std::vector<std::pair<std::string, std::string>> keys) {
  const std::string doc_id = registry.registry_core().doc_id();
  auto st = co_await state_->lock();
  std::optional<Error> failed;
  for (auto& ad : st->advertisements) {
    if (ad.doc.registry_core().doc_id() != doc_id) continue;
    for (const auto& [service, contract] : keys) {
      std::erase_if(ad.manifests,
                    [&](const ManifestEntries& m) { return m.service == service && m.contract_id == contract; });
      auto it = std::find_if(ad.leases.begin(), ad.leases.end(),
                             [&](const EndpointLease& r) { return r.service == service && r.contract_id == contract; });
      if (it == ad.leases.end()) continue;
      const EndpointLease record = std::move(*it);
      ad.leases.erase(it);
      auto deleted = co_await ad.doc.del(
          record.endpoint_id, bytes_of(registry::lease_key(record.service, record.contract_id, record.endpoint_id)));
      if (!deleted) {
        // Only a deletion that happened is announced; the record expires by itself.
        failed = deleted.error();
        continue;
      }
      if (!ad.topic) continue;
      auto hint = ad.doc.registry_core().sign_registry_hint(
          lease_event(registry::GossipEventType::LeaseWithdrawn, record), registry::next_hint_seq());
      if (!hint) co_return std::unexpected(Error::transport("withdrawal hint: " + hint.error().message));
      const std::string json = hint_json(*hint);
      (void)co_await ad.topic->broadcast(bytes_of(json));
    }
  }
  std::erase_if(st->advertisements, [](const Advertisement& ad) { return ad.leases.empty(); });
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return Result<void>{};
}

rt::Task<void> LeasePublisher::mark_ready() {
  auto st = co_await state_->lock();
  if (st->identity) st->identity->mark_ready();
}

namespace {

using StateGuard = rt::Mutex<State>::Guard;

// When a rewrite for the identity's status may be made: none when every record
// already carries it, else the second after the last rewrite.
std::optional<rt::Instant> status_due_at(const State& st) {
  const std::string status(baseline::status_text(st.identity->status().value_or(baseline::NodeStatus::Starting)));
  if (st.statuses_match(status)) return std::nullopt;
  if (!st.last_rewrite) return rt::now();
  return *st.last_rewrite + std::chrono::seconds(1);
}

// The state, held, once a rewrite for the status is due; none when the
// records already carry it. The second after the last rewrite is slept out
// without the state, so a withdrawal (a stopping server's) goes on at once
// instead of waiting for it, and is seen when the sleep ends: only what is
// still advertised then is rewritten. A rewrite made meanwhile starts the
// second again. Aborting the renewal ends the sleep.
rt::Task<std::optional<StateGuard>> status_due(rt::Mutex<State>& state) {
  for (;;) {
    std::optional<rt::Instant> due;
    {
      auto st = co_await state.lock();
      due = status_due_at(*st);
      if (!due) co_return std::nullopt;
      if (*due <= rt::now()) co_return std::optional<StateGuard>(std::move(st));
    }
    co_await rt::sleep_until(*due);
  }
}

}  // namespace

rt::Task<void> renewal_task(std::shared_ptr<rt::Mutex<State>> state) {
  std::shared_ptr<baseline::NodeIdentityHandle> identity;
  rt::Interval ticks = rt::interval(std::chrono::seconds(60), rt::MissedTick::delay);
  {
    auto st = co_await state->lock();
    identity = st->identity;
    ticks = rt::interval(std::chrono::duration_cast<rt::Duration>(st->timing.refresh), rt::MissedTick::delay);
  }
  co_await ticks.tick();
  for (;;) {
    bool by_status = false;
    if (identity) {
      auto woke = co_await rt::select_random(identity->changed(), ticks.tick());
      by_status = woke.index() == 0;
    } else {
      co_await ticks.tick();
    }
    std::optional<StateGuard> st;
    if (by_status) {
      st = co_await status_due(*state);
      if (!st) continue;
    } else {
      st.emplace(co_await state->lock());
    }
    auto r = co_await (*st)->rewrite();
    if (!r) TAVRIC_WARN(kLeasesTarget, "endpoint lease renewal failed", {"error", r.error().display()});
  }
}

}  // namespace velid::rpc::leases
