#include "velid/rpc/publication.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "velid-transport-core/hlc/hlc.h"

namespace velid::rpc::publication {

namespace rt = platform::runtime;
using velid::error::Error;
using velid::error::InvalidArgument;
using velid_transport_core::hlc::compact_duration;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";
constexpr std::chrono::seconds kMaxTtl{3600};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

}  // namespace

Result<LeaseTiming> LeaseTiming::from_settings(std::optional<std::chrono::nanoseconds> refresh,
                                               std::optional<std::chrono::nanoseconds> ttl) {
  LeaseTiming t;
  t.refresh = refresh.value_or(std::chrono::seconds(60));
  t.ttl = ttl.value_or(std::chrono::seconds(180));
  if (t.refresh <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(Error(InvalidArgument{"endpoint_lease_refresh must be greater than zero"}));
  }
  if (t.ttl <= t.refresh) {
    return std::unexpected(
        Error(InvalidArgument{fmt::format("endpoint_lease_ttl ({}) must be longer than endpoint_lease_refresh ({})",
                                          compact_duration(t.ttl), compact_duration(t.refresh))}));
  }
  if (t.ttl > kMaxTtl) {
    return std::unexpected(Error(InvalidArgument{fmt::format("endpoint_lease_ttl ({}) must be at most {}",
                                                             compact_duration(t.ttl), compact_duration(kMaxTtl))}));
  }
  return t;
}

rt::Task<Result<std::shared_ptr<ServerPublication>>> ServerPublication::start(
    std::shared_ptr<node::Node> node, std::vector<surface::Publishable> publishables,
    std::optional<std::string> reference, ManifestPublication mode, std::int32_t clock_leeway, LeaseTiming timing,
    std::shared_ptr<baseline::NodeIdentityHandle> identity) {
  surface::StartPublication outcome;
  if (!publishables.empty() && mode != ManifestPublication::Disabled) {
    outcome = co_await surface::publish_at_start(node, publishables, reference, clock_leeway);
  }
  if (mode == ManifestPublication::Strict && outcome.published.size() < publishables.size()) {
    const std::string why =
        outcome.failures.empty() ? "a service has no contract, or the node cannot publish" : joined(outcome.failures);
    co_return std::unexpected(
        Error(InvalidArgument{fmt::format("ManifestPublication::Strict: published {} of {} services' manifests ({})",
                                          outcome.published.size(), publishables.size(), why)}));
  }
  if (!identity) {
    identity = std::make_shared<baseline::NodeIdentityHandle>(baseline::NodeIdentity{});
    identity->set_status(baseline::NodeStatus::Starting);
  }
  auto publisher = leases::LeasePublisher::create(identity, timing);
  if (outcome.advertised) {
    const surface::Advertised& ad = *outcome.advertised;
    auto added = co_await publisher->add(node, ad.registry, outcome.published, ad.manifests);
    if (!added && mode == ManifestPublication::Strict) {
      (void)co_await publisher->withdraw(ad.registry, ad.services);
      (void)co_await ad.retract();
      co_return std::unexpected(added.error());
    }
    if (!added) outcome.failures.push_back("endpoint leases: " + added.error().display());
  }
  std::optional<surface::Advertised> withdrawal = outcome.advertised;
  co_return std::make_shared<ServerPublication>(std::move(outcome), std::move(reference), std::move(publisher),
                                                std::move(withdrawal));
}

rt::Task<void> ServerPublication::withdraw() {
  std::optional<surface::Advertised> ad;
  {
    auto guard = co_await withdrawal_->lock();
    ad = std::exchange(*guard, std::nullopt);
  }
  if (!ad) co_return;
  auto w = co_await leases_->withdraw(ad->registry, ad->services);
  if (!w) TAVRIC_WARN(kServerTarget, "endpoint leases not all withdrawn; they expire", {"error", w.error().display()});
  auto r = co_await ad->retract();
  if (!r)
    TAVRIC_WARN(kServerTarget, "manifests not all retracted from the registry doc", {"error", r.error().display()});
}

void ServerPublication::configure_drain(drain::DrainShared& drain, std::chrono::nanoseconds grace) const {
  drain.set_announcement(leases_, grace);
}

ExposeLeasePlan ServerPublication::expose_lease_plan(std::shared_ptr<node::Node> node, std::string alpn) const {
  return ExposeLeasePlan{.registry = outcome_.registry,
                         .alpn = std::move(alpn),
                         .reference = reference_,
                         .node = std::move(node),
                         .leases = leases_};
}

rt::Task<void> flush(docs::Doc registry, rt::Instant deadline) {
  auto peers = registry.sync_peers();
  if (!peers) {
    TAVRIC_DEBUG(kServerTarget, "no sync peers", {"error", peers.error().display()});
    co_return;
  }
  const rt::Instant now = rt::now();
  if (peers->empty() || now >= deadline) co_return;
  auto synced = co_await registry.registry_core().sync_with_timeout(std::move(*peers), deadline - now);
  if (!synced) TAVRIC_DEBUG(kServerTarget, "registry flush incomplete", {"error", synced.error().message()});
}

}  // namespace velid::rpc::publication
